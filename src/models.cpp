#include "models.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tolvaske::models {

using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Field lists: each record's fields in declaration order. One list serves the
// writers and the reader.

namespace {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <class R, class F> requires RecordOf<R, AuthState>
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

template <class R, class F> requires RecordOf<R, ServerSettings>
void each_field(R& r, F&& f) {
  f("configured", r.configured);
  f("relay_url", r.relay_url);
  f("central_url", r.central_url);
  f("central_secret", r.central_secret);
  f("machine_key", r.machine_key);
}

template <class R, class F> requires RecordOf<R, TokenPayload>
void each_field(R& r, F&& f) {
  f("u_id", r.u_id);
  f("u_type", r.u_type);
  f("permission", r.permission);
  f("business", r.business);
  f("location_id", r.location_id);
}

template <class R, class F> requires RecordOf<R, ServerLoginResponse>
void each_field(R& r, F&& f) {
  f("success", r.success);
  f("access_token", r.access_token);
  f("token", r.token);
  f("token_type", r.token_type);
  f("expires_in", r.expires_in);
  f("payload", r.payload);
}

template <class R, class F> requires RecordOf<R, PrinterInfo>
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

template <class R, class F> requires RecordOf<R, PrintResult>
void each_field(R& r, F&& f) {
  f("job_id", r.job_id);
  f("printer_uri", r.printer_uri);
  f("document_format", r.document_format);
  f("converted", r.converted);
  f("status", r.status);
  f("message", r.message);
}

template <class R, class F> requires RecordOf<R, PrinterConfig>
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

template <class R, class F> requires RecordOf<R, PrinterStateSnapshot>
void each_field(R& r, F&& f) {
  f("printer_accepting_jobs", r.printer_accepting_jobs);
  f("printer_state", r.printer_state);
  f("printer_state_reasons", r.printer_state_reasons);
  f("printer_marker_level", r.printer_marker_level);
}

template <class R, class F> requires RecordOf<R, PrinterProfile>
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

template <class R, class F> requires RecordOf<R, AgentLogEntry>
void each_field(R& r, F&& f) {
  f("time", r.time);
  f("level", r.level);
  f("message", r.message);
}

template <class R, class F> requires RecordOf<R, AgentUiState>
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

template <class R, class F> requires RecordOf<R, AdminMeta>
void each_field(R& r, F&& f) {
  f("location", r.location);
  f("paused", r.paused);
  f("printer_count", r.printer_count);
  f("jobs_count", r.jobs_count);
  f("timestamp", r.timestamp);
  f("os", r.os);
  f("app_version", r.app_version);
}

template <class R, class F> requires RecordOf<R, SystemCheck>
void each_field(R& r, F&& f) {
  f("key", r.key);
  f("label", r.label);
  f("status", r.status);
  f("message", r.message);
}

template <class R, class F> requires RecordOf<R, SystemStatus>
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

template <class R, class F> requires RecordOf<R, SetupProgress>
void each_field(R& r, F&& f) {
  f("step", r.step);
  f("label", r.label);
  f("status", r.status);
  f("message", r.message);
  f("percent", r.percent);
  f("detail", r.detail);
}

template <class R, class F> requires RecordOf<R, OrderFile>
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

template <class R, class F> requires RecordOf<R, OrderRecord>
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
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

template <class R, class F> requires RecordOf<R, CentralOrder>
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

template <class T>
concept Record = requires(T& r) { each_field(r, [](const char*, auto&) {}); };

template <class T> constexpr std::string_view record_name();
template <> constexpr std::string_view record_name<AuthState>() { return "AuthState"; }
template <> constexpr std::string_view record_name<ServerSettings>() { return "ServerSettings"; }
template <> constexpr std::string_view record_name<TokenPayload>() { return "TokenPayload"; }
template <> constexpr std::string_view record_name<ServerLoginResponse>() { return "ServerLoginResponse"; }
template <> constexpr std::string_view record_name<PrinterConfig>() { return "PrinterConfig"; }
template <> constexpr std::string_view record_name<PrinterStateSnapshot>() { return "PrinterStateSnapshot"; }
template <> constexpr std::string_view record_name<PrinterProfile>() { return "PrinterProfile"; }
template <> constexpr std::string_view record_name<OrderFile>() { return "OrderFile"; }
template <> constexpr std::string_view record_name<OrderRecord>() { return "OrderRecord"; }

template <class T>
size_t field_count() {
  size_t n = 0;
  T probe{};
  each_field(probe, [&](const char*, auto&) { ++n; });
  return n;
}

// ---------------------------------------------------------------------------
// Writing. J is ordered_json (declaration order, for text) or Json (sorted keys).

// JSON text with `indent` spaces per level (-1: compact); invalid UTF-8 is
// replaced, never thrown.
template <class J>
std::string dump_text(const J& j, int indent = -1) {
  return j.dump(indent, ' ', false, J::error_handler_t::replace);
}

// A float32 goes through its own shortest text, so 0.1f is written 0.1.
double widen(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  double wide = value;
  if (ec == std::errc()) std::from_chars(text, end, wide);
  return wide;
}

template <class J, class T>
J write_field(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return J(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return J(nullptr);
    if constexpr (std::is_same_v<T, float>) return J(widen(value));
    else return J(value);
  } else if constexpr (std::is_integral_v<T>) {
    return J(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return J(value);
  } else if constexpr (requires { typename T::value_type; value.has_value(); }) {
    return value ? write_field<J>(*value) : J(nullptr);
  } else if constexpr (requires { value.begin(); value.size(); }) {
    J array = J::array();
    for (const auto& element : value) array.push_back(write_field<J>(element));
    return array;
  } else {
    static_assert(Record<T>);
    J object = J::object();
    each_field(value, [&](const char* key, const auto& field) { object[key] = write_field<J>(field); });
    return object;
  }
}

// ---------------------------------------------------------------------------
// Reading from a JSON value.

using Status = std::expected<void, std::string>;

// Set on this thread while outside input is read whose values may be
// secrets: error texts then name a value's kind but not the value.
thread_local bool t_values_hidden = false;

std::string kind_and_value(std::string_view kind, const std::string& value) {
  return t_values_hidden ? std::string(kind) : fmt::format("{} {}", kind, value);
}

template <class J>
std::string describe(const J& j) {
  switch (j.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return kind_and_value("boolean", fmt::format("`{}`", j.template get<bool>()));
    case J::value_t::number_integer: return kind_and_value("integer", fmt::format("`{}`", j.template get<int64_t>()));
    case J::value_t::number_unsigned: return kind_and_value("integer", fmt::format("`{}`", j.template get<uint64_t>()));
    case J::value_t::number_float: return kind_and_value("floating point", fmt::format("`{}`", dump_text(j)));
    case J::value_t::string: return kind_and_value("string", dump_text(j));
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "value";
  }
}

template <class J>
std::unexpected<std::string> invalid_type(const J& j, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

template <class T> constexpr std::string_view number_name() {
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else return "f64";
}

// Integers: whole JSON numbers in range only; 3.0 is a float and refused.
template <class J, class T>
Status read_integer(const J& j, T& out) {
  const auto take = [&out](auto v) -> Status {
    if (!std::in_range<T>(v))
      return std::unexpected(fmt::format("invalid value: {}, expected {}",
                                         kind_and_value("integer", fmt::format("`{}`", v)), number_name<T>()));
    out = static_cast<T>(v);
    return {};
  };
  if (j.is_number_unsigned()) return take(j.template get<uint64_t>());
  if (j.is_number_integer()) return take(j.template get<int64_t>());
  return invalid_type(j, number_name<T>());
}

template <class J, class T> Status read_field(const J& j, T& out);

// One member of an object: read into the field of that name, if there is one.
template <class J, Record T>
Status read_member(const std::string& key, const J& value, T& record) {
  Status status;
  bool matched = false;
  each_field(record, [&](const char* name, auto& field) {
    if (matched || key != name) return;
    matched = true;
    status = read_field(value, field);
  });
  return status;
}

// J is Json for a JSON value (members in key order) or OrderedJson for a text
// read (members in the order of the text): members are read in J's order, so
// the first value that does not fit is the one reported.
template <class J, Record T>
Status read_record(const J& j, T& out) {
  T record{};
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (auto status = read_member(it.key(), it.value(), record); !status) return status;
    }
  } else if (j.is_array()) {
    const size_t count = field_count<T>();
    if (j.size() > count)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
    Status status;
    size_t index = 0;
    each_field(record, [&](const char*, auto& field) {
      if (status && index < j.size()) status = read_field(j[index], field);
      ++index;
    });
    if (!status) return status;
  } else {
    return invalid_type(j, fmt::format("struct {}", record_name<T>()));
  }
  out = std::move(record);
  return {};
}

template <class J, class T>
Status read_field(const J& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return invalid_type(j, "a string");
    out = j.template get<std::string>();
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return invalid_type(j, number_name<T>());
    out = j.template get<T>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    static_assert(std::is_same_v<J, Json>, "a free JSON value is only read from a JSON value");
    out = j;
    return {};
  } else if constexpr (requires { typename T::value_type; out.has_value(); }) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    auto status = read_field(j, value);
    if (status) out = std::move(value);
    return status;
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    T list;
    list.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type value{};
      if (auto status = read_field(element, value); !status) return status;
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
  } else {
    return read_record(j, out);
  }
}

// ---------------------------------------------------------------------------
// Reading from text: one JSON value, a repeated field refused, nesting bounded.

constexpr int kMaxDepth = 128;

// Builds the DOM like nlohmann's own parser while noting the keys of the
// top-level object that occur twice and refusing deep nesting.
class CheckedSax : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
 public:
  explicit CheckedSax(OrderedJson& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) {
    if (++depth_ > kMaxDepth) return too_deep();
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return too_deep();
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool key(string_t& key) {
    if (depth_ == 1 && !seen_.insert(key).second) repeated_.push_back(key);
    return json_sax_dom_parser::key(key);
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    error_position = position;
    error_text = ex.what();
    return false;
  }

  bool too_deep_seen = false;
  std::size_t error_position = 0;
  std::string error_text;
  const std::vector<std::string>& repeated() const { return repeated_; }

 private:
  bool too_deep() {
    too_deep_seen = true;
    return false;
  }
  int depth_ = 0;
  std::set<std::string> seen_;
  std::vector<std::string> repeated_;
};

// The line and column of the byte that ends `text[0, byte)`: columns count
// from 1, so the offending byte itself is the one counted last.
std::string position_of(std::string_view text, size_t byte) {
  byte = std::min(byte, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

size_t end_of_content(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? 0 : end + 1;
}


// Strips nlohmann's "[json.exception...] parse error at ...: " prefix.
std::string syntax_message(const std::string& what) {
  auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

template <Record T>
std::expected<T, std::string> read_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + position_of(text, 1));
  OrderedJson root;
  CheckedSax sax(root);
  if (!OrderedJson::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true, false)) {
    if (sax.too_deep_seen) return std::unexpected("recursion limit exceeded" + position_of(text, first_nesting_beyond(text, kMaxDepth) + 1));
    const size_t at = sax.error_position;  // bytes read, the offending one included
    if (sax.error_text.find("; expected end of input") != std::string::npos)
      return std::unexpected("trailing characters" + position_of(text, at));
    return std::unexpected(syntax_message(sax.error_text) + position_of(text, at));
  }
  const std::string where = position_of(text, end_of_content(text));
  if (root.is_object()) {
    for (const auto& key : sax.repeated()) {
      bool known = false;
      T probe{};
      each_field(probe, [&](const char* name, auto&) { known = known || key == name; });
      if (known) return std::unexpected(fmt::format("duplicate field `{}`", key) + where);
    }
  }
  if (root.is_array() && root.size() > field_count<T>()) return std::unexpected("trailing characters" + where);
  T record{};
  if (auto status = read_record(root, record); !status) return std::unexpected(status.error() + where);
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.

ServerSettings ServerSettings::with_defaults() {
  return ServerSettings{
      .configured = false,
      .relay_url = "http://localhost:8003",
      .central_url = "http://localhost:8000",
      .central_secret = "",
      .machine_key = "",
  };
}

PrinterConfig PrinterConfig::defaults() {
  return PrinterConfig{
      .nickname = "printer",
      .enabled = false,
      .duplex = false,
      .color = false,
      .priority = std::nullopt,
      .page_count = 0,
      .single_black = 2.0,
      .double_black = 3.0,
      .single_color = 10.0,
      .double_color = 15.0,
  };
}

AgentLogEntry AgentLogEntry::make(std::string level, std::string message) {
  return AgentLogEntry{.time = chrono_like_timestamp(), .level = std::move(level), .message = std::move(message)};
}

int64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string timestamp_from_millis(int64_t ms_signed) {
  const uint64_t ms = ms_signed < 0 ? 0 : static_cast<uint64_t>(ms_signed);
  const uint64_t seconds = ms / 1000;
  const uint64_t s = seconds % 86400;
  const uint64_t hour = s / 3600, minute = (s % 3600) / 60, second = s % 60;
  // Days to civil date, counted from 1 March so leap days fall out.
  const uint64_t z = ms / 86400000 + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = doy < 306 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(era * 400 + yoe) + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

std::string chrono_like_timestamp() { return timestamp_from_millis(now_millis()); }

bool is_terminal_status(std::string_view status) {
  return status == order_status::kCompleted || status == order_status::kCancelled || status == order_status::kFailed;
}

JsonScan scan_json(std::string_view text, size_t depth_limit) {
  JsonScan scan;
  size_t depth = 0;
  bool in_string = false, escaped = false, in_run = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // A number or literal is one run of bytes between the marks of JSON.
    const bool run_byte = std::string_view("[]{},:\" \t\r\n").find(c) == std::string_view::npos;
    if (run_byte && !in_run) ++scan.values;
    in_run = run_byte;
    if (c == '"') {
      in_string = true;
      ++scan.values;
    } else if (c == '[' || c == '{') {
      if (++depth > depth_limit) {
        scan.too_deep_at = i;
        return scan;
      }
      ++scan.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return scan;
}

size_t first_nesting_beyond(std::string_view text, size_t limit) { return scan_json(text, limit).too_deep_at; }

std::string dump_compact(const Json& value) { return dump_text(value); }

template <class T> std::string to_compact_text(const T& record) {
  return dump_text(write_field<OrderedJson>(record));
}
template <class T> std::string to_compact_text(const std::vector<T>& records) {
  return dump_text(write_field<OrderedJson>(records));
}
template <class T> Json to_value(const T& record) { return write_field<Json>(record); }
template <class T> std::string to_indented_text(const T& record) {
  return dump_text(write_field<OrderedJson>(record), 2);
}
template <class T> std::expected<T, std::string> from_value(const Json& value) {
  T record{};
  if (auto status = read_record(value, record); !status) return std::unexpected(status.error());
  return record;
}
template <class T> std::expected<T, std::string> from_text(std::string_view text) {
  return read_text<T>(text);
}
template <class T> std::expected<T, std::string> from_value_unquoted(const Json& value) {
  struct Hidden {
    bool outer = std::exchange(t_values_hidden, true);
    ~Hidden() { t_values_hidden = outer; }
  } hidden;
  if constexpr (Record<T>) {
    if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", record_name<T>()));
  }
  T out{};
  if (auto status = read_field(value, out); !status) return std::unexpected(status.error());
  return out;
}

#define TOLVASKE_WRITERS(T)                                                   \
  template std::string to_compact_text<T>(const T&);                          \
  template std::string to_compact_text<T>(const std::vector<T>&);             \
  template Json to_value<T>(const T&);
TOLVASKE_WRITERS(AuthState)
TOLVASKE_WRITERS(ServerSettings)
TOLVASKE_WRITERS(PrinterInfo)
TOLVASKE_WRITERS(PrintResult)
TOLVASKE_WRITERS(PrinterConfig)
TOLVASKE_WRITERS(PrinterStateSnapshot)
TOLVASKE_WRITERS(PrinterProfile)
TOLVASKE_WRITERS(AgentLogEntry)
TOLVASKE_WRITERS(AgentUiState)
TOLVASKE_WRITERS(AdminMeta)
TOLVASKE_WRITERS(SystemCheck)
TOLVASKE_WRITERS(SystemStatus)
TOLVASKE_WRITERS(SetupProgress)
TOLVASKE_WRITERS(OrderFile)
TOLVASKE_WRITERS(OrderRecord)
TOLVASKE_WRITERS(CentralOrder)
#undef TOLVASKE_WRITERS

template std::string to_indented_text<AuthState>(const AuthState&);
template std::string to_indented_text<ServerSettings>(const ServerSettings&);

template std::expected<AuthState, std::string> from_value<AuthState>(const Json&);
template std::expected<ServerSettings, std::string> from_value<ServerSettings>(const Json&);
template std::expected<TokenPayload, std::string> from_value<TokenPayload>(const Json&);
template std::expected<ServerLoginResponse, std::string> from_value<ServerLoginResponse>(const Json&);
template std::expected<PrinterConfig, std::string> from_value<PrinterConfig>(const Json&);
template std::expected<PrinterStateSnapshot, std::string> from_value<PrinterStateSnapshot>(const Json&);
template std::expected<PrinterProfile, std::string> from_value<PrinterProfile>(const Json&);
template std::expected<OrderFile, std::string> from_value<OrderFile>(const Json&);
template std::expected<OrderRecord, std::string> from_value<OrderRecord>(const Json&);

template std::expected<bool, std::string> from_value_unquoted<bool>(const Json&);
template std::expected<uint32_t, std::string> from_value_unquoted<uint32_t>(const Json&);
template std::expected<std::string, std::string> from_value_unquoted<std::string>(const Json&);
template std::expected<std::optional<bool>, std::string> from_value_unquoted<std::optional<bool>>(const Json&);
template std::expected<std::optional<uint32_t>, std::string> from_value_unquoted<std::optional<uint32_t>>(const Json&);
template std::expected<std::optional<std::string>, std::string> from_value_unquoted<std::optional<std::string>>(const Json&);
template std::expected<ServerSettings, std::string> from_value_unquoted<ServerSettings>(const Json&);
template std::expected<ServerLoginResponse, std::string> from_value_unquoted<ServerLoginResponse>(const Json&);

template std::expected<AuthState, std::string> from_text<AuthState>(std::string_view);
template std::expected<ServerSettings, std::string> from_text<ServerSettings>(std::string_view);

}  // namespace tolvaske::models
