// The link to the relay service (machine sync) and the central service
// (order search, acceptance, job-status reports, file downloads).
// Nothing is kept between calls: the stored session and the saved settings
// are read afresh, every request gets its own client, nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::server {

using models::Json;

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// Bounds and the environment of the requests. The defaults are the real
// ones; tests shorten the time-outs and swap the environment.
struct Options {
  std::chrono::milliseconds json_timeout{30'000};
  std::chrono::milliseconds download_timeout{120'000};
  uint64_t max_download_bytes = uint64_t{2} << 30;  // 2 GiB
  uint64_t max_answer_bytes = uint64_t{64} << 20;   // a JSON answer held in memory
  EnvLookup env = process_env;
};

// ---- settings and credentials ----

// The trimmed saved setting when not blank; else the variable exactly as set
// (even empty) when it is set and valid UTF-8; else `fallback`.
std::string resolve(std::string_view setting, const std::string& variable, std::string_view fallback,
                    const EnvLookup& env = process_env);
std::string relay_base_url(const platform::AppContext& app, const Options& options = {});
std::string central_base_url(const platform::AppContext& app, const Options& options = {});
std::string machine_key(const platform::AppContext& app, const Options& options = {});
std::optional<std::string> central_secret(const platform::AppContext& app, const Options& options = {});

// `base` without its trailing "/" characters, then "/" and `path`.
std::string endpoint_url(std::string_view base, std::string_view path);

struct AuthHeaders {
  std::string token;  // sent as "Bearer {}", empty when none is stored
  std::string scope;  // the session scope
};
// "Not authenticated" or "Session has no location or business scope".
std::expected<AuthHeaders, std::string> auth_headers(const platform::AppContext& app);

// ---- the request frame ----

std::expected<http::Client, std::string> build_client(const Options& options = {});
std::expected<http::Client, std::string> build_download_client(const Options& options = {});

struct JsonAnswer {
  uint16_t status = 0;
  Json body;  // null when the answer is not JSON
};

// One JSON request with a bearer token; `body` null sends none. Every status
// is returned; the caller judges it.
std::expected<JsonAnswer, std::string> send_json(std::string_view method, const std::string& url,
                                                 const std::string& token, const Json& body,
                                                 const Options& options = {});

// The answer's "message" text, else "Server error (<code> <reason>)".
std::string extract_error(const Json& body, uint16_t status);

// The first key present decides: its text, or none when it holds no text.
std::optional<std::string> str_field(const Json& value, std::initializer_list<std::string_view> keys);

// ---- readers of the services' JSON ----

// One element of the relay's "pending_orders"; none without a usable order id.
std::optional<models::OrderRecord> parse_central_order(const Json& value);
// One element of the central search's "data"; every value gives a row.
models::CentralOrder read_central_order(const Json& value);

// ---- the requests ----

std::expected<std::vector<models::OrderRecord>, std::string> machine_order_sync(
    const platform::AppContext& app, const std::string& location, const Json& admin_meta,
    const std::vector<Json>& machine_meta, const Options& options = {});

std::expected<std::vector<models::CentralOrder>, std::string> search_orders(
    const platform::AppContext& app, const Options& options = {});

// true: accepted; false: refused (404, 409); else an error text.
std::expected<bool, std::string> accept_order(const platform::AppContext& app,
                                              const models::OrderRecord& order,
                                              const Options& options = {});

// true: recorded; false: the order is closed centrally (404, 409); else an error text.
std::expected<bool, std::string> report_job_status(const platform::AppContext& app,
                                                   const std::string& status,
                                                   const models::OrderRecord& order,
                                                   const Options& options = {});

// "{file_index}_{name}" with every character but ASCII letters, digits, "-",
// "." and "_" replaced by one "_": always one path component, never "." or "..".
std::string safe_file_name(const models::OrderFile& file);

// Fetches a download token for the file, then streams the file into
// `spool_dir` under its safe name. Returns the saved path.
std::expected<std::filesystem::path, std::string> download_order_file(
    const platform::AppContext& app, const models::OrderRecord& order, const models::OrderFile& file,
    const std::filesystem::path& spool_dir, const Options& options = {});

}  // namespace tolvaske::server
