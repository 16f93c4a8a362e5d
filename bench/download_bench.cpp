// Streams files of two sizes from a loopback server through the service
// link's download and through `curl -o`, each in its own child process, and
// prints wall time and peak resident memory (ru_maxrss of the child).
// Peak memory should stay flat as the file grows.
//
//   download_bench [MiB ...]        default: 50 200
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/app_context.h"
#include "platform/dirs.h"
#include "server/download.h"
#include "storage/auth.h"
#include "storage/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvaske;

constexpr size_t kChunk = 64 * 1024;

// Serves /file/download_token and /blob/<bytes>, generated on the fly.
void start_server(httplib::Server& server, int& port) {
  // The port is captured by reference because it is still unknown here: the bind at the end of
  // this function sets it, so the caller's variable must outlive the server. The file id is itself
  // the wanted size, so id 1048576 is answered with a link to /blob/1048576.
  server.Get("/file/download_token", [&port](const httplib::Request& request, httplib::Response& response) {
    const std::string size = request.get_param_value("file_id");
    response.set_content(fmt::format(R"({{"download_url":"http://127.0.0.1:{}/blob/{}"}})", port, size),
                         "application/json");
  });
  server.Get(R"(/blob/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const size_t total = std::stoull(request.matches[1]);
    // Called again with the remaining length until `total` bytes are out. Each call sends at most
    // one shared 64 KiB block, so a 50 MiB body takes 800 calls and is never held whole.
    response.set_content_provider(total, "application/pdf", [](size_t offset, size_t length, httplib::DataSink& sink) {
      static const std::string block(kChunk, 'p');
      (void)offset;
      return sink.write(block.data(), std::min(length, kChunk));
    });
  });
  // Only binds; main starts listening on its own thread, once the port is known.
  port = server.bind_to_any_port("127.0.0.1");
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Times a child from spawn to exit, start-up included. wait4 returns the usage of this one child,
// so an earlier, larger child cannot raise the figure. A program that cannot be spawned leaves the
// default status of -1, which main counts as a failure.
Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // The raw wait status is 0 only for a normal exit with code 0, so a child killed by a signal
  // counts as failed too.
  return {elapsed.count(), usage.ru_maxrss, status};
}

// The child: a signed-in session and settings in `root`, then one download.
int child_download(const std::string& central_url, const std::string& bytes, const fs::path& root) {
  const platform::AppContext app = platform::context_in(root);
  models::AuthState session;
  session.is_logged_in = true;
  session.location_id = "BENCH";
  session.access_token = "bench-token";
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.central_url = central_url;
  if (!storage::auth::write_auth_state(app, session) || !storage::settings::save(app, settings)) return 2;
  models::OrderRecord order;
  order.order_id = "bench";
  models::OrderFile file;
  file.file_id = bytes;
  file.name = "bench.pdf";
  auto saved = server::download_order_file(app, order, file, root / "spool");
  if (!saved) {
    std::fprintf(stderr, "download failed: %s\n", saved.error().c_str());
    return 1;
  }
  return fs::file_size(*saved) == std::stoull(bytes) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the sizes are parsed, since std::stoull would throw on the flag.
  if (argc == 5 && std::string(argv[1]) == "--child-download") return child_download(argv[2], argv[3], argv[4]);

  std::vector<uint64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::stoull(argv[i]));
  if (sizes_mib.empty()) sizes_mib = {50, 200};

  auto temp = platform::private_temp_dir();
  if (!temp) {
    std::fprintf(stderr, "%s\n", temp.error().c_str());
    return 1;
  }
  const fs::path work = *temp / fmt::format("download-bench-{}", ::getpid());
  fs::create_directories(work);

  httplib::Server server;
  int port = 0;
  start_server(server, port);
  // Listening blocks, so it gets its own thread; the loop below holds back the first child until
  // the server is running.
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  fmt::print("{:>8} | {:>10} {:>12} | {:>10} {:>12} | {:>10}\n", "size", "ours s", "ours maxrss", "curl s",
             "curl maxrss", "time ratio");
  int failures = 0;
  for (const uint64_t mib : sizes_mib) {
    // 50 MiB becomes "52428800", used as the file id by our child and in the blob path by curl.
    const std::string bytes = std::to_string(mib << 20);
    const fs::path root = work / fmt::format("run-{}", mib);
    fs::create_directories(root);
    // The two children run one after the other, so they do not compete for the server. Ours also
    // writes its session and settings within the measured time, while curl goes straight to the
    // blob.
    const Run ours = run_child({self, "--child-download", base, bytes, root.string()});
    // With -f an HTTP error gives a non-zero exit instead of passing for a download.
    const Run curl = run_child({"curl", "-s", "-f", "-o", (root / "curl.out").string(), base + "/blob/" + bytes});
    if (ours.status != 0 || curl.status != 0) ++failures;
    fmt::print("{:>5} MiB | {:>10.3f} {:>8} KiB | {:>10.3f} {:>8} KiB | {:>10.2f}{}\n", mib, ours.seconds,
               ours.max_rss_kib, curl.seconds, curl.max_rss_kib, ours.seconds / curl.seconds,
               ours.status == 0 && curl.status == 0 ? "" : "  (a download failed)");
    // Removed before the next size, so the disk holds the files of one size at a time.
    fs::remove_all(root);
  }

  // Stopping makes the listening call return; without it the join would wait forever.
  server.stop();
  serving.join();
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
