// The operator's session: the login request to the authentication service,
// the stored session and logout. Nothing of a login is ever logged.
#pragma once

#include <expected>
#include <string>

#include "models.h"
#include "platform/app_context.h"
#include "server/settings.h"

namespace tolvaske::commands {

// TOLVASKE_AUTH_URL exactly as set (even empty) when it is valid UTF-8, else
// the built-in default. Trailing "/" are the caller's to remove.
std::string auth_base_url(const server::EnvLookup& env = server::process_env);

// Checks the typed credentials, asks the authentication service, stores the
// signed-in session and starts the agent. Error texts never hold the password.
std::expected<models::AuthState, std::string> login(const platform::AppContext& app, const std::string& id,
                                                    const std::string& password, const server::Options& options = {});

// Stops the agent, then stores the logged-out session.
std::expected<models::AuthState, std::string> logout(const platform::AppContext& app);

models::AuthState login_status(const platform::AppContext& app);

}  // namespace tolvaske::commands
