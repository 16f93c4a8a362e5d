/*
 * Exchanges orders with two HTTP services, a relay and a central one: it collects pending orders,
 * searches them, reports their progress and downloads their files. Each such request first gets
 * the token from auth_headers, then settles its address from saved settings, environment or
 * defaults. JSON exchanges run through send_json, which measures an answer before parsing it, and
 * the readers then turn fields into records, filling gaps with defaults. A download asks the
 * central service for a link and streams the file into a temporary part file, renamed to its final
 * name only once the transfer has succeeded. Failures travel back as error text, and nothing is
 * kept here between calls.
 */
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/files.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "utf8.h"

namespace tolvaske::server {

namespace fs = std::filesystem;
using models::CentralOrder;
using models::OrderFile;
using models::OrderRecord;

namespace {

// ---- settings ----
// A request that needs two settings reads the settings file once.

std::string relay_base_url(const models::ServerSettings& saved, const Options& options) {
  // The fallback is read from the settings defaults, so the built-in address is not spelled out a
  // second time here.
  return resolve(saved.relay_url, "TOLVASKE_RELAY_URL", models::ServerSettings::with_defaults().relay_url,
                 options.env);
}

std::string central_base_url(const models::ServerSettings& saved, const Options& options) {
  return resolve(saved.central_url, "TOLVASKE_CENTRAL_URL", models::ServerSettings::with_defaults().central_url,
                 options.env);
}

// With neither a setting nor a variable the key is an empty string, which machine_order_sync sends
// as it is instead of failing.
std::string machine_key(const models::ServerSettings& saved, const Options& options) {
  return resolve(saved.machine_key, "TOLVASKE_MACHINE_KEY", "", options.env);
}

// Yields none instead of an empty string when there is no secret, so that search_orders can leave
// the field out of its body.
std::optional<std::string> central_secret(const models::ServerSettings& saved, const Options& options) {
  if (const std::string_view trimmed = utf8::trim(saved.central_secret); !trimmed.empty())
    return std::string(trimmed);
  auto value = options.env("TOLVASKE_CENTRAL_SECRET");
  // dump_compact replaces invalid UTF-8, so a malformed secret would be sent altered; it counts as
  // absent instead.
  if (value && !value->empty() && utf8::is_valid(*value)) return value;
  return std::nullopt;
}

// ---- answer bounds ----

// Copying or writing out a JSON value recurses once per level of nesting, so
// an answer nested without bound could exhaust the stack of whoever holds it.
constexpr size_t kMaxAnswerDepth = 512;
// A parsed value takes 50 to 100 bytes of memory however short its text:
// 64 MiB of "{}," would take 2 GB. Two million values take at most about
// 170 MB; a relay answer of 5,000 orders, each with three files and their
// print options, holds about 470,000.
constexpr size_t kMaxAnswerValues = 2'000'000;

// What the parsed answer would cost, checked on its text.
std::expected<void, std::string> check_size(std::string_view text) {
  // The scan works on the text, so an answer that is too large is turned away before the parser
  // builds any of its values.
  const models::JsonScan scan = models::scan_json(text, kMaxAnswerDepth);
  // Depth has to be tested first: the scan stops where the limit is passed, and the count then
  // covers only the text before that point.
  if (scan.too_deep_at != std::string_view::npos)
    return std::unexpected(fmt::format("answer nested deeper than {} levels", kMaxAnswerDepth));
  if (scan.values > kMaxAnswerValues)
    return std::unexpected(fmt::format("answer holds more than {} values", kMaxAnswerValues));
  return {};
}

// The parser's text without the input it quotes after "; last read:", which
// may be part of a token or a signed URL.
std::string parse_error_text(const Json::exception& error) {
  // Without the marker, find gives npos and substr keeps the whole message.
  const std::string_view text = error.what();
  return std::string(text.substr(0, text.find("; last read:")));
}

// ---- relay JSON ----

const Json* member(const Json& value, std::string_view key) {
  // Treating null, arrays and plain values as objects without the key lets the readers take any
  // JSON without checking its shape first. The returned pointer points into `value` and must not
  // outlive it.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

// The first of `keys` present in the object, whatever its value.
const Json* first_present(const Json& value, std::initializer_list<std::string_view> keys) {
  // Presence decides, not usefulness. For {"file_id": 7, "_id": "a"} and the keys file_id, _id the
  // result is the 7; str_field then gives none and does not go on to "_id".
  for (const auto key : keys)
    if (const Json* found = member(value, key)) return found;
  return nullptr;
}

// The JSON library keeps signed and unsigned integers as separate kinds, so both are tested. A
// number with a fraction part, even 3.0, is a float and gives none.
std::optional<uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day at the end of the year, where it does not shift the other months. For
// 1970-01-01 the year becomes 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080;
// 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  // Division truncates towards zero, so a negative year is lowered by 399 first to round down:
  // year -1 gives era -1 and year_of_era 399, which keeps the unsigned value in 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The fraction gives the days before a month counted from March as 0: April is 1, and (153 + 2)
  // / 5 is 31, the length of March.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// The month must be 1 to 12, since it indexes the table. The year 1900 has a 28-day February and
// 2000 a 29-day one.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD?HH?MM?SS..." as UTC milliseconds; none when it does not match
// or names an impossible date or time.
std::optional<int64_t> millis_from_date_text(std::string_view text) {
  // Nineteen characters reach exactly to the last digit of the seconds, so the fixed positions
  // read below stay inside the text.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Accepts digits only: a sign or a space in a field makes the whole text unreadable. Four digits
  // at most are read, so the value cannot overflow.
  const auto number = [&](size_t from, size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is tested before days_in_month uses it as an index, so the order of these conditions
  // matters. Second 60 is let through for leap seconds and comes out as the first second of the
  // next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  const int64_t days = days_from_civil(*year, *month, *day);
  // The sum is done in 64 bits, which a four-digit year cannot overflow. "1970-01-02T00:01:00"
  // gives (86,400 + 60) * 1,000 = 86,460,000.
  return (days * 86'400 + int64_t{*hour} * 3'600 + int64_t{*minute} * 60 + int64_t{*second}) * 1'000;
}

// Takes a date text, or a count of seconds or milliseconds. A missing or unusable value gives the
// current time, so a bad date does not cost the order.
int64_t created_at_from(const Json* value) {
  if (!value) return models::now_millis();
  if (value->is_string()) {
    if (auto millis = millis_from_date_text(value->get_ref<const std::string&>())) return *millis;
    return models::now_millis();
  }
  if (const auto count = non_negative_integer(*value)) {
    // Size tells the unit: up to ten billion is seconds, above that milliseconds. Thus
    // 1,700,000,000 becomes 1,700,000,000,000, while 1,700,000,000,000 is kept unchanged.
    if (*count <= 10'000'000'000ULL) return static_cast<int64_t>(*count) * 1'000;
    if (*count <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*count);
    return models::now_millis();
  }
  // Only negative integers get here, as non_negative_integer has taken the others. They are read
  // as seconds, meaning times before 1970.
  if (value->is_number_integer()) {
    const int64_t seconds = value->get<int64_t>();
    // Multiplying a smaller number by 1,000 would overflow, which is undefined for signed
    // integers; such a value falls through to the current time.
    if (seconds >= std::numeric_limits<int64_t>::min() / 1'000) return seconds * 1'000;
  }
  return models::now_millis();
}

// Never fails: an element that is not even an object becomes a file with no ids, type
// application/pdf, zero pages and a name such as "file_3". The index is stored because
// safe_file_name later builds the local name from it.
OrderFile read_relay_file(const Json& value, uint64_t index) {
  OrderFile file;
  file.file_index = index;
  file.tmp_file_id = str_field(value, {"tmp_file_id"});
  file.file_id = str_field(value, {"file_id", "_id"});
  file.key = str_field(value, {"key"});
  // The name falls back to the key, then to the position. An empty name still counts as present
  // and is kept.
  if (auto name = str_field(value, {"name", "file_name"})) {
    file.name = std::move(*name);
  } else if (auto key = str_field(value, {"key"})) {
    file.name = std::move(*key);
  } else {
    file.name = fmt::format("file_{}", index);
  }
  file.type = str_field(value, {"type", "file_type"}).value_or("application/pdf");
  const Json* pages = first_present(value, {"pageCount", "page_count"});
  const auto count = pages ? non_negative_integer(*pages) : std::nullopt;
  // A count beyond the field's range is as unusable as a mistyped one.
  file.page_count = count && *count <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*count) : 0;
  file.done = false;
  return file;
}

// ---- requests ----

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string bearer(const std::string& token) { return fmt::format("Bearer {}", token); }

// One step of an order told to the central service. Only 200 is yes; 404
// and 409 are no; any other status is `refused_format` filled with it.
std::expected<bool, std::string> send_order_step(const platform::AppContext& app, std::string_view method,
                                                 std::string_view path, const Json& body,
                                                 std::string_view refused_format, const Options& options) {
  // Without a usable session the step ends here and no request is sent.
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  const std::string url = endpoint_url(central_base_url(app, options), path);
  auto answer = send_json(method, url, auth->token, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) return true;
  if (answer->status == 404 || answer->status == 409) return false;
  // The format is only known at run time, so the compiler cannot check it. It may use one
  // argument, the status; asking for more makes fmt throw.
  return std::unexpected(fmt::format(fmt::runtime(refused_format), answer->status));
}

// Each value is encoded by itself, so that an "&" or "=" inside an id cannot be read as the start
// of another field.
std::string query_of(const std::string& file_id, const OrderRecord& order) {
  return fmt::format("file_id={}&order_id={}&location_id={}", http::form_encode(file_id),
                     http::form_encode(order.order_id), http::form_encode(order.location_id));
}

// A base address may already carry a query: "a/b" is continued with "?", "a/b?x=1" with "&".
std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// strerror may reuse its buffer on a later call, so the text is copied at once.
std::string system_error_text(int error) { return std::strerror(error); }

// A file being downloaded: a hidden temporary file beside its final name,
// removed unless it is renamed into place.
struct PartFile {
  // A non-empty path means a temporary file this object must still remove; an fd of 0 or more
  // means it is still open. The methods below keep both in step.
  fs::path path;
  int fd = -1;

  PartFile() = default;
  // Two copies would close the same descriptor and remove the same file twice. Deleting the copy
  // operations also leaves the type without move operations.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  std::expected<void, std::string> open_in(const fs::path& dir) {
    // mkostemp writes the chosen name over the X characters, so the string has to be writable and
    // holds the real name afterwards. The path is set only on success; after a failure there is
    // nothing to remove.
    std::string pattern = (dir / ".download-XXXXXX").string();
    // O_CLOEXEC keeps the descriptor from passing to programs this process executes.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    path = pattern;
    return {};
  }

  std::expected<void, std::string> write(std::string_view chunk) { return platform::write_all(fd, chunk); }

  std::expected<void, std::string> commit(const fs::path& target) {
    // Some file systems report a failed write only on close, so its result decides whether the
    // file may be put in place.
    const int closing = ::close(fd);
    // Cleared before the result is looked at, because discard would otherwise close the same
    // number again, which might by then belong to another file.
    fd = -1;
    if (closing != 0) return std::unexpected(system_error_text(errno));
    // Both names lie in the spool directory, so the rename replaces an existing target in one
    // step. If it fails, the path stays set and the destructor removes the part file.
    if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(system_error_text(errno));
    path.clear();
    return {};
  }

  // Can run any number of times, also after commit: once both fields are reset it does nothing.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

struct DownloadState {
  fs::path spool_dir;
  PartFile part;
  bool opened = false;
};

// The spool directory is made, and the part file opened, only once a
// successful answer starts: a refused download leaves nothing behind.
std::expected<void, std::string> start_part_file(DownloadState& state) {
  // take_chunk calls this for each accepted chunk and fetch_file once more at the end; only the
  // first success does the work.
  if (state.opened) return {};
  if (auto made = platform::create_dirs(state.spool_dir); !made)
    return std::unexpected(fmt::format("Could not create spool dir: {}", made.error()));
  if (auto opened = state.part.open_in(state.spool_dir); !opened)
    return std::unexpected(fmt::format("Failed to save file: {}", opened.error()));
  state.opened = true;
  return {};
}

// Runs for every piece of the body. The word "refused" only serves to end the transfer, as
// fetch_file words a refusal from the HTTP status.
std::expected<void, std::string> take_chunk(DownloadState& state, uint16_t status, std::string_view chunk) {
  // A refused answer's body is not wanted: stop reading it.
  if (!is_success(status)) return std::unexpected(std::string("refused"));
  if (auto started = start_part_file(state); !started) return started;
  if (auto wrote = state.part.write(chunk); !wrote)
    return std::unexpected(fmt::format("Failed to save file: {}", wrote.error()));
  return {};
}

// The link may be signed, so it goes through redact_url before entering a message. The separate
// blank argument avoids a double space when the status has no reason phrase.
std::string refused_status_text(uint16_t status, const std::string& url) {
  const std::string_view reason = http::reason_phrase(status);
  return fmt::format("Failed to download file: HTTP status {}{}{} for url ({})", status, reason.empty() ? "" : " ",
                     reason, http::redact_url(url));
}

// Asks the central service for the link under which one file can be fetched. Size and syntax are
// checked before the status, because extract_error takes the text of a refusal from the parsed
// body.
std::expected<std::string, std::string> request_download_url(http::Client& client, const OrderRecord& order,
                                                              const std::string& file_id,
                                                              const std::string& token,
                                                              const platform::AppContext& app,
                                                              const Options& options) {
  http::Request request;
  request.method = "GET";
  request.url = with_query(endpoint_url(central_base_url(app, options), "file/download_token"),
                           query_of(file_id, order));
  request.headers = {{"Authorization", bearer(token)}};
  request.max_body = options.max_answer_bytes;
  auto answer = http::fetch(client, request);
  if (!answer) {
    if (answer.error().stage == http::Stage::send)
      return std::unexpected(fmt::format("download_token request failed: {}", answer.error().text));
    return std::unexpected(fmt::format("Invalid download_token response: {}", answer.error().text));
  }
  if (auto sized = check_size(answer->body); !sized)
    return std::unexpected(fmt::format("Invalid download_token response: {}", sized.error()));
  Json body;
  try {
    // The throwing form of parse is used, unlike in send_json, because its message is reported;
    // parse_error_text first cuts off the quoted input.
    body = Json::parse(answer->body);
  } catch (const Json::exception& error) {
    return std::unexpected(fmt::format("Invalid download_token response: {}", parse_error_text(error)));
  }
  if (!is_success(answer->status)) return std::unexpected(extract_error(body, answer->status));
  auto url = str_field(body, {"download_url"});
  if (!url) return std::unexpected(std::string("download_token missing download_url"));
  return *url;
}

std::expected<fs::path, std::string> fetch_file(http::Client& client, const std::string& url,
                                                const fs::path& spool_dir, const fs::path& target,
                                                const Options& options) {
  // Owns the part file for the whole call, so each error return below also removes what was
  // written so far.
  DownloadState state{spool_dir, {}, false};
  // Only the link is sent: no Authorization header is set, so the session token does not go to the
  // host that serves the file.
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body = options.max_download_bytes;
  const http::BodySink sink = [&state](uint16_t status, std::string_view chunk) {
    return take_chunk(state, status, chunk);
  };
  auto answer = http::perform(client, request, sink);
  if (!answer) {
    const http::Failure& failure = answer.error();
    // A refused answer is a refusal, whatever became of its body.
    if (failure.status != 0 && !is_success(failure.status))
      return std::unexpected(refused_status_text(failure.status, url));
    // Text from the sink was already worded by take_chunk or start_part_file and needs no prefix.
    if (failure.stage == http::Stage::sink) return std::unexpected(failure.text);
    if (failure.stage == http::Stage::read)
      return std::unexpected(fmt::format("Failed to read downloaded file: {}", failure.text));
    return std::unexpected(fmt::format("Failed to download file: {}", failure.text));
  }
  if (!is_success(answer->status)) return std::unexpected(refused_status_text(answer->status, url));
  // An empty body may bring no chunk and so no part file; opening it here lets an empty file be
  // saved like any other.
  if (auto started = start_part_file(state); !started) return std::unexpected(started.error());
  // Comes after the transfer has ended well, so the target name does not show a half-written file.
  if (auto saved = state.part.commit(target); !saved)
    return std::unexpected(fmt::format("Failed to save file: {}", saved.error()));
  return target;
}

}  // namespace

// ---- settings and credentials ----

std::optional<std::string> process_env(const std::string& name) {
  // A variable that is set but empty gives an empty string, while an unset one gives none.
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// A setting of nothing but whitespace counts as unset, and a chosen setting is returned trimmed.
// The variable's value is used untrimmed, and skipped when it is not valid UTF-8.
std::string resolve(std::string_view setting, const std::string& variable, std::string_view fallback,
                    const EnvLookup& env) {
  if (const std::string_view trimmed = utf8::trim(setting); !trimmed.empty()) return std::string(trimmed);
  if (auto value = env(variable); value && utf8::is_valid(*value)) return *value;
  return std::string(fallback);
}

// This and the next three load the settings on every call and pass them to the file-local overload
// of the same name. Code that needs several values should load once and use those overloads, as
// machine_order_sync does.
std::string relay_base_url(const platform::AppContext& app, const Options& options) {
  return relay_base_url(storage::settings::load(app), options);
}

std::string central_base_url(const platform::AppContext& app, const Options& options) {
  return central_base_url(storage::settings::load(app), options);
}

std::string machine_key(const platform::AppContext& app, const Options& options) {
  return machine_key(storage::settings::load(app), options);
}

std::optional<std::string> central_secret(const platform::AppContext& app, const Options& options) {
  return central_secret(storage::settings::load(app), options);
}

// Leaves exactly one slash at the joint: "base//" and "order/search" give "base/order/search". The
// path must come without a leading slash.
std::string endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

// Every request in this file that needs the session calls this first. The scope is required even
// where only the token is used, so a session without one is stopped before any contact.
std::expected<AuthHeaders, std::string> auth_headers(const platform::AppContext& app) {
  const models::AuthState session = storage::auth::read_auth_state(app);
  if (!session.is_logged_in) return std::unexpected(std::string("Not authenticated"));
  auto scope = storage::auth::session_scope(session);
  if (!scope) return std::unexpected(std::string("Session has no location or business scope"));
  return AuthHeaders{session.access_token.value_or(""), std::move(*scope)};
}

// ---- the request frame ----

std::expected<http::Client, std::string> build_client(const Options& options) {
  return http::make_client(options.json_timeout);
}

// One client serves a whole download, so the request for the link also runs under the download
// timeout and not the JSON one.
std::expected<http::Client, std::string> build_download_client(const Options& options) {
  return http::make_client(options.download_timeout);
}

// An error means that no usable answer arrived. An answer with any status, even 500, is returned
// as a success, and the caller has to judge the status.
std::expected<JsonAnswer, std::string> send_json(std::string_view method, const std::string& url,
                                                 const std::string& token, const Json& body,
                                                 const Options& options) {
  auto client = build_client(options);
  if (!client) return std::unexpected(fmt::format("Failed to build HTTP client: {}", client.error()));
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Authorization", bearer(token)}};
  // Null stands for a request without a body; an empty object is still sent as "{}".
  if (!body.is_null()) request.body = models::dump_compact(body);
  request.max_body = options.max_answer_bytes;
  auto answer = http::fetch(*client, request);
  if (!answer) {
    if (answer.error().stage == http::Stage::send)
      return std::unexpected(fmt::format("Failed to contact server: {}", answer.error().text));
    return std::unexpected(fmt::format("Invalid server response: {}", answer.error().text));
  }
  // The parser expects UTF-8, so the bytes are decoded first, and check_size then measures the
  // same text that is parsed.
  const std::string text = http::decode_text(answer->body, answer->content_type);
  if (auto sized = check_size(text); !sized)
    return std::unexpected(fmt::format("Invalid server response: {}", sized.error()));
  // Parsing without exceptions marks bad JSON as discarded, and it is turned into null. A
  // gateway's HTML page with status 502 thus still reaches the caller with its status, and
  // extract_error falls back to naming that.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  return JsonAnswer{answer->status, std::move(value)};
}

std::string extract_error(const Json& body, uint16_t status) {
  if (auto message = str_field(body, {"message"})) return *message;
  return fmt::format("Server error ({})", http::status_text(status));
}

// A value of another type counts as absent, while an empty string counts as present, so callers
// that need text must test for it themselves.
std::optional<std::string> str_field(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* found = first_present(value, keys);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// ---- readers ----

std::optional<OrderRecord> parse_central_order(const Json& value) {
  // The order id is the one field that cannot be defaulted: without it the entry is dropped and
  // the caller gets none.
  auto order_id = str_field(value, {"order_id"});
  if (!order_id || order_id->empty()) return std::nullopt;
  OrderRecord order;
  order.order_id = std::move(*order_id);
  if (const Json* files = member(value, "files"); files && files->is_array()) {
    uint64_t index = 0;
    // The index grows for malformed elements too, so file_index stays equal to the position in the
    // relay's list.
    for (const Json& element : *files) order.files.push_back(read_relay_file(element, index++));
  }
  order.location_id = str_field(value, {"location_id"}).value_or("");
  order.pay_status = str_field(value, {"pay_status"}).value_or("unpaid");
  const Json* configuration = member(value, "configuration");
  // Copied whole, whatever its shape. The copy recurses with the nesting, which check_size has
  // limited for answers from send_json.
  order.configuration = configuration ? *configuration : Json(nullptr);
  // The local status starts as queued; the relay's entry is not consulted for it.
  order.status = models::order_status::kQueued;
  order.created_at = created_at_from(member(value, "createdAt"));
  order.updated_at = models::now_millis();
  return order;
}

// Unlike parse_central_order this drops nothing: a row without an id gets an empty one, so the
// result has as many rows as the answer's list.
CentralOrder read_central_order(const Json& value) {
  CentralOrder row;
  row.order_id = str_field(value, {"order_id"}).value_or("");
  row.location_id = str_field(value, {"location_id"}).value_or("");
  row.job_status = str_field(value, {"job_status"}).value_or("waiting");
  row.pay_status = str_field(value, {"pay_status"}).value_or("unpaid");
  if (const Json* cost = member(value, "cost"); cost && cost->is_number()) row.cost = cost->get<double>();
  row.name = str_field(value, {"name"});
  row.mobile = str_field(value, {"mobile"});
  row.created_at = str_field(value, {"createdAt"});
  // A second lookup, not a second key in the first: with both keys in one call, a null "createdAt"
  // would hide a usable "created_at".
  if (!row.created_at) row.created_at = str_field(value, {"created_at"});
  return row;
}

// ---- requests ----

std::expected<std::vector<OrderRecord>, std::string> machine_order_sync(const platform::AppContext& app,
                                                                         const std::string& location,
                                                                         const Json& admin_meta,
                                                                         const std::vector<Json>& machine_meta,
                                                                         const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  // Loaded once, so the key and the address come from the same state of the settings.
  const models::ServerSettings saved = storage::settings::load(app);
  const std::string key = machine_key(saved, options);
  const std::string url = endpoint_url(relay_base_url(saved, options), "machine_order_sync");
  Json body = Json::object();
  body["admin_meta"] = admin_meta;
  body["location_id"] = location;
  body["machine_key"] = key;
  // Set before the loop so that having no profiles sends an empty list and not a missing field.
  body["machine_meta"] = Json::array();
  for (const Json& profile : machine_meta) body["machine_meta"].push_back(profile);
  auto answer = send_json("POST", url, auth->token, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(extract_error(answer->body, answer->status));
  std::vector<OrderRecord> orders;
  // A missing or mistyped list gives no orders, not an error; within the list, entries that cannot
  // be read are skipped and the rest kept.
  if (const Json* pending = member(answer->body, "pending_orders"); pending && pending->is_array()) {
    for (const Json& element : *pending)
      if (auto order = parse_central_order(element)) orders.push_back(std::move(*order));
  }
  return orders;
}

std::expected<std::vector<CentralOrder>, std::string> search_orders(const platform::AppContext& app,
                                                                     const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  const models::ServerSettings saved = storage::settings::load(app);
  const std::string url = endpoint_url(central_base_url(saved, options), "order/search");
  Json body = Json::object();
  // The search covers the session's own scope, whichever kind session_scope returned, under the
  // name location_id.
  body["location_id"] = auth->scope;
  if (auto secret = central_secret(saved, options)) body["secret"] = *secret;
  auto answer = send_json("POST", url, auth->token, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(extract_error(answer->body, answer->status));
  std::vector<CentralOrder> rows;
  if (const Json* data = member(answer->body, "data"); data && data->is_array()) {
    for (const Json& element : *data) rows.push_back(read_central_order(element));
  }
  return rows;
}

std::expected<bool, std::string> accept_order(const platform::AppContext& app, const OrderRecord& order,
                                              const Options& options) {
  // The JSON library turns a braced list of pairs that each begin with a string into an object,
  // not into nested arrays.
  const Json body = {{"location_id", order.location_id}, {"order_id", order.order_id}};
  return send_order_step(app, "POST", "order/accept", body, "accept refused ({})", options);
}

// False means the service answered 404 or 409; an error covers the other refusals and a failed
// exchange.
std::expected<bool, std::string> report_job_status(const platform::AppContext& app, const std::string& status,
                                                   const OrderRecord& order, const Options& options) {
  const Json body = {
      {"location_id", order.location_id}, {"new_job_status", status}, {"order_id", order.order_id}};
  return send_order_step(app, "PUT", "order/job_status", body, "status update rejected ({})", options);
}

// Makes a name of ASCII letters, digits, "-", "." and "_", so no slash can lead out of the spool
// directory. The index in front keeps equally named files of one order apart. File 2 named
// "a/ü.pdf" becomes "2_a__.pdf".
std::string safe_file_name(const OrderFile& file) {
  const std::string prefix = fmt::format("{}_", file.file_index);
  std::string name;
  for (size_t at = 0; at < file.name.size();) {
    const auto point = utf8::next_code_point(file.name, at);
    // A character of several bytes is replaced by a single "_", and a byte that does not decode is
    // stepped over alone.
    const size_t length = point ? point->second : 1;
    const char c = file.name[at];
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    name.push_back(keep ? c : '_');
    at += length;
  }
  // A file system takes at most 255 bytes per name: keep the end, where the
  // extension is.
  constexpr size_t kMaxName = 255;
  // The name is plain ASCII by now, so the cut cannot split a character. With the prefix "0_" and
  // 300 characters, the first 47 go and 253 remain, 255 in all.
  if (prefix.size() + name.size() > kMaxName) name = name.substr(name.size() - (kMaxName - prefix.size()));
  return prefix + name;
}

std::expected<fs::path, std::string> download_order_file(const platform::AppContext& app, const OrderRecord& order,
                                                         const OrderFile& file, const fs::path& spool_dir,
                                                         const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  auto client = build_download_client(options);
  if (!client) return std::unexpected(fmt::format("Failed to build HTTP client: {}", client.error()));
  // The key stands in only when there is no file_id at all; with neither, the call ends before
  // anything is sent.
  const std::optional<std::string> file_id = file.file_id ? file.file_id : file.key;
  if (!file_id) return std::unexpected(fmt::format("file {} has no file_id", file.file_index));
  auto url = request_download_url(*client, order, *file_id, auth->token, app, options);
  if (!url) return std::unexpected(url.error());
  const fs::path target = spool_dir / safe_file_name(file);
  return fetch_file(*client, *url, spool_dir, target, options);
}

}  // namespace tolvaske::server
