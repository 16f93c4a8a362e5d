/*
 * Runs a program or a shell script as a child process and gathers its output and the way it ended.
 * Both kinds of run pass through run_to_end, where spawn_and_collect starts the child on two
 * pipes, drain reads them and reap collects the wait status; output_of then turns the result into
 * one text or an error. Reading comes before waiting, since a child blocked on a full pipe would
 * not exit. Scripts get an environment with a PATH built here, while programs get the process's
 * own.
 */
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utf8.h"

extern char** environ;

namespace tolvaske::system {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- text

std::string join_args(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += args[i];
  }
  return joined;
}

std::string errno_text(int err) { return std::strerror(err); }

// The system takes C strings: a NUL byte would silently cut the text short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------- processes

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

// Marks the descriptor as closed, so that a second call cannot close a number that has since been
// reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps pipe ends off 0-2, which the child's own streams take.
int above_std_streams(int fd) {
  // In a process whose stdin is closed, pipe2 can return 0; such an end is duplicated to the
  // lowest free number from 3 up, and the original is closed.
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{above_std_streams(fds[0]), above_std_streams(fds[1])};
  if (p.read_end < 0 || p.write_end < 0) {
    int err = errno;
    close_fd(p.read_end);
    close_fd(p.write_end);
    return std::unexpected(err);
  }
  return p;
}

// The child's streams and signal state for posix_spawnp. File actions run in the order added:
// stdin is opened and the pipes are copied to 1 and 2 before everything from 3 up is closed. Pipe
// ends below 3 would be overwritten by these steps, which is why make_pipe moves them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup(int out_fd, int err_fd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    // A session of its own: the whole group can be killed, and with no
    // controlling terminal nothing (sudo) can prompt on ours.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A child inherits the calling thread's blocked signals, and ignored signals stay ignored
    // across exec; without this reset a tool might not end on SIGPIPE or SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers lead into the strings of texts, which must outlive the result and not change
// meanwhile; exec needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Finished {
  std::string out;
  std::string err;
  std::expected<int, int> wait_status;  // or errno when the end was not seen
  bool timed_out = false;
};

// Clock::time_point::max() stands for "no time limit".
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Gives poll's timeout, where -1 waits without limit. Rounding up turns 0.4 ms left into 1, not 0,
// which would make drain spin until the deadline. The cap of 1 << 30 ms, about 12 days, keeps the
// value within int.
int remaining_ms(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool deadline_passed(Clock::time_point deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }

// Reads both streams together until both end or the deadline passes. The
// caller owns and closes both descriptors.
bool drain(int out_fd, int err_fd, Finished& result, Clock::time_point deadline) {
  // Waiting on one stream alone could hang: the child may be blocked writing to the other, full
  // pipe.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (deadline_passed(deadline)) return false;
    int ready = ::poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) return true;  // cannot happen with valid fds
    // After a time-out or an interrupted poll, the loop goes round to check the deadline again.
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // revents can report a hang-up without being asked; read then gives any bytes left before it
      // returns 0.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;  // poll skips it from now on
      }
    }
  }
  return true;
}

// Waits for the child and gives its wait status (or errno); past the
// deadline its group is killed.
std::expected<int, int> reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  int status = 0;
  while (true) {
    // With a deadline the child is checked every 5 ms, without one waitpid blocks. Once timed_out
    // is set, here or earlier by drain, the wait blocks too, so the killed child is still
    // collected and leaves no zombie.
    const bool bounded = deadline != kNoDeadline && !timed_out;
    pid_t r = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
    if (r == 0) {
      if (deadline_passed(deadline)) {
        ::kill(-pid, SIGKILL);
        timed_out = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
}

std::expected<Finished, std::string> spawn_and_collect(std::string_view program, const std::vector<std::string>& args,
                                                       char** envp, TimeLimit time_limit) {
  const std::string name(program);
  auto launch_error = [&](int err) {
    return std::unexpected(fmt::format("Failed to launch `{}`: {}", name, errno_text(err)));
  };
  if (has_nul(name) || std::ranges::any_of(args, has_nul)) return launch_error(EINVAL);
  auto out_pipe = make_pipe();
  if (!out_pipe) return launch_error(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    close_fd(out_pipe->read_end);
    close_fd(out_pipe->write_end);
    return launch_error(err_pipe.error());
  }

  std::vector<std::string> argv_texts{name};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = c_strings(argv_texts);

  // One deadline covers reading and waiting together: of a 2000 ms limit, 1500 ms spent in drain
  // leave 500 for reap.
  const auto deadline = time_limit ? Clock::now() + *time_limit : kNoDeadline;
  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup(out_pipe->write_end, err_pipe->write_end);
    rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  }
  // While this process held the write ends open, drain would never see the end of either stream.
  close_fd(out_pipe->write_end);
  close_fd(err_pipe->write_end);
  // posix_spawnp returns its error number and does not report it through errno.
  if (rc != 0) {
    close_fd(out_pipe->read_end);
    close_fd(err_pipe->read_end);
    return launch_error(rc);
  }

  Finished result;
  // The child leads its own session, so its pid is also its group's id, and -pid reaches the
  // processes it started in that group.
  if (!drain(out_pipe->read_end, err_pipe->read_end, result, deadline)) {
    ::kill(-pid, SIGKILL);
    result.timed_out = true;
  }
  close_fd(out_pipe->read_end);
  close_fd(err_pipe->read_end);
  result.wait_status = reap(pid, deadline, result.timed_out);
  return result;
}

std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  return fmt::format("{} {}", program, join_args(args));
}

std::expected<RunEnd, std::string> run_to_end(std::string_view program, const std::vector<std::string>& args,
                                              char** envp, TimeLimit time_limit) {
  auto finished = spawn_and_collect(program, args, envp, time_limit);
  if (!finished) return std::unexpected(finished.error());
  // Output read before a time-out is kept. exit_code stays -1 unless the child exited, so an end
  // by signal 9 gives exit_code -1 and signal 9.
  RunEnd end{-1, 0, finished->timed_out, utf8::to_valid(finished->out), utf8::to_valid(finished->err)};
  if (end.timed_out) return end;
  if (!finished->wait_status) {
    return std::unexpected(fmt::format("`{}` could not be waited for: {}", command_text(program, args),
                                       errno_text(finished->wait_status.error())));
  }
  const int status = *finished->wait_status;
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

// The run's output, or the error text for how it failed.
std::expected<std::string, std::string> output_of(std::expected<RunEnd, std::string> end, std::string_view command,
                                                  TimeLimit time_limit) {
  if (!end) return std::unexpected(end.error());
  // A run is marked as timed out only when it had a deadline, so time_limit holds a value here.
  if (end->timed_out) {
    return std::unexpected(fmt::format("`{}` timed out after {} ms", command, time_limit->count()));
  }
  if (end->signal != 0) {
    return std::unexpected(
        fmt::format("`{}` was terminated by signal {}: {}", command, end->signal, utf8::trim(end->err)));
  }
  if (end->exit_code != 0) {
    return std::unexpected(fmt::format("`{}` exited with code {}: {}", command, end->exit_code, utf8::trim(end->err)));
  }
  // Trimming also removes the joining line feed when one stream is empty: "a" and "" give "a".
  return std::string(utf8::trim(end->out + "\n" + end->err));
}

// ---------------------------------------------------------------- script PATH

std::mutex g_path_mutex;
// Read and written only under g_path_mutex, since scripts may start on several threads.
std::optional<std::string> g_path_override;

constexpr std::string_view kSbinDirs[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

// Compares whole components, so /usr/sbin is not found in /usr/sbin2:/bin.
bool has_component(std::string_view path, std::string_view dir) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == dir) return true;
    start = end + 1;
  }
  return false;
}

// Debian keeps cupsfilter in /usr/sbin, which an ordinary user's PATH lacks.
std::string script_path() {
  {
    std::lock_guard lock(g_path_mutex);
    if (g_path_override) return *g_path_override;
  }
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  // Added at the end, so directories already on PATH are searched first: /usr/bin becomes
  // /usr/bin:/usr/local/sbin:/usr/sbin:/sbin.
  for (auto dir : kSbinDirs) {
    if (!has_component(path, dir)) path += fmt::format(":{}", dir);
  }
  return path;
}

// The process environment with PATH replaced; the process's own is untouched.
std::vector<std::string> script_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    // The old entry is left out because, with two PATH entries, which one counts would depend on
    // the program reading them.
    if (std::strncmp(*entry, "PATH=", 5) != 0) env.emplace_back(*entry);
  }
  env.push_back("PATH=" + script_path());
  return env;
}

}  // namespace

// ---------------------------------------------------------------- runner

std::expected<std::string, std::string> run_cmd(std::string_view program, const std::vector<std::string>& args,
                                                TimeLimit time_limit) {
  return output_of(run_to_end(program, args, environ, time_limit), command_text(program, args), time_limit);
}

std::expected<std::string, std::string> run_shell(std::string_view script, TimeLimit time_limit) {
  return output_of(run_shell_to_end(script, time_limit), command_text("sh", {"-c", std::string(script)}), time_limit);
}

std::expected<RunEnd, std::string> run_shell_to_end(std::string_view script, TimeLimit time_limit) {
  auto env_texts = script_environment();
  auto envp = c_strings(env_texts);
  // sh itself is looked up on this process's PATH; the PATH in envp governs what the script finds.
  return run_to_end("sh", {"-c", std::string(script)}, envp.data(), time_limit);
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

void set_script_path_override(std::optional<std::string> path) {
  std::lock_guard lock(g_path_mutex);
  g_path_override = std::move(path);
}

}  // namespace tolvaske::system
