// A second copy of the program for the cross-process tests: changes one kind
// of file `count` times and stops with exit code 1 at the first failure.
//   store_writer store <store file> <prefix> <count>
//   store_writer ledger <ledger dir> <day> <prefix> <count>
//   store_writer session <application root> <prefix> <count>
// or, once, on an order store:
//   store_writer status <store file> <key> <status>   sets the order's status
//   store_writer read <store file>                    prints "<key> <status>" per order
//   store_writer poke <file> <from> <to>              rewrites the first <from> in place
//                                                     with <to> (as long), keeping the
//                                                     modification time
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/app_context.h"
#include "storage/auth.h"
#include "storage/dated_array.h"
#include "storage/json_store.h"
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

// The single-run modes; -1 when `args` names none of them.
int run_once(const std::vector<std::string>& args) {
  if (args.size() == 4 && args[0] == "status") {
    auto stored =
        storage::JsonStore(args[1]).update<models::OrderRecord>(args[2], [&](std::optional<models::OrderRecord> order) {
          models::OrderRecord next = order.value_or(models::OrderRecord{});
          next.status = args[3];
          return std::optional(next);
        });
    if (stored) return 0;
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return 1;
  }
  if (args.size() == 2 && args[0] == "read") {
    for (const auto& [key, order] : storage::JsonStore(args[1]).entries<models::OrderRecord>())
      fmt::print("{} {}\n", key, order.status);
    return 0;
  }
  if (args.size() == 4 && args[0] == "poke" && args[2].size() == args[3].size()) {
    struct stat before {};
    if (::stat(args[1].c_str(), &before) != 0) return 1;
    std::stringstream text;
    text << std::ifstream(args[1], std::ios::binary).rdbuf();
    std::string content = text.str();
    const size_t at = content.find(args[2]);
    if (at == std::string::npos) return 1;
    content.replace(at, args[2].size(), args[3]);
    std::ofstream(args[1], std::ios::binary | std::ios::in | std::ios::out) << content;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, args[1].c_str(), times, 0) == 0 ? 0 : 1;
  }
  return -1;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const int once = run_once(args); once >= 0) return once;
  const Change change = args.empty() ? Change() : change_of(args);
  if (!change) {
    std::fputs(
        "usage: store_writer store|ledger|session <path> [<day>] <prefix> <count>\n"
        "       store_writer status <store> <key> <status> | read <store> | poke <file> <from> <to>\n",
        stderr);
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
