/*
 * Turns a printer URI and a job number into one IPP exchange, and the answer into a JobInfo or an
 * error text. Each exchange follows the same path: parse the URI, build a request that owns its
 * libcups message, post it, and check the status before any attribute is read. query_job_state and
 * is_unknown_job both depend on query_job: one keeps only its state, the other recognises its
 * rejection text. get_jobs runs two exchanges against one shared deadline.
 */
#include "ipp/jobs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "ipp/exchange.h"
#include "ipp/request.h"
#include "ipp/response.h"

namespace tolvaske::ipp {

using exchange::Request;

namespace {

// Shared by the state query and the cancel, so both name the same user. The job is addressed by
// the pair "printer-uri", which new_request has already added, and "job-id", which therefore
// follows it.
std::expected<Request, std::string> build_job_request(ipp_op_t operation, const exchange::Uri& uri, int32_t job_id) {
  auto request = exchange::new_request(operation, uri);
  if (!request) return std::unexpected(request.error());
  ippAddInteger(request->get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  auto ok = exchange::add_string(request->get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "tolvaske");
  if (!ok) return std::unexpected(ok.error());
  // The request sits inside an expected and its unique_ptr cannot be copied, so ownership has to
  // be moved out explicitly.
  return std::move(*request);
}

// A "job-name" sent as one name; anything else reads as no name.
std::string job_name_in(const Attribute* attribute) {
  const Value* name = single_value(attribute);
  if (name && (name->type == ValueType::name || name->type == ValueType::name_with_language)) return name->text;
  return "";
}

// The one value of that name in the group when it is an integer or enum.
std::optional<int32_t> int_in(const Group& group, std::string_view name) {
  // Stays within one group, unlike find_int_attr, so a job that lacks a value never picks up the
  // one of the next job in the list.
  for (const Attribute& attribute : group.attributes)
    if (attribute.name == name)
      if (const Value* v = single_value(&attribute); is_int(v)) return v->number;
  return std::nullopt;
}

const Attribute* attr_in(const Group& group, std::string_view name) {
  for (const Attribute& attribute : group.attributes)
    if (attribute.name == name) return &attribute;
  return nullptr;
}

// is_unknown_job compares whole error texts with this one, so the rejection is worded here only
// and must reach the caller without a prefix.
std::string rejected_job_status_text(uint16_t status) {
  return fmt::format("Printer rejected job status request ({})", status_name(status));
}

}  // namespace

std::expected<JobInfo, std::string> query_job(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = build_job_request(IPP_OP_GET_JOB_ATTRIBUTES, *parsed, job_id);
  if (!request) return std::unexpected(fmt::format("Failed to build Get-Job-Attributes: {}", request.error()));
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("Job status request failed: {}", response.error()));
  if (!is_success(response->status)) return std::unexpected(rejected_job_status_text(response->status));
  // The state is the one attribute a caller cannot do without, so its absence is an error, while a
  // missing name just stays empty.
  auto state = find_int_attr(*response, "job-state");
  if (!state) return std::unexpected("Printer did not report job-state");
  // The id is the one asked for, not one read from the answer. Both up-times stay absent because
  // this query does not read them.
  JobInfo job{*state, "", job_id, std::nullopt, std::nullopt};
  job.name = job_name_in(group_attr(*response, "job-name"));
  return job;
}

// Passes query_job's error on unchanged, which is what lets is_unknown_job work on it too.
std::expected<int32_t, std::string> query_job_state(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto job = query_job(uri, job_id, limits);
  if (!job) return std::unexpected(job.error());
  return job->state;
}

// Status 0x0406 gives "Printer rejected job status request (ClientErrorNotFound)" and matches. A
// job reported as gone (0x0407) or a failed connection gives another text and does not.
bool is_unknown_job(std::string_view error) { return error == rejected_job_status_text(IPP_STATUS_ERROR_NOT_FOUND); }

// Success is judged by the status code alone. The job's state is not read back, so a caller that
// needs to know how the job ended must query it afterwards.
std::expected<void, std::string> cancel_job(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = build_job_request(IPP_OP_CANCEL_JOB, *parsed, job_id);
  if (!request) return std::unexpected(fmt::format("Failed to build Cancel-Job: {}", request.error()));
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("Cancel request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected cancel ({})", status_name(response->status)));
  return {};
}

namespace {

// One Get-Jobs request for the jobs `which` names, within `limits`.
std::expected<std::vector<JobInfo>, std::string> get_jobs_which(const exchange::Uri& parsed, std::string_view uri,
                                                                const char* which, const Limits& limits) {
  auto request = exchange::new_request(IPP_OP_GET_JOBS, parsed);
  if (!request) return std::unexpected(fmt::format("Failed to build Get-Jobs: {}", request.error()));
  ipp_t* r = request->get();
  auto ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "tolvaske");
  if (!ok) return std::unexpected(fmt::format("Failed to build Get-Jobs: {}", ok.error()));
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  ippAddBoolean(r, IPP_TAG_OPERATION, "my-jobs", 1);
  // Without this list a printer answers Get-Jobs with little more than the job ids, and the check
  // for a state below would then drop every job.
  static const char* const kRequested[] = {"job-id", "job-name", "job-state", "time-at-creation",
                                           "job-printer-up-time"};
  ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(std::size(kRequested)),
                nullptr, kRequested);
  auto response = exchange::post(parsed, uri, r, limits);
  if (!response) return std::unexpected(fmt::format("Job list request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected job list request ({})", status_name(response->status)));
  std::vector<JobInfo> jobs;
  for (const Group& group : response->groups) {
    // Each job comes in a group of its own, after the operation attributes, which are skipped
    // here. An answer without job groups is a success with an empty list.
    if (group.tag != IPP_TAG_JOB) continue;
    const auto id = int_in(group, "job-id");
    const auto state = int_in(group, "job-state");
    if (!id || !state) continue;
    jobs.push_back(JobInfo{*state, job_name_in(attr_in(group, "job-name")), *id, int_in(group, "time-at-creation"),
                           int_in(group, "job-printer-up-time")});
  }
  return jobs;
}

}  // namespace

std::expected<std::vector<JobInfo>, std::string> get_jobs(std::string_view uri, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  // The two values every printer knows ("all" is an extension some refuse
  // and others read as the default). Unfinished first: a job that ends
  // between the two requests is then seen in one of them.
  const auto deadline = std::chrono::steady_clock::now() + limits.request;
  std::vector<JobInfo> jobs;
  for (const char* which : {"not-completed", "completed"}) {
    Limits left = limits;
    // The second request gets only what the first left over: with a limit of 30 s and 12 s used,
    // 18 s remain. Rounding up to whole milliseconds and the floor of 1 ms keep the limit positive
    // even when the deadline has passed.
    left.request = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(1));
    auto part = get_jobs_which(*parsed, uri, which, left);
    if (!part) return std::unexpected(part.error());
    // Parts are appended without merging by id, so a job that finishes between the two answers can
    // be listed twice, first unfinished and then finished.
    jobs.insert(jobs.end(), part->begin(), part->end());
  }
  return jobs;
}

}  // namespace tolvaske::ipp
