/*
 * Reports whether this Linux host can print and installs the CUPS filters when they are missing.
 * Both the report and the setup sequence rest on one probe, a shell lookup of cupsfilter, which
 * the sequence repeats after an installation and again for its closing report. Progress goes out
 * as events through the context's sink, while the result itself is the return value. A
 * process-wide mutex is held for a whole run, and the asynchronous form wraps the blocking one.
 */
#include "host_setup.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "record_json.h"
#include "system.h"
#include "utf8.h"

namespace tolvaske::system {

namespace {

// ---------------------------------------------------------------- readiness

constexpr std::string_view kOsName = "linux";

// Chosen by the compiler's predefined macros, so it names the build target and not the running
// kernel: a 32-bit x86 build on a 64-bit host still says "x86". RISC-V counts only with 64-bit
// registers; other widths end as "unknown".
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// The id "cups_filters" is also the step name of the setup events for the same tool; keep the two
// equal if either changes.
models::SystemCheck cups_check(const std::optional<std::string>& path) {
  if (path) return {"cups_filters", "CUPS Filters", "ok", fmt::format("cupsfilter available at {}", *path)};
  return {"cups_filters", "CUPS Filters", "error", "cupsfilter (cups-filters) is missing"};
}

// ---------------------------------------------------------------- setup

// cupsfilter itself comes from Debian's "cups" package; "cups-filters" brings
// the filters it runs.
constexpr std::string_view kInstallScript =
    "if [ \"$(id -u)\" -eq 0 ]; then apt-get update && DEBIAN_FRONTEND=noninteractive "
    "apt-get install -y cups-filters cups; else sudo apt-get update && sudo "
    "DEBIAN_FRONTEND=noninteractive apt-get install -y cups-filters cups; fi";

std::mutex g_setup_mutex;  // one installation at a time

std::unexpected<std::string> setup_crashed(std::string_view why) {
  return std::unexpected(fmt::format("Setup task crashed: {}", why));
}

}  // namespace

// ---------------------------------------------------------------- readiness

std::string os_label() { return fmt::format("Linux ({}-bit)", build_arch()); }

std::optional<std::string> cupsfilter_path() {
  auto out = run_shell("command -v cupsfilter");
  // Any failure of the shell call counts as "not found"; the reason is dropped.
  if (!out) return std::nullopt;
  // Shell output ends in a line break, which must not become part of the path.
  return std::string(utf8::trim(*out));
}

models::SystemStatus build_status() {
  models::SystemStatus status;
  status.os = std::string(kOsName);
  status.os_label = os_label();
  // Tools run natively here: the WSL check is skipped and counts as met.
  models::SystemCheck wsl_check{"wsl2", "WSL2 Runtime", "skipped", "Not required on this OS"};
  status.wsl2_installed = true;
  // Probed once, so that the flag, the path and the check in one report agree.
  const auto path = cupsfilter_path();
  status.cups_filters_installed = path.has_value();
  status.cups_filter_path = path;
  // The first operand was set to true above, so on this host the result depends on cupsfilter
  // alone.
  status.setup_complete = status.wsl2_installed && status.cups_filters_installed;
  status.checks = {std::move(wsl_check), cups_check(path)};
  return status;
}

// ---------------------------------------------------------------- setup

void emit(const platform::AppContext& app, std::string_view step, std::string_view label, std::string_view status,
          std::string_view message, float percent, std::string_view detail) {
  // A context without a sink is allowed; setup then runs silently.
  if (!app.emit) return;
  // Building the JSON text is inside the try as well, so a failure there cannot stop an
  // installation either.
  try {
    models::SetupProgress progress{std::string(step), std::string(label), std::string(status), std::string(message),
                                   percent,           std::string(detail)};
    app.emit("setup-progress", models::to_compact_text(progress));
  } catch (...) {
    // The page may be gone; the sequence goes on.
  }
}

std::expected<models::SystemStatus, std::string> run_setup_blocking(const platform::AppContext& app) {
  // Held through the installation too. A second run that waited here probes afresh and skips the
  // install if the first one succeeded. The mutex is not recursive, so an event sink must not call
  // this function on the same thread.
  std::lock_guard turn(g_setup_mutex);
  const std::string os(kOsName);

  emit(app, "os_detect", "Detecting operating system", "checking", "Scanning host platform", 5, os);
  emit(app, "os_detect", "Detecting operating system", "ok", fmt::format("Running on {}", os_label()), 10, os);

  emit(app, "cups_filters", "Checking CUPS filters", "checking", "Looking for the cupsfilter binary", 40, "cups check");
  // Both branches meet at 65 percent: 40 then 65 when the tool is present, 40, 45, 65 when it has
  // to be installed.
  if (auto path = cupsfilter_path()) {
    emit(app, "cups_filters", "Checking CUPS filters", "ok", fmt::format("cupsfilter ready at {}", *path), 65, *path);
  } else {
    emit(app, "cups_filters", "Installing CUPS filters", "installing",
         "Installing `cups-filters` \u2014 this can take a few minutes", 45, "cups install");
    if (auto installed = run_shell(kInstallScript); !installed) {
      emit(app, "cups_filters", "Installing CUPS filters", "error", installed.error(), 65, "cups error");
      // An installation error ends the run without a "readiness" event; the "error" event just
      // sent is the last one.
      return std::unexpected(installed.error());
    }
    // Looked up again because the script's success does not tell where the program landed.
    const std::string found = cupsfilter_path().value_or("");
    emit(app, "cups_filters", "Installing CUPS filters", "ok", fmt::format("cups-filters installed at {}", found), 65,
         found);
  }

  auto report = build_status();
  if (report.setup_complete) {
    emit(app, "readiness", "System ready", "ok", "Print pipeline is ready", 100, "done");
  } else {
    emit(app, "readiness", "System ready", "error", "Setup incomplete", 75, "incomplete");
  }
  // An incomplete setup is still returned as a value, not as an error, so callers have to look at
  // setup_complete.
  return report;
}

std::future<std::expected<models::SystemStatus, std::string>> run_setup(platform::AppContext app) {
  using Result = std::expected<models::SystemStatus, std::string>;
  // The task owns its copy of the context, since it may outlive the caller's. Errors that
  // run_setup_blocking returns pass through unchanged; only exceptions get the "crashed" text.
  auto task = [app = std::move(app)]() -> Result {
    try {
      return run_setup_blocking(app);
    } catch (const std::exception& e) {
      return setup_crashed(e.what());
    } catch (...) {
      return setup_crashed("unknown failure");
    }
  };
  try {
    // launch::async forces a thread; the default policy could defer the work until get(). The
    // future's destructor waits for the task, so a caller that drops the future blocks until setup
    // ends.
    return std::async(std::launch::async, std::move(task));
  } catch (const std::exception& e) {
    // Starting a thread can itself throw. The caller then gets a future that is already resolved
    // with the error.
    std::promise<Result> failed;
    failed.set_value(setup_crashed(e.what()));
    return failed.get_future();
  }
}

}  // namespace tolvaske::system
