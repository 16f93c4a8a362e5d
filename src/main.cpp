// Start-up. The desktop window and the agent come later; for now the program
// reports what it finds in the user's data directory.
#include <cstdio>

#include <fmt/format.h>

#include "platform/app_context.h"
#include "storage/auth.h"
#include "storage/settings.h"

int main() {
  using namespace tolvaske;
  platform::AppContext app = platform::desktop_context();
  auto dir = app.app_data_dir();
  if (!dir) {
    fmt::print(stderr, "tolvaske_admin: {}\n", dir.error());
    return 1;
  }
  models::AuthState session = storage::auth::read_auth_state(app);
  models::ServerSettings settings = storage::settings::load(app);
  fmt::print("tolvaske_admin {}\n", TOLVASKE_VERSION);
  fmt::print("data directory: {}\n", dir->string());
  fmt::print("signed in: {}\n", session.is_logged_in ? "yes" : "no");
  fmt::print("server settings saved: {}\n", settings.configured ? "yes" : "no");
  fmt::print("relay: {}\ncentral: {}\n", settings.relay_url, settings.central_url);
  return 0;
}
