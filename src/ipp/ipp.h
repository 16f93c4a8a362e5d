// Printer access over IPP/1.1 (plain HTTP): the printer status query,
// Print-Job with the document format choice and conversion, the job-state
// query, Cancel-Job, and printer discovery over multicast DNS.
// Every call blocks its caller until the exchange ends; none waits for ever.
//
// The front door for the rest of the program: each subject has its own
// header in this folder, and the folder's files include those, never this.
#pragma once

#include "ipp/content.h"
#include "ipp/convert.h"
#include "ipp/discovery.h"
#include "ipp/format.h"
#include "ipp/generic_ppd.h"
#include "ipp/jobs.h"
#include "ipp/print_job.h"
#include "ipp/response.h"
#include "ipp/status.h"
#include "ipp/types.h"
