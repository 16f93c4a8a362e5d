#include "system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolvaske::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

const std::string kFffd = "\xEF\xBF\xBD";

void write_program(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::expected<std::string, std::string> sh(const std::string& script, TimeLimit limit = 20s) {
  return run_cmd("sh", {"-c", script}, limit);
}

// Sets one environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Scripts see exactly `path` while this lives.
struct ScopedScriptPath {
  explicit ScopedScriptPath(const std::string& path) { set_script_path_override(path); }
  ~ScopedScriptPath() { set_script_path_override(std::nullopt); }
};

// ------------------------------------------------------------------ run_cmd

TEST(RunCmd, JoinsAndTrimsOutput) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printf '  hello \\n'", "hello"},
      {"printf done; printf warning >&2", "done\nwarning"},
      {"true", ""},
      {"printf 'only err\\n' >&2", "only err"},
      {"printf 'a  b\\n\\n c\\n'", "a  b\n\n c"},
      // no-break space, ideographic space, em space and NEL are white space
      {"printf '\\302\\240\\343\\200\\200hi\\342\\200\\203\\302\\205'", "hi"},
      // a zero-width space is not
      {"printf '\\342\\200\\213hi'", "\u200Bhi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh(c.script), c.expected) << c.script;
  }
}

TEST(RunCmd, ReplacesInvalidUtf8) {
  struct Case {
    std::string bytes;  // printf octal escapes
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\\377ok\\303", kFffd + "ok" + kFffd},
      {"a\\342\\202", "a" + kFffd},                        // cut-off 3-byte sequence
      {"\\355\\240\\200", kFffd + kFffd + kFffd},           // surrogate
      {"\\300\\257", kFffd + kFffd},                        // overlong
      {"\\364\\220\\200\\200", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\\360\\237\\230x", kFffd + "x"},                    // cut-off 4-byte sequence
      {"\\360\\237\\230\\200", "\U0001F600"},               // valid stays
      {"\\303\\251t\\303\\251", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh(fmt::format("printf '{}'", c.bytes)), c.expected) << c.bytes;
  }
  EXPECT_EQ(sh("printf 'bad \\377' >&2; exit 1"),
            std::unexpected("`sh -c printf 'bad \\377' >&2; exit 1` exited with code 1: bad " + kFffd));
}

TEST(RunCmd, NonZeroExitGivesErrorWithStderrOnly) {
  const std::string script = "echo ignored; echo '  bad input ' >&2; exit 2";
  EXPECT_EQ(sh(script),
            std::unexpected(fmt::format("`sh -c {}` exited with code 2: bad input", script)));
}

TEST(RunCmd, PassesEachArgumentSeparatelyAndJoinsThemPlainInErrors) {
  TempDir dir;
  const auto tool = dir / "tool";
  write_program(tool, "printf '%s:' \"$#\"; printf '[%s]' \"$@\"; [ \"$1\" = fail ] && { echo nope >&2; exit 3; }; exit 0\n");
  EXPECT_EQ(run_cmd(tool.string(), {"a b", "it's", "", "$HOME"}), "4:[a b][it's][][$HOME]");
  EXPECT_EQ(run_cmd(tool.string(), {"fail", "x y"}),
            std::unexpected(fmt::format("`{} fail x y` exited with code 3: nope", tool.string())));
  EXPECT_EQ(run_cmd(tool.string(), {}), "0:[]");
}

TEST(RunCmd, LaunchFailures) {
  EXPECT_EQ(run_cmd("tolvaske-no-such-tool", {"x"}),
            std::unexpected(std::string("Failed to launch `tolvaske-no-such-tool`: No such file or directory")));
  TempDir dir;
  const auto plain = dir / "not-executable";
  write_text(plain, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(run_cmd(plain.string(), {}),
            std::unexpected(fmt::format("Failed to launch `{}`: Permission denied", plain.string())));
}

TEST(RunCmd, RefusesTextsTheSystemWouldCutAtANulByte) {
  using namespace std::string_literals;
  const auto refused = std::unexpected("Failed to launch `printf`: Invalid argument"s);
  EXPECT_EQ(run_cmd("printf", {"%s", "kept\0cut"s}), refused);
  EXPECT_EQ(run_cmd("printf", {"kept\0cut"s}), refused);
  EXPECT_EQ(run_cmd("printf\0x"s, {"x"}), std::unexpected("Failed to launch `printf\0x`: Invalid argument"s));
  EXPECT_EQ(run_shell("printf '%s' 'kept\0cut'"s),
            std::unexpected("Failed to launch `sh`: Invalid argument"s));
}

TEST(RunCmd, StandardInputIsEmpty) {
  EXPECT_EQ(run_cmd("cat", {}, 10s), "");
  EXPECT_EQ(sh("read line && echo got || echo eof", 10s), "eof");
}

TEST(RunCmd, SignalDeathIsAnError) {
  EXPECT_EQ(sh("echo dying >&2; kill -9 $$"),
            std::unexpected(std::string("`sh -c echo dying >&2; kill -9 $$` was terminated by signal 9: dying")));
}

TEST(RunCmd, AnEndThatCannotBeObservedIsNoSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself, so their exit
  // codes are lost.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto out = sh("echo bad >&2; exit 3");
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(out, std::unexpected(std::string(
                     "`sh -c echo bad >&2; exit 3` could not be waited for: No child processes")));
}

TEST(RunCmd, ChattyProgramOnBothStreamsDoesNotDeadlock) {
  // stderr first, then stdout, then stderr again: a runner that reads one
  // stream to its end before the other blocks on a full pipe.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
      "head -c 1000000 /dev/zero | tr '\\0' e >&2";
  auto out = sh(script, 60s);
  ASSERT_TRUE(out.has_value()) << out.error().substr(0, 200);
  EXPECT_EQ(*out, std::string(4000000, 'o') + "\n" + std::string(4000000, 'e'));
}

TEST(RunCmd, ClosesInheritedDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto out = sh(fmt::format("[ -e /proc/$$/fd/{} ] && echo leaked || echo closed", fd));
  ::close(fd);
  EXPECT_EQ(out, "closed");
}

void wait_for_file(const fs::path& path) {
  for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
}

TEST(RunCmd, LeavesDescriptorsOpenedMeanwhileByOtherThreadsAlone) {
  // The child ends its stdout early and keeps running; a descriptor number
  // the runner freed may then go to another thread and must stay that
  // thread's.
  TempDir dir;
  const auto ended = dir / "stdout-ended";
  const auto go_on = dir / "go-on";
  std::vector<int> opened;
  std::thread other([&] {
    wait_for_file(ended);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 32; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    write_text(go_on, "");
  });
  auto out = sh(fmt::format("exec >&-; : > {}; while [ ! -e {} ]; do sleep 0.01; done; echo done >&2",
                            shell_quote(ended.string()), shell_quote(go_on.string())));
  other.join();
  EXPECT_EQ(out, "done");
  for (int fd : opened) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed under its owner";
    ::close(fd);
  }
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  for (int i = 0; i < 200; ++i) {
    std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto close_paren = stat.rfind(')');
    if (stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z"))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCmd, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "child.pid";
  const std::string script = fmt::format("sleep 30 & echo $! > {}; sleep 30", shell_quote(pid_file.string()));
  const auto start = std::chrono::steady_clock::now();
  auto out = run_cmd("sh", {"-c", script}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out, std::unexpected(fmt::format("`sh -c {}` timed out after 300 ms", script)));
  const std::string pid_text = read_text(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_text)));
}

TEST(RunCmd, TimeLimitAlsoCoversAProgramThatClosedItsStreams) {
  auto out = sh("exec >/dev/null 2>&1; sleep 30", 300ms);
  EXPECT_EQ(out, std::unexpected(std::string(
                     "`sh -c exec >/dev/null 2>&1; sleep 30` timed out after 300 ms")));
}

TEST(RunCmd, ProgramWithinItsTimeLimitSucceeds) {
  EXPECT_EQ(sh("sleep 0.05; echo fine", 10s), "fine");
}

// ------------------------------------------------------------------ run_shell

TEST(RunShell, AddsMissingSbinDirectoriesWithoutTouchingTheProcess) {
  ScopedEnv path("PATH", "/usr/bin:/sbin:/bin");
  EXPECT_EQ(run_shell("echo \"$PATH\""), "/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/sbin");
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/sbin:/bin");
}

TEST(RunShell, KeepsTheRestOfTheEnvironment) {
  ScopedEnv probe("TOLVASKE_PROBE_VALUE", "kept as is");
  EXPECT_EQ(run_shell("printf '%s' \"$TOLVASKE_PROBE_VALUE\""), "kept as is");
}

TEST(RunShell, ErrorsNameShAndTheScript) {
  EXPECT_EQ(run_shell("echo oops >&2; exit 4"),
            std::unexpected(std::string("`sh -c echo oops >&2; exit 4` exited with code 4: oops")));
  EXPECT_EQ(run_shell("sleep 5", 100ms),
            std::unexpected(std::string("`sh -c sleep 5` timed out after 100 ms")));
}

TEST(RunShell, OverrideIsTheWholePath) {
  TempDir dir;
  ScopedScriptPath only(dir.path().string());
  EXPECT_EQ(run_shell("echo \"$PATH\""), dir.path().string());
}

// ------------------------------------------------------------------ quoting

TEST(ShellQuote, Table) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("O'Brien.pdf"), "'O'\\''Brien.pdf'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(ShellQuote, WordsReachTheProgramUnchanged) {
  const std::vector<std::string> words = {
      "a b", "O'Brien.pdf", "$HOME", "`id`", "$(id)", "line one\nline two", "\"dq\" and \\",
      "*", "-n", "'", "", "tab\there", "~root", "a;b|c&d>e<f"};
  std::string line = "printf '[%s]'";
  std::string expected;
  for (const auto& w : words) {
    line += " " + shell_quote(w);
    expected += "[" + w + "]";
  }
  EXPECT_EQ(run_shell(line), expected);
}

TEST(ShellQuote, FileWithAwkwardNameSurvivesShC) {
  TempDir dir;
  const auto file = dir / "it's a \"$HOME\" `id` $(id) a\\b\nreport.pdf";
  write_text(file, "payload");
  EXPECT_EQ(run_shell("cat " + shell_quote(file.string())), "payload");
  EXPECT_EQ(run_shell("printf '%s' " + shell_quote(file.string())), file.string());
}

// ------------------------------------------------------------------ readiness

const models::SystemCheck kWslSkipped{"wsl2", "WSL2 Runtime", "skipped", "Not required on this OS"};

models::SystemStatus ready_status(const std::string& cupsfilter) {
  return {"linux",
          os_label(),
          true,
          cupsfilter,
          true,
          std::nullopt,
          true,
          {kWslSkipped,
           {"cups_filters", "CUPS Filters", "ok", "cupsfilter available at " + cupsfilter}}};
}

models::SystemStatus missing_status() {
  return {"linux",
          os_label(),
          false,
          std::nullopt,
          true,
          std::nullopt,
          false,
          {kWslSkipped,
           {"cups_filters", "CUPS Filters", "error", "cupsfilter (cups-filters) is missing"}}};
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
  EXPECT_EQ(json, fmt::format(
                      R"({{"os":"linux","os_label":"{}","cups_filters_installed":true,"cups_filter_path":"{}",)"
                      R"("wsl2_installed":true,"wsl_version":null,"setup_complete":true,"checks":[)"
                      R"({{"key":"wsl2","label":"WSL2 Runtime","status":"skipped","message":"Not required on this OS"}},)"
                      R"({{"key":"cups_filters","label":"CUPS Filters","status":"ok","message":"cupsfilter available at {}"}}]}})",
                      os_label(), expected, expected));
}

// ------------------------------------------------------------------ setup sequence

models::SetupProgress parse_progress(const std::string& payload) {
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

const std::string kInstallScript =
    "if [ \"$(id -u)\" -eq 0 ]; then apt-get update && DEBIAN_FRONTEND=noninteractive apt-get "
    "install -y cups-filters cups; else sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive "
    "apt-get install -y cups-filters cups; fi";

const models::SetupProgress kRow1{"os_detect", "Detecting operating system", "checking", "Scanning host platform", 5, "linux"};
models::SetupProgress row2() {
  return {"os_detect", "Detecting operating system", "ok", "Running on " + os_label(), 10, "linux"};
}
const models::SetupProgress kRow5{"cups_filters", "Checking CUPS filters", "checking", "Looking for the cupsfilter binary", 40, "cups check"};
const models::SetupProgress kRow6b{"cups_filters", "Installing CUPS filters", "installing",
                                   "Installing `cups-filters` \u2014 this can take a few minutes", 45, "cups install"};
const models::SetupProgress kRow7a{"readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"};
const models::SetupProgress kRow7b{"readiness", "System ready", "error", "Setup incomplete", 75, "incomplete"};

enum class AptGet { Fails, InstallsNothing, InstallsCupsfilter };

// A directory of stand-in host tools; scripts see nothing else, so the real
// apt-get can never run from these tests.
struct SetupLab {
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
      case AptGet::InstallsNothing:
        break;
      case AptGet::InstallsCupsfilter:
        apt_body += fmt::format(
            "[ \"$1\" = install ] && {{ printf '#!/bin/sh\\n' > {0}; /bin/chmod 755 {0}; }}\n",
            shell_quote((bin / "cupsfilter").string()));
        break;
    }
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
  SetupLab lab(0, AptGet::Fails);
  lab.add_cupsfilter();
  TestApp app;
  auto result = run_setup_blocking(app.context);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, ready_status(lab.cupsfilter()));
  const std::vector<models::SetupProgress> expected = {
      kRow1, row2(), kRow5,
      {"cups_filters", "Checking CUPS filters", "ok", "cupsfilter ready at " + lab.cupsfilter(), 65, lab.cupsfilter()},
      kRow7a};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "");  // nothing installed
}

TEST(Setup, InstallationFailsAsRoot) {
  SetupLab lab(0, AptGet::Fails);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  const std::string error = fmt::format(
      "`sh -c {}` exited with code 100: E: Unable to locate package cups-filters", kInstallScript);
  EXPECT_EQ(result, std::unexpected(error));
  const std::vector<models::SetupProgress> expected = {
      kRow1, row2(), kRow5, kRow6b,
      {"cups_filters", "Installing CUPS filters", "error", error, 65, "cups error"}};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "apt-get update\napt-get install -y cups-filters cups\n");
}

TEST(Setup, InstallationFailsWhenSudoWantsAPassword) {
  SetupLab lab(1000, AptGet::InstallsCupsfilter);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  const std::string error =
      fmt::format("`sh -c {}` exited with code 1: sudo: a password is required", kInstallScript);
  EXPECT_EQ(result, std::unexpected(error));
  auto events = progress_events(app);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back(),
            (models::SetupProgress{"cups_filters", "Installing CUPS filters", "error", error, 65, "cups error"}));
  EXPECT_EQ(lab.calls(), "sudo apt-get update\n");
}

TEST(Setup, InstalledButStillMissingIsAnIncompleteReport) {
  SetupLab lab(0, AptGet::InstallsNothing);
  TestApp app;
  auto result = run_setup_blocking(app.context);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, missing_status());
  const std::vector<models::SetupProgress> expected = {
      kRow1, row2(), kRow5, kRow6b,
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
      kRow1, row2(), kRow5, kRow6b,
      {"cups_filters", "Installing CUPS filters", "ok", "cups-filters installed at " + lab.cupsfilter(), 65,
       lab.cupsfilter()},
      kRow7a};
  EXPECT_EQ(progress_events(app), expected);
  EXPECT_EQ(lab.calls(), "apt-get update\napt-get install -y cups-filters cups\n");
}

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
  EXPECT_EQ(progress_events(first).size(), 6u);
  EXPECT_EQ(progress_events(second).size(), 6u);
}

TEST(Setup, EmitSendsOneCompactEventAndIgnoresFailingSinks) {
  TestApp app;
  emit(app.context, "cups_filters", "Checking CUPS filters", "checking", "Looking \"here\"", 40, "cups check");
  auto events = app.log->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "setup-progress");
  EXPECT_EQ(events[0].payload,
            R"({"step":"cups_filters","label":"Checking CUPS filters","status":"checking",)"
            R"("message":"Looking \"here\"","percent":40.0,"detail":"cups check"})");

  platform::AppContext throwing = app.context;
  throwing.emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  EXPECT_NO_THROW(emit(throwing, "readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"));
  platform::AppContext silent = app.context;
  silent.emit = nullptr;
  EXPECT_NO_THROW(emit(silent, "readiness", "System ready", "ok", "Print pipeline is ready", 100, "done"));
}

}  // namespace
}  // namespace tolvaske::system
