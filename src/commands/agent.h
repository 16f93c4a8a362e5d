// The commands that run the agent, read its state and log, edit the server
// settings and prepare the host.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::commands {

// "Login required before starting the agent" without a signed-in session.
std::expected<void, std::string> start_agent(const platform::AppContext& app);
void stop_agent(const platform::AppContext& app);
// Returns the value it stored.
bool set_paused(const platform::AppContext& app, bool paused);
models::AgentUiState get_agent_state(const platform::AppContext& app);
std::vector<models::AgentLogEntry> get_logs();

models::ServerSettings get_server_settings(const platform::AppContext& app);
// Trims both URLs and drops their trailing "/", checks them (both given,
// http(s), at most 2048 characters, no spaces, well-formed with a host), bounds
// the secret and the key to 4096 characters each, marks the settings
// configured, stores them and logs the two URLs. Each refusal names the field.
std::expected<models::ServerSettings, std::string> save_server_settings(const platform::AppContext& app,
                                                                        models::ServerSettings settings);

models::SystemStatus system_status();
// Waits for the setup sequence, which runs on a thread of its own.
std::expected<models::SystemStatus, std::string> run_setup(const platform::AppContext& app);

}  // namespace tolvaske::commands
