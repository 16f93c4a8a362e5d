// The printer status query: Get-Printer-Attributes for state, reasons,
// queue, markers and document formats; and the printer's own clock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ipp/types.h"
#include "models.h"

namespace tolvaske::ipp {

// The record is named by its URI; attributes missing or of another type
// leave their fields as they are.
std::expected<models::PrinterInfo, std::string> query_printer_status(std::string_view uri, const Limits& limits = {});

// The printer's "printer-up-time": seconds since it started, on its own
// clock, the one its jobs' "time-at-creation" counts on.
std::expected<int32_t, std::string> query_printer_up_time(std::string_view uri, const Limits& limits = {});

}  // namespace tolvaske::ipp
