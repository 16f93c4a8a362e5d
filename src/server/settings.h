// Where the services are and who this machine is to them: saved settings,
// the environment and the stored session, read afresh on every call; and
// the bounds every request keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::server {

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

// The trimmed saved setting when not blank; else the variable exactly as set
// (even empty) when it is set and valid UTF-8; else `fallback`.
std::string resolve(std::string_view setting, const std::string& variable, std::string_view fallback,
                    const EnvLookup& env = process_env);
std::string relay_base_url(const platform::AppContext& app, const Options& options = {});
std::string central_base_url(const platform::AppContext& app, const Options& options = {});
std::string machine_key(const platform::AppContext& app, const Options& options = {});
std::optional<std::string> central_secret(const platform::AppContext& app, const Options& options = {});

// The same, from settings already read: a request that needs two settings
// reads the settings file once.
std::string relay_base_url(const models::ServerSettings& saved, const Options& options);
std::string central_base_url(const models::ServerSettings& saved, const Options& options);
std::string machine_key(const models::ServerSettings& saved, const Options& options);
std::optional<std::string> central_secret(const models::ServerSettings& saved, const Options& options);

struct AuthHeaders {
  std::string token;  // sent as "Bearer {}", empty when none is stored
  std::string scope;  // the session scope
};
// "Not authenticated" or "Session has no location or business scope".
std::expected<AuthHeaders, std::string> auth_headers(const platform::AppContext& app);

}  // namespace tolvaske::server
