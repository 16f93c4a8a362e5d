// The agent's jobs at a printer: the state of one, Cancel-Job, and the list
// of them all. Each is one request bounded by Limits::request.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/types.h"

namespace tolvaske::ipp {

std::expected<int32_t, std::string> query_job_state(std::string_view uri, int32_t job_id, const Limits& limits = {});
// The job-state query's request and texts, reading "job-name" as well.
std::expected<JobInfo, std::string> query_job(std::string_view uri, int32_t job_id, const Limits& limits = {});
// Whether an error of query_job or query_job_state is the printer's own
// answer that it holds no such job (client-error-not-found): it answered,
// and has forgotten the job or never had it.
bool is_unknown_job(std::string_view error);
std::expected<void, std::string> cancel_job(std::string_view uri, int32_t job_id, const Limits& limits = {});
// Get-Jobs: every job of the requesting user "tolvaske" the printer still
// holds, unfinished ones first, then finished ones ("which-jobs"
// "not-completed", then "completed"; "my-jobs"), each with its id, name,
// state and, where the printer tells, its up-times when it made the job and
// when it answered; jobs answered without an integer id or state are left
// out. Two
// requests, no retry, bounded together by Limits::request; either failing
// fails the list.
std::expected<std::vector<JobInfo>, std::string> get_jobs(std::string_view uri, const Limits& limits = {});

}  // namespace tolvaske::ipp
