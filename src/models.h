// The records exchanged with the front end, the services and the disk (their
// JSON forms are in record_json.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvaske::models {

using Json = nlohmann::json;  // keys held in byte order

// ---- the texts of order statuses and log levels, as stored and sent ----

// OrderRecord::status: "queued" until the worker takes the order, then
// "accepted" and "printing"; it ends "completed" or "failed". An order
// closed at the central service is reported "cancelled".
namespace order_status {
inline constexpr char kQueued[] = "queued";
inline constexpr char kAccepted[] = "accepted";
inline constexpr char kPrinting[] = "printing";
inline constexpr char kCompleted[] = "completed";
inline constexpr char kFailed[] = "failed";
inline constexpr char kCancelled[] = "cancelled";
}  // namespace order_status

// AgentLogEntry::level.
namespace log_level {
inline constexpr char kInfo[] = "info";
inline constexpr char kOk[] = "ok";
inline constexpr char kWarn[] = "warn";
inline constexpr char kError[] = "error";
}  // namespace log_level

struct AuthState {
  bool is_logged_in = false;
  std::optional<std::string> user_id;
  std::optional<std::string> user_type;
  std::vector<std::string> permission;
  std::optional<std::string> business;
  std::optional<std::string> location_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;
  bool operator==(const AuthState&) const = default;
};

struct ServerSettings {
  bool configured = false;
  std::string relay_url;
  std::string central_url;
  std::string central_secret;
  std::string machine_key;
  static ServerSettings with_defaults();
  bool operator==(const ServerSettings&) const = default;
};

struct TokenPayload {
  std::string u_id;
  std::string u_type;
  std::vector<std::string> permission;
  std::optional<std::string> business;
  std::optional<std::string> location_id;
  bool operator==(const TokenPayload&) const = default;
};

struct ServerLoginResponse {
  bool success = false;
  std::string access_token;
  std::string token;
  std::string token_type;
  uint64_t expires_in = 0;
  TokenPayload payload;
  bool operator==(const ServerLoginResponse&) const = default;
};

struct PrinterInfo {
  std::string name;
  std::string uri;
  std::string host;
  uint16_t port = 0;
  int32_t state = 0;
  std::string state_label;
  std::vector<std::string> state_reasons;
  bool accepting_jobs = false;
  int32_t queued_job_count = 0;
  std::vector<std::string> marker_names;
  std::vector<std::string> marker_levels;
  std::vector<std::string> document_formats;
  bool operator==(const PrinterInfo&) const = default;
};

struct PrintResult {
  int32_t job_id = 0;
  std::string printer_uri;
  std::string document_format;
  bool converted = false;
  std::string status;
  std::string message;
  bool operator==(const PrintResult&) const = default;
};

struct PrinterConfig {
  std::string nickname;
  bool enabled = false;
  bool duplex = false;
  bool color = false;
  std::optional<int64_t> priority;
  uint32_t page_count = 0;
  double single_black = 0.0;
  double double_black = 0.0;
  double single_color = 0.0;
  double double_color = 0.0;
  // The settings of a newly found printer; never used for missing keys.
  static PrinterConfig defaults();
  bool operator==(const PrinterConfig&) const = default;
};

struct PrinterStateSnapshot {
  std::optional<bool> printer_accepting_jobs;
  std::optional<std::string> printer_state;
  std::optional<std::string> printer_state_reasons;
  std::optional<double> printer_marker_level;
  bool operator==(const PrinterStateSnapshot&) const = default;
};

struct PrinterProfile {
  std::string name;
  std::string uri;
  PrinterConfig config;
  PrinterStateSnapshot state;
  bool operational = false;
  std::vector<std::string> active_orders;
  uint64_t successful_jobs = 0;
  int64_t last_configured = 0;
  int64_t last_state_checked = 0;
  bool operator==(const PrinterProfile&) const = default;
};

struct AgentLogEntry {
  std::string time;
  std::string level;
  std::string message;
  // The only way a log entry is made: stamped with the current UTC time.
  static AgentLogEntry make(std::string level, std::string message);
  bool operator==(const AgentLogEntry&) const = default;
};

struct AgentUiState {
  bool running = false;
  bool paused = false;
  std::string scope;
  bool synced = false;
  std::optional<int64_t> last_synced;
  uint64_t printers_total = 0;
  uint64_t operational_printers = 0;
  uint64_t queued_orders = 0;
  uint64_t active_orders = 0;
  uint64_t completed_jobs = 0;
  bool operator==(const AgentUiState&) const = default;
};

struct AdminMeta {
  std::string location;
  bool paused = false;
  uint64_t printer_count = 0;
  uint64_t jobs_count = 0;
  std::string timestamp;
  std::string os;
  std::string app_version;
  bool operator==(const AdminMeta&) const = default;
};

struct SystemCheck {
  std::string key;
  std::string label;
  std::string status;
  std::string message;
  bool operator==(const SystemCheck&) const = default;
};

struct SystemStatus {
  std::string os;
  std::string os_label;
  bool cups_filters_installed = false;
  std::optional<std::string> cups_filter_path;
  bool wsl2_installed = false;
  std::optional<std::string> wsl_version;
  bool setup_complete = false;
  std::vector<SystemCheck> checks;
  bool operator==(const SystemStatus&) const = default;
};

struct SetupProgress {
  std::string step;
  std::string label;
  std::string status;
  std::string message;
  float percent = 0.0f;
  std::string detail;
  bool operator==(const SetupProgress&) const = default;
};

struct OrderFile {
  uint64_t file_index = 0;
  std::optional<std::string> tmp_file_id;
  std::optional<std::string> file_id;
  std::optional<std::string> key;
  std::string name;
  std::string type;
  uint32_t page_count = 0;
  bool done = false;
  bool operator==(const OrderFile&) const = default;
};

struct OrderRecord {
  std::string order_id;
  std::string location_id;
  std::string pay_status;
  Json configuration;  // the order's print options as received; any JSON value
  std::vector<OrderFile> files;
  std::string status;
  std::optional<int64_t> claimed_at;
  std::optional<int64_t> accepted_at;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::vector<std::string> job_refs;
  std::optional<std::string> fail_reason;
  std::optional<std::string> reported_status;
  std::optional<std::string> needs_report;
  std::optional<std::string> last_printer;
  // The last printer's up-time (its own clock, in seconds) read just before
  // the order's latest send to it; absent when it did not tell.
  std::optional<int64_t> last_printer_up_time;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const OrderRecord&) const = default;
};

struct CentralOrder {
  std::string order_id;
  std::string location_id;
  std::string job_status;
  std::string pay_status;
  std::optional<double> cost;
  std::optional<std::string> name;
  std::optional<std::string> mobile;
  std::optional<std::string> created_at;
  bool operator==(const CentralOrder&) const = default;
};

// "completed", "cancelled" and "failed", byte for byte.
bool is_terminal_status(std::string_view status);
// "accepted" or "printing": on its way to a printer.
bool is_in_print(std::string_view status);
// "queued" or in print: an order the worker may take.
bool is_workable(std::string_view status);
// The first file of the order not done yet, in list order; null when none.
const OrderFile* first_undone_file(const OrderRecord& order);
// A reported status after which nothing more is reported: a final value the
// central service took, or the order closed centrally.
bool reports_closed(const std::optional<std::string>& reported);

}  // namespace tolvaske::models
