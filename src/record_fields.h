// Each record's fields in declaration order, for the JSON writer and reader:
// one list serves both, so a field cannot be written under one key and read
// under another.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "models.h"

namespace tolvaske::models::fields {

// Ignores const, so one list accepts the const record of the writer and the mutable one of the
// reader.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Calls `f` once per field with the JSON key and a reference to the member. The order is part of
// the format: text is written in it, and a record given as an array is read by position. A field
// put in the middle shifts the meaning of each later array element, while one added at the end
// does not.
template <class R, class F>
requires RecordOf<R, AuthState>
void each_field(R& r, F&& f) {
  f("is_logged_in", r.is_logged_in);
  f("user_id", r.user_id);
  f("user_type", r.user_type);
  f("permission", r.permission);
  f("business", r.business);
  f("location_id", r.location_id);
  f("access_token", r.access_token);
  f("refresh_token", r.refresh_token);
  f("expires_in", r.expires_in);
}

// The values of central_secret and machine_key are passed on like the others, with no masking
// here. Code that reads these settings from outside can use from_value_unquoted, whose error texts
// leave values out.
template <class R, class F>
requires RecordOf<R, ServerSettings>
void each_field(R& r, F&& f) {
  f("configured", r.configured);
  f("relay_url", r.relay_url);
  f("central_url", r.central_url);
  f("central_secret", r.central_secret);
  f("machine_key", r.machine_key);
}

// Has readers but no writers in record_json.cpp. Its keys are u_id and u_type where AuthState has
// user_id and user_type, so JSON of one does not fill those fields of the other.
template <class R, class F>
requires RecordOf<R, TokenPayload>
void each_field(R& r, F&& f) {
  f("u_id", r.u_id);
  f("u_type", r.u_type);
  f("permission", r.permission);
  f("business", r.business);
  f("location_id", r.location_id);
}

// Also read but not written. A key in the response that is not listed here is ignored, so new ones
// do not break reading.
template <class R, class F>
requires RecordOf<R, ServerLoginResponse>
void each_field(R& r, F&& f) {
  f("success", r.success);
  f("access_token", r.access_token);
  f("token", r.token);
  f("token_type", r.token_type);
  f("expires_in", r.expires_in);
  f("payload", r.payload);
}

// Written but not read, so it has no record_name below. Giving it a reader needs one, because
// read_record puts the name in its errors.
template <class R, class F>
requires RecordOf<R, PrinterInfo>
void each_field(R& r, F&& f) {
  f("name", r.name);
  f("uri", r.uri);
  f("host", r.host);
  f("port", r.port);
  f("state", r.state);
  f("state_label", r.state_label);
  f("state_reasons", r.state_reasons);
  f("accepting_jobs", r.accepting_jobs);
  f("queued_job_count", r.queued_job_count);
  f("marker_names", r.marker_names);
  f("marker_levels", r.marker_levels);
  f("document_formats", r.document_formats);
}

// Written but not read, like PrinterInfo.
template <class R, class F>
requires RecordOf<R, PrintResult>
void each_field(R& r, F&& f) {
  f("job_id", r.job_id);
  f("printer_uri", r.printer_uri);
  f("document_format", r.document_format);
  f("converted", r.converted);
  f("status", r.status);
  f("message", r.message);
}

// Ten fields, written and read. An array of two elements would fill nickname and enabled and leave
// the other eight at their defaults; one of eleven is refused.
template <class R, class F>
requires RecordOf<R, PrinterConfig>
void each_field(R& r, F&& f) {
  f("nickname", r.nickname);
  f("enabled", r.enabled);
  f("duplex", r.duplex);
  f("color", r.color);
  f("priority", r.priority);
  f("page_count", r.page_count);
  f("single_black", r.single_black);
  f("double_black", r.double_black);
  f("single_color", r.single_color);
  f("double_color", r.double_color);
}

// The keys carry a printer_ prefix that PrinterInfo's lack. Reading a PrinterInfo object as this
// type would therefore raise no error and leave all four fields at their defaults.
template <class R, class F>
requires RecordOf<R, PrinterStateSnapshot>
void each_field(R& r, F&& f) {
  f("printer_accepting_jobs", r.printer_accepting_jobs);
  f("printer_state", r.printer_state);
  f("printer_state_reasons", r.printer_state_reasons);
  f("printer_marker_level", r.printer_marker_level);
}

// Compound fields need nothing special here: write_field and read_field choose the conversion from
// each member's C++ type and recurse.
template <class R, class F>
requires RecordOf<R, PrinterProfile>
void each_field(R& r, F&& f) {
  f("name", r.name);
  f("uri", r.uri);
  f("config", r.config);
  f("state", r.state);
  f("operational", r.operational);
  f("active_orders", r.active_orders);
  f("successful_jobs", r.successful_jobs);
  f("last_configured", r.last_configured);
  f("last_state_checked", r.last_state_checked);
}

template <class R, class F>
requires RecordOf<R, AgentLogEntry>
void each_field(R& r, F&& f) {
  f("time", r.time);
  f("level", r.level);
  f("message", r.message);
}

// Some keys, such as active_orders, also occur in PrinterProfile. Each list stands alone, so
// renaming a key in one does not change the other.
template <class R, class F>
requires RecordOf<R, AgentUiState>
void each_field(R& r, F&& f) {
  f("running", r.running);
  f("paused", r.paused);
  f("scope", r.scope);
  f("synced", r.synced);
  f("last_synced", r.last_synced);
  f("printers_total", r.printers_total);
  f("operational_printers", r.operational_printers);
  f("queued_orders", r.queued_orders);
  f("active_orders", r.active_orders);
  f("completed_jobs", r.completed_jobs);
}

template <class R, class F>
requires RecordOf<R, AdminMeta>
void each_field(R& r, F&& f) {
  f("location", r.location);
  f("paused", r.paused);
  f("printer_count", r.printer_count);
  f("jobs_count", r.jobs_count);
  f("timestamp", r.timestamp);
  f("os", r.os);
  f("app_version", r.app_version);
}

template <class R, class F>
requires RecordOf<R, SystemCheck>
void each_field(R& r, F&& f) {
  f("key", r.key);
  f("label", r.label);
  f("status", r.status);
  f("message", r.message);
}

// Written but not read, so a change of key here affects whoever takes in the JSON and no reader in
// record_json.cpp.
template <class R, class F>
requires RecordOf<R, SystemStatus>
void each_field(R& r, F&& f) {
  f("os", r.os);
  f("os_label", r.os_label);
  f("cups_filters_installed", r.cups_filters_installed);
  f("cups_filter_path", r.cups_filter_path);
  f("wsl2_installed", r.wsl2_installed);
  f("wsl_version", r.wsl_version);
  f("setup_complete", r.setup_complete);
  f("checks", r.checks);
}

template <class R, class F>
requires RecordOf<R, SetupProgress>
void each_field(R& r, F&& f) {
  f("step", r.step);
  f("label", r.label);
  f("status", r.status);
  f("message", r.message);
  f("percent", r.percent);
  f("detail", r.detail);
}

// Written and read by from_value. A missing key is no error: the field keeps the default of a
// newly made OrderFile.
template <class R, class F>
requires RecordOf<R, OrderFile>
void each_field(R& r, F&& f) {
  f("file_index", r.file_index);
  f("tmp_file_id", r.tmp_file_id);
  f("file_id", r.file_id);
  f("key", r.key);
  f("name", r.name);
  f("type", r.type);
  f("page_count", r.page_count);
  f("done", r.done);
}

// Written and read by from_value, so a renamed key makes values written earlier lose that field:
// the old key is then unknown and skipped without an error.
template <class R, class F>
requires RecordOf<R, OrderRecord>
void each_field(R& r, F&& f) {
  f("order_id", r.order_id);
  f("location_id", r.location_id);
  f("pay_status", r.pay_status);
  f("configuration", r.configuration);
  f("files", r.files);
  f("status", r.status);
  f("claimed_at", r.claimed_at);
  f("accepted_at", r.accepted_at);
  f("started_at", r.started_at);
  f("finished_at", r.finished_at);
  f("job_refs", r.job_refs);
  f("fail_reason", r.fail_reason);
  f("reported_status", r.reported_status);
  f("needs_report", r.needs_report);
  f("last_printer", r.last_printer);
  f("last_printer_up_time", r.last_printer_up_time);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// Written but not read. Its status is under job_status, where OrderRecord has status.
template <class R, class F>
requires RecordOf<R, CentralOrder>
void each_field(R& r, F&& f) {
  f("order_id", r.order_id);
  f("location_id", r.location_id);
  f("job_status", r.job_status);
  f("pay_status", r.pay_status);
  f("cost", r.cost);
  f("name", r.name);
  f("mobile", r.mobile);
  f("created_at", r.created_at);
}

// True for a type that has a field list above. The lists must stand before this concept: they are
// in this namespace and not the records' own, so a later one would not be found through the
// argument's type.
template <class T>
concept Record = requires(T& r) {
  each_field(r, [](const char*, auto&) {});
};

// The general form has no body, so a record that is read but has no specialisation fails when the
// program is linked. The name appears in errors such as "expected struct AuthState".
template <class T>
constexpr std::string_view record_name();
template <>
constexpr std::string_view record_name<AuthState>() {
  return "AuthState";
}
template <>
constexpr std::string_view record_name<ServerSettings>() {
  return "ServerSettings";
}
template <>
constexpr std::string_view record_name<TokenPayload>() {
  return "TokenPayload";
}
template <>
constexpr std::string_view record_name<ServerLoginResponse>() {
  return "ServerLoginResponse";
}
template <>
constexpr std::string_view record_name<PrinterConfig>() {
  return "PrinterConfig";
}
template <>
constexpr std::string_view record_name<PrinterStateSnapshot>() {
  return "PrinterStateSnapshot";
}
template <>
constexpr std::string_view record_name<PrinterProfile>() {
  return "PrinterProfile";
}
template <>
constexpr std::string_view record_name<OrderFile>() {
  return "OrderFile";
}
template <>
constexpr std::string_view record_name<OrderRecord>() {
  return "OrderRecord";
}

// Counts by visiting a default-made record, so T needs a default constructor; AuthState gives 9.
// The readers use the count as the upper limit for a record given as an array, so it follows the
// lists without a number to maintain.
template <class T>
size_t field_count() {
  size_t n = 0;
  T probe{};
  each_field(probe, [&](const char*, auto&) { ++n; });
  return n;
}

}  // namespace tolvaske::models::fields
