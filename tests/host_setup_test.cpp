/*
 * Checks how the host is probed for the cupsfilter program and how setup installs it when it is
 * missing. The readiness tests narrow the search path and compare the whole status record. The
 * setup runs work against SetupLab, a directory of small shell programs standing in for id, sudo
 * and apt-get, which must be in place before setup starts. A run is judged by its returned status
 * or error, by the progress events logged in the TestApp and, where installation matters, by the
 * commands noted in the lab's log.
 */
#include "host_setup.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_json.h"
#include "script_support.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using script_support::ScopedEnv;
using script_support::ScopedScriptPath;
using script_support::sh;
using script_support::write_program;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

// ------------------------------------------------------------------ readiness

const models::SystemCheck kWslSkipped{"wsl2", "WSL2 Runtime", "skipped", "Not required on this OS"};

// Values are positional, in the order of the JSON text checked below: installed flag and path,
// then the WSL flag and version, then setup_complete and the checks. The path appears twice, as a
// field and inside the message, so both must follow the probe.
models::SystemStatus ready_status(const std::string& cupsfilter) {
  return {"linux", os_label(),
          true,    cupsfilter,
          true,    std::nullopt,
          true,    {kWslSkipped, {"cups_filters", "CUPS Filters", "ok", "cupsfilter available at " + cupsfilter}}};
}

models::SystemStatus missing_status() {
  return {"linux", os_label(),
          false,   std::nullopt,
          true,    std::nullopt,
          false,   {kWslSkipped, {"cups_filters", "CUPS Filters", "error", "cupsfilter (cups-filters) is missing"}}};
}

TEST(Readiness, OsLabelNamesTheBuildArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(os_label(), "Linux (x86_64-bit)");
#else
  EXPECT_TRUE(os_label().starts_with("Linux ("));
#endif
}

// Debian installs cupsfilter in /usr/sbin (package cups); an ordinary user's
// PATH lacks it, and the probe must still find it.
TEST(Readiness, FindsTheInstalledCupsfilterOutsideTheUserPath) {
  ASSERT_TRUE(fs::exists("/usr/sbin/cupsfilter")) << "package cups is not installed";
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(cupsfilter_path(), "/usr/sbin/cupsfilter");
  EXPECT_EQ(build_status(), ready_status("/usr/sbin/cupsfilter"));
}

TEST(Readiness, ReportsCupsfilterMissing) {
  TempDir empty;
  // Narrows the lookup to an empty directory, so a cupsfilter installed on the host is not found.
  ScopedScriptPath only(empty.path().string());
  EXPECT_EQ(cupsfilter_path(), std::nullopt);
  EXPECT_EQ(build_status(), missing_status());
}

TEST(Readiness, ReportsWhereverCommandFindsIt) {
  TempDir dir;
  write_program(dir / "cupsfilter", "exit 0\n");
  ScopedScriptPath only(dir.path().string());
  const std::string expected = (dir / "cupsfilter").string();
  EXPECT_EQ(build_status(), ready_status(expected));
  const std::string json = models::to_compact_text(build_status());
  // Compares text rather than records, to hold the key names, their order and null for a missing
  // version. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(
      json,
      fmt::format(
          R"({{"os":"linux","os_label":"{}","cups_filters_installed":true,"cups_filter_path":"{}",)"
          R"("wsl2_installed":true,"wsl_version":null,"setup_complete":true,"checks":[)"
          R"({{"key":"wsl2","label":"WSL2 Runtime","status":"skipped","message":"Not required on this OS"}},)"
          R"({{"key":"cups_filters","label":"CUPS Filters","status":"ok","message":"cupsfilter available at {}"}}]}})",
          os_label(), expected, expected));
}

// ------------------------------------------------------------------ setup sequence

models::SetupProgress parse_progress(const std::string& payload) {
  // at() throws for a missing key and the size check catches an added one, so the six names read
  // here are the whole payload.
  auto j = nlohmann::json::parse(payload);
  EXPECT_EQ(j.size(), 6u) << payload;
  return {j.at("step"), j.at("label"), j.at("status"), j.at("message"), j.at("percent").get<float>(), j.at("detail")};
}

std::vector<models::SetupProgress> progress_events(TestApp& app) {
  std::vector<models::SetupProgress> out;
  for (const auto& e : app.log->snapshot()) {
    EXPECT_EQ(e.name, "setup-progress");
    out.push_back(parse_progress(e.payload));
  }
  return out;
}

// Must equal the script that setup runs character for character, since the failure tests expect it
// inside the error text. The && keeps install from running after a failed update, which the sudo
// test relies on.
const std::string kInstallScript =
    "if [ \"$(id -u)\" -eq 0 ]; then apt-get update && DEBIAN_FRONTEND=noninteractive apt-get "
    "install -y cups-filters cups; else sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive "
    "apt-get install -y cups-filters cups; fi";

const models::SetupProgress kRow1{"os_detect", "Detecting operating system", "checking", "Scanning host platform", 5,
                                  "linux"};
models::SetupProgress row2() {
  return {"os_detect", "Detecting operating system", "ok", "Running on " + os_label(), 10, "linux"};
}
const models::SetupProgress kRow5{
    "cups_filters", "Checking CUPS filters", "checking", "Looking for the cupsfilter binary", 40, "cups check"};
// Sent only when the probe finds no cupsfilter; with one present, progress goes from 40 straight
// to 65.
const models::SetupProgress kRow6b{"cups_filters",
                                   "Installing CUPS filters",
                                   "installing",
                                   "Installing `cups-filters` \u2014 this can take a few minutes",
                                   45,
                                   "cups install"};
const models::SetupProgress kRow7a{"readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"};
// An incomplete setup ends at 75 instead of 100, yet the run still returns a status and not an
// error.
const models::SetupProgress kRow7b{"readiness", "System ready", "error", "Setup incomplete", 75, "incomplete"};

enum class AptGet { Fails, InstallsNothing, InstallsCupsfilter };

// A directory of stand-in host tools; scripts see nothing else, so the real
// apt-get can never run from these tests.
struct SetupLab {
  // Members are initialised in this order, so dir must come before bin and log, which are built
  // from it. path comes last and is therefore destroyed first, while the directory still exists.
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path log = dir / "calls.log";
  std::optional<ScopedScriptPath> path;

  SetupLab(int uid, AptGet apt, const std::string& apt_extra = "") {
    fs::create_directories(bin);
    const std::string log_q = shell_quote(log.string());
    write_program(bin / "id", fmt::format("echo {}\n", uid));
    std::string apt_body = fmt::format("log={}\necho \"apt-get $*\" >> \"$log\"\n{}", log_q, apt_extra);
    switch (apt) {
      case AptGet::Fails:
        apt_body += "[ \"$1\" = install ] && { echo 'E: Unable to locate package cups-filters' >&2; exit 100; }\n";
        break;
      case AptGet::InstallsNothing: break;
      case AptGet::InstallsCupsfilter:
        // The search path holds the lab's programs alone, so chmod is named by its full path. The
        // file written is a script with just the "#!/bin/sh" line, enough to be found.
        apt_body += fmt::format("[ \"$1\" = install ] && {{ printf '#!/bin/sh\\n' > {0}; /bin/chmod 755 {0}; }}\n",
                                shell_quote((bin / "cupsfilter").string()));
        break;
    }
    // For `update` the bracket test above is false and would leave status 1; the final exit 0
    // keeps the && in the install script going.
    write_program(bin / "apt-get", apt_body + "exit 0\n");
    // Like sudo without a terminal: it wants a password and stdin is empty.
    write_program(bin / "sudo", fmt::format("echo \"sudo $*\" >> {}\nif read -r pw; then exec \"$@\"; fi\n"
                                            "echo 'sudo: a password is required' >&2\nexit 1\n",
                                            log_q));
    path.emplace(bin.string());
  }
  void add_cupsfilter() { write_program(bin / "cupsfilter", "exit 0\n"); }
  std::string calls() { return read_text(log); }
  std::string cupsfilter() const { return (bin / "cupsfilter").string(); }
};

TEST(Setup, EverythingPresent) {
  // apt-get is set to fail, so an installation tried by mistake would show as an error.
  SetupLab lab(0, AptGet::Fails);
  lab.add_cupsfilter();
  TestApp app;
  auto result = run_setup_blocking(app.context);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, ready_status(lab.cupsfilter()));
  const std::vector<models::SetupProgress> expected = {
      kRow1,
      row2(),
      kRow5,
      {"cups_filters", "Checking CUPS filters", "ok", "cupsfilter ready at " + lab.cupsfilter(), 65, lab.cupsfilter()},
      kRow7a};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "");  // nothing installed
}

TEST(Setup, InstallationFailsAsRoot) {
  SetupLab lab(0, AptGet::Fails);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  const std::string error =
      fmt::format("`sh -c {}` exited with code 100: E: Unable to locate package cups-filters", kInstallScript);
  EXPECT_EQ(result, std::unexpected(error));
  const std::vector<models::SetupProgress> expected = {
      kRow1, row2(), kRow5, kRow6b, {"cups_filters", "Installing CUPS filters", "error", error, 65, "cups error"}};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "apt-get update\napt-get install -y cups-filters cups\n");
}

TEST(Setup, InstallationFailsWhenSudoWantsAPassword) {
  SetupLab lab(1000, AptGet::InstallsCupsfilter);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  const std::string error = fmt::format("`sh -c {}` exited with code 1: sudo: a password is required", kInstallScript);
  EXPECT_EQ(result, std::unexpected(error));
  auto events = progress_events(app);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back(),
            (models::SetupProgress{"cups_filters", "Installing CUPS filters", "error", error, 65, "cups error"}));
  EXPECT_EQ(lab.calls(), "sudo apt-get update\n");
}

TEST(Setup, InstalledButStillMissingIsAnIncompleteReport) {
  // apt-get reports success but leaves no cupsfilter, so the path after "installed at" is empty
  // and the result is a status with setup_complete false.
  SetupLab lab(0, AptGet::InstallsNothing);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, missing_status());
  const std::vector<models::SetupProgress> expected = {
      kRow1,
      row2(),
      kRow5,
      kRow6b,
      {"cups_filters", "Installing CUPS filters", "ok", "cups-filters installed at ", 65, ""},
      kRow7b};
  EXPECT_EQ(progress_events(app), expected);
}

TEST(Setup, InstallationSucceeds) {
  SetupLab lab(0, AptGet::InstallsCupsfilter);
  TestApp app;
  auto result = run_setup(app.context).get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, ready_status(lab.cupsfilter()));
  const std::vector<models::SetupProgress> expected = {
      kRow1,
      row2(),
      kRow5,
      kRow6b,
      {"cups_filters", "Installing CUPS filters", "ok", "cups-filters installed at " + lab.cupsfilter(), 65,
       lab.cupsfilter()},
      kRow7a};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "apt-get update\napt-get install -y cups-filters cups\n");
}

// Each run makes two apt-get calls, and each call creates a marker file, holds it for 0.2 seconds
// and removes it; a call that finds the marker already there logs "overlap". InstallsNothing
// matters: had the first run installed cupsfilter, the second would find it and install nothing.
TEST(Setup, ConcurrentRunsTakeTurns) {
  // The stand-in notes any installation step that starts while another runs.
  SetupLab lab(0, AptGet::InstallsNothing,
               "busy=\"$log.busy\"\n[ -e \"$busy\" ] && echo overlap >> \"$log\"\n: > \"$busy\"\n"
               "/bin/sleep 0.2\n/bin/rm -f \"$busy\"\n");
  TestApp first, second;
  auto a = run_setup(first.context);
  auto b = run_setup(second.context);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  EXPECT_EQ(*ra, missing_status());
  EXPECT_EQ(*rb, missing_status());
  const std::string one_run = "apt-get update\napt-get install -y cups-filters cups\n";
  EXPECT_EQ(lab.calls(), one_run + one_run);  // no "overlap" line
  // Rows 1, 2, 5 and 6b, the install result and row 7b; each context gets the events of its own
  // run.
  EXPECT_EQ(progress_events(first).size(), 6u);
  EXPECT_EQ(progress_events(second).size(), 6u);
}

TEST(Setup, EmitSendsOneCompactEventAndIgnoresFailingSinks) {
  TestApp app;
  emit(app.context, "cups_filters", "Checking CUPS filters", "checking", "Looking \"here\"", 40, "cups check");
  auto events = app.log->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "setup-progress");
  // percent is a float, so 40 is written as 40.0.
  EXPECT_EQ(events[0].payload, R"({"step":"cups_filters","label":"Checking CUPS filters","status":"checking",)"
                               R"("message":"Looking \"here\"","percent":40.0,"detail":"cups check"})");

  // An exception from the sink must not leave emit(), and an empty sink must be tolerated as well,
  // although calling an empty std::function throws.
  platform::AppContext throwing = app.context;
  throwing.emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  EXPECT_NO_THROW(emit(throwing, "readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"));
  platform::AppContext silent = app.context;
  silent.emit = nullptr;
  EXPECT_NO_THROW(emit(silent, "readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"));
}

}  // namespace
}  // namespace tolvaske::system
