#include "shell/shell.h"

#include <pthread.h>
#include <unistd.h>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "shell/bridge.h"
#include "shell/config.h"
#include "shell/window.h"
#include "storage/auth.h"

namespace tolvaske::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// Ends the process without running static destructors: the agent's detached
// tasks may still be working, and nothing is owed at exit.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void fatal(std::string_view message) {
  fmt::print(stderr, "tolvaske_admin: {}\n", message);
  end_process(101);
}

void set_up_process() {
  // The web view draws without GL compositing (window.cpp). Told so only by
  // its settings, WebKit still sets GL up at start to see what it could use,
  // and asks for the page some 20 ms later; told here, before it starts, it
  // does not. An operator's own value stands.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  gtk_disable_setlocale();  // keep the numeric locale "C"
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl could not be initialised");
}

// The application context is built once, on a thread of its own with an
// 8 MiB stack, before the window exists.
config::Config build_context() {
  struct Job {
    std::expected<config::Config, std::string> result = std::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int failed = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->result = config::build(assets::embedded());
        } catch (const std::exception& e) {
          job->result = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (failed) fatal(fmt::format("cannot create the context thread with an 8 MiB stack: {}", std::strerror(failed)));
  pthread_setname_np(thread, "context-setup");
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the application context failed during its creation: " + job.result.error());
  return *job.result;
}

// Runs right after the window "main" exists and before the page's first
// call is served: a stored signed-in session starts the agent.
void start_up_hook(const platform::AppContext& app) {
  if (storage::auth::read_auth_state(app).is_logged_in) backend::ensure_started(app);
}

}  // namespace

void run() {
  set_up_process();
  platform::AppContext app = platform::desktop_context();
  app.emit = bridge::event_sink();
  backend::register_agent_flags(app);

  config::Config config = build_context();
  if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  if (auto opened = window::open(config, app); !opened) fatal("setting up the application failed: " + opened.error());
  start_up_hook(app);
  gtk_main();
  end_process(0);
}

}  // namespace tolvaske::shell
