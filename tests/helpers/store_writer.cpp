// A second copy of the program for the cross-process tests: changes one kind
// of file `count` times and stops with exit code 1 at the first failure.
//   store_writer store <store file> <prefix> <count>
//   store_writer ledger <ledger dir> <day> <prefix> <count>
//   store_writer session <application root> <prefix> <count>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/app_context.h"
#include "storage.h"
#include "storage/auth.h"
#include "storage/settings.h"

namespace {

using namespace tolvaske;
using Change = std::function<std::expected<void, std::string>(const std::string& text)>;

Change change_of(const std::vector<std::string>& args) {
  const std::string& kind = args.at(0);
  if (kind == "store" && args.size() == 4) {
    return [store = storage::JsonStore(args[1])](const std::string& text) mutable {
      models::OrderRecord order;
      order.order_id = text;
      return store.set("order:" + text, order);
    };
  }
  if (kind == "ledger" && args.size() == 5) {
    return [dir = args[1], day = args[2]](const std::string& text) {
      return storage::append_to_dated_array(dir, day, text);
    };
  }
  if (kind == "session" && args.size() == 4) {
    return [app = platform::context_in(args[1])](const std::string& text) -> std::expected<void, std::string> {
      models::AuthState session;
      session.is_logged_in = true;
      session.user_id = text;
      session.access_token = "token-" + text;
      if (auto written = storage::auth::write_auth_state(app, session); !written) return written;
      models::ServerSettings settings = models::ServerSettings::with_defaults();
      settings.machine_key = "key-" + text;
      return storage::settings::save(app, settings);
    };
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Change change = args.empty() ? Change() : change_of(args);
  if (!change) {
    std::fputs("usage: store_writer store|ledger|session <path> [<day>] <prefix> <count>\n", stderr);
    return 2;
  }
  const std::string& prefix = args[args.size() - 2];
  const int count = std::atoi(args.back().c_str());
  for (int i = 0; i < count; ++i) {
    if (auto done = change(fmt::format("{}-{}", prefix, i)); !done) {
      std::fprintf(stderr, "change %d failed: %s\n", i, done.error().c_str());
      return 1;
    }
  }
  return 0;
}
