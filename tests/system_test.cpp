/*
 * Runs short real programs through run_cmd and run_shell and compares the whole result, either the
 * output or the error text, so the exact wording of the errors is part of what is checked. A
 * success yields stdout, a newline and then stderr, trimmed and with broken UTF-8 replaced; a
 * failure names the command and the reason. The later tests feed shell_quote's words to run_shell
 * to show that a real shell gives them back unchanged. Several tests alter state of the test
 * process itself (PATH, the SIGCHLD disposition, open descriptors), so they rely on running one
 * after another within a process.
 */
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

#include "record_json.h"
#include "script_support.h"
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

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// ------------------------------------------------------------------ run_cmd

TEST(RunCmd, JoinsAndTrimsOutput) {
  struct Case {
    std::string script;
    std::string expected;
  };
  // Backslashes are doubled so that the shell's printf, not the C++ compiler, decodes the escapes.
  // The newline between the streams appears only when both have text: "true" gives an empty string
  // and a lone stderr gets no leading newline.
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
  // One replacement stands for the longest start of a valid sequence, otherwise for a single byte.
  // E2 82 could still have become a character, so it gives one; after ED the byte A0 is not
  // allowed, so ED, A0 and 80 give three.
  const std::vector<Case> cases = {
      {"\\377ok\\303", kFffd + "ok" + kFffd},
      {"a\\342\\202", "a" + kFffd},                             // cut-off 3-byte sequence
      {"\\355\\240\\200", kFffd + kFffd + kFffd},               // surrogate
      {"\\300\\257", kFffd + kFffd},                            // overlong
      {"\\364\\220\\200\\200", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\\360\\237\\230x", kFffd + "x"},                        // cut-off 4-byte sequence
      {"\\360\\237\\230\\200", "\U0001F600"},                   // valid stays
      {"\\303\\251t\\303\\251", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh(fmt::format("printf '{}'", c.bytes)), c.expected) << c.bytes;
  }
  // The command is quoted as it was passed, so its \377 stays four plain characters; only the byte
  // that printf wrote to stderr is replaced.
  EXPECT_EQ(sh("printf 'bad \\377' >&2; exit 1"),
            std::unexpected("`sh -c printf 'bad \\377' >&2; exit 1` exited with code 1: bad " + kFffd));
}

TEST(RunCmd, NonZeroExitGivesErrorWithStderrOnly) {
  const std::string script = "echo ignored; echo '  bad input ' >&2; exit 2";
  EXPECT_EQ(sh(script), std::unexpected(fmt::format("`sh -c {}` exited with code 2: bad input", script)));
}

TEST(RunCmd, PassesEachArgumentSeparatelyAndJoinsThemPlainInErrors) {
  TempDir dir;
  const auto tool = dir / "tool";
  // The count tells no arguments from one empty argument: printf applies its format once even
  // without arguments, so both print [] but the first starts with 0 and the second would start
  // with 1.
  write_program(tool,
                "printf '%s:' \"$#\"; printf '[%s]' \"$@\"; [ \"$1\" = fail ] && { echo nope >&2; exit 3; }; exit 0\n");
  EXPECT_EQ(run_cmd(tool.string(), {"a b", "it's", "", "$HOME"}), "4:[a b][it's][][$HOME]");
  // The joined text is for reading only: "x y" was one argument, yet looks like two here. What the
  // tool wrote to stdout before failing is left out.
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
  // The s suffix matters throughout this test: a plain literal converted to std::string would end
  // at the NUL and the case would test nothing. Launch errors name the program alone, without its
  // arguments.
  const auto refused = std::unexpected("Failed to launch `printf`: Invalid argument"s);
  EXPECT_EQ(run_cmd("printf", {"%s", "kept\0cut"s}), refused);
  EXPECT_EQ(run_cmd("printf", {"kept\0cut"s}), refused);
  EXPECT_EQ(run_cmd("printf\0x"s, {"x"}), std::unexpected("Failed to launch `printf\0x`: Invalid argument"s));
  EXPECT_EQ(run_shell("printf '%s' 'kept\0cut'"s), std::unexpected("Failed to launch `sh`: Invalid argument"s));
}

TEST(RunCmd, StandardInputIsEmpty) {
  // cat ends only at end of input, so a stdin left open would show up as a timeout after 10 s
  // instead of a hang.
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
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // The disposition belongs to the whole process, so the previous one is saved here and put back
  // before the result is checked; left ignored, it would break the waits of later tests.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto out = sh("echo bad >&2; exit 3");
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(out,
            std::unexpected(std::string("`sh -c echo bad >&2; exit 3` could not be waited for: No child processes")));
}

TEST(RunCmd, ChattyProgramOnBothStreamsDoesNotDeadlock) {
  // stderr first, then stdout, then stderr again: a runner that reads one
  // stream to its end before the other blocks on a full pipe.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
      "head -c 1000000 /dev/zero | tr '\\0' e >&2";
  auto out = sh(script, 60s);
  // The message is built only on failure, when error() is valid, and is cut because the error may
  // carry megabytes of stderr.
  ASSERT_TRUE(out.has_value()) << out.error().substr(0, 200);
  // Both stderr bursts, 3000000 and 1000000 bytes, come out as one run of 4000000 after all of
  // stdout, whatever order they were written in.
  EXPECT_EQ(*out, std::string(4000000, 'o') + "\n" + std::string(4000000, 'e'));
}

TEST(RunCmd, ClosesInheritedDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the child's own standard streams and would exist there in any case, proving
  // nothing.
  ASSERT_GE(fd, 3);
  auto out = sh(fmt::format("[ -e /proc/$$/fd/{} ] && echo leaked || echo closed", fd));
  ::close(fd);
  EXPECT_EQ(out, "closed");
}

void wait_for_file(const fs::path& path) {
  // Gives up after about 10 s (2000 waits of 5 ms) without reporting it, so the caller goes on
  // either way.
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
    // Time for the runner to see the end of stdout and release its descriptor; opening sooner
    // could miss the freed number.
    std::this_thread::sleep_for(100ms);
    // open takes the lowest free number, so a run of 32 is likely to include the one just
    // released.
    for (int i = 0; i < 32; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    write_text(go_on, "");
  });
  // With stdout closed, the final echo has to go to stderr. The loop keeps the child alive until
  // the other thread has opened its descriptors.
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
    // The name in parentheses may itself contain a closing one, so the last is used; the state
    // letter is two places on. In "123 (sleep) Z 1" that is index 10, then Z at 12.
    auto close_paren = stat.rfind(')');
    if (stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCmd, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "child.pid";
  // The background sleep is a separate process whose number is written to the file; killing only
  // the shell would leave it running.
  const std::string script = fmt::format("sleep 30 & echo $! > {}; sleep 30", shell_quote(pid_file.string()));
  const auto start = std::chrono::steady_clock::now();
  auto out = run_cmd("sh", {"-c", script}, 300ms);
  // Far below the 30 s of the sleeps, so the call returned because of the limit and not because
  // they ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out, std::unexpected(fmt::format("`sh -c {}` timed out after 300 ms", script)));
  const std::string pid_text = read_text(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_text)));
}

TEST(RunCmd, TimeLimitAlsoCoversAProgramThatClosedItsStreams) {
  // Both output pipes reach their end at once here, so a limit applied only while reading would
  // miss the 30 s that follow.
  auto out = sh("exec >/dev/null 2>&1; sleep 30", 300ms);
  EXPECT_EQ(out, std::unexpected(std::string("`sh -c exec >/dev/null 2>&1; sleep 30` timed out after 300 ms")));
}

TEST(RunCmd, ProgramWithinItsTimeLimitSucceeds) { EXPECT_EQ(sh("sleep 0.05; echo fine", 10s), "fine"); }

// ------------------------------------------------------------------ run_shell

TEST(RunShell, AddsMissingSbinDirectoriesWithoutTouchingTheProcess) {
  ScopedEnv path("PATH", "/usr/bin:/sbin:/bin");
  // /sbin is already present and is not repeated; the two missing directories go at the end, so
  // the caller's search order is kept.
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
  EXPECT_EQ(run_shell("sleep 5", 100ms), std::unexpected(std::string("`sh -c sleep 5` timed out after 100 ms")));
}

TEST(RunShell, OverrideIsTheWholePath) {
  TempDir dir;
  ScopedScriptPath only(dir.path().string());
  // No sbin directories are added to an override. echo is built into the shell, so it works
  // although the directory holds no programs.
  EXPECT_EQ(run_shell("echo \"$PATH\""), dir.path().string());
}

// ------------------------------------------------------------------ quoting

TEST(ShellQuote, Table) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and
  // opens it again.
  EXPECT_EQ(shell_quote("O'Brien.pdf"), "'O'\\''Brien.pdf'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(ShellQuote, WordsReachTheProgramUnchanged) {
  const std::vector<std::string> words = {
      "a b", "O'Brien.pdf", "$HOME", "`id`",      "$(id)", "line one\nline two", "\"dq\" and \\", "*",
      "-n",  "'",           "",      "tab\there", "~root", "a;b|c&d>e<f"};
  // printf repeats its format for each word, and the brackets make an empty word visible as [].
  // The format comes first, so "-n" is printed as data.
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

}  // namespace
}  // namespace tolvaske::system
