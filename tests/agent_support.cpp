/*
 * Prepares what the agent's tests run on and watches the agent from outside. One half writes a
 * session, settings, printer profiles and paid orders to the stores and the fake services, builds
 * the PDFs behind the orders and reads page labels back from a PDF. The other half follows an
 * agent by its log, taken from the events of a test context or from a child process whose output a
 * reader thread collects under a mutex. Both kinds of waiting poll through eventually. A child's
 * pid becomes -1 once it is reaped, so that later calls leave it alone.
 */
#include "agent_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/printers.h"
#include "ipp_peer.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "system.h"

extern char** environ;

namespace tolvaske::testing_support {

namespace fs = std::filesystem;
using nlohmann::json;

// The pauses, the deadline and the request bound equal those that fast_driver_options passes to a
// child process, so change both together. The server timeouts and ipp.stall have no driver option.
backend::Options fast_options() {
  backend::Options options;
  options.sync_pause = 150ms;
  options.worker_pause = 100ms;
  options.job_poll = 50ms;
  options.job_deadline = 20s;
  options.server.json_timeout = 5s;
  options.server.download_timeout = 10s;
  options.ipp.request = 3s;
  options.ipp.stall = 10s;
  return options;
}

std::vector<std::string> fast_driver_options() {
  return {"--sync-ms",     "150",   "--worker-ms",      "100", "--poll-ms", "50",
          "--deadline-ms", "20000", "--ipp-request-ms", "3000"};
}

// A failed assertion returns from this function alone: if the session cannot be written, the
// settings stay unsaved and the caller goes on.
void sign_in(const platform::AppContext& app, const FakeServices& services, const std::string& location) {
  models::AuthState session;
  session.is_logged_in = true;
  session.user_id = "operator";
  session.location_id = location;
  session.access_token = "token-1";
  ASSERT_TRUE(storage::auth::write_auth_state(app, session));
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.configured = true;
  settings.relay_url = services.relay_url();
  settings.central_url = services.central_url();
  settings.machine_key = "machine-1";
  ASSERT_TRUE(storage::settings::save(app, settings));
}

// The condition is tested before the clock, so it is tried at least once whatever the bound, and a
// slow condition can overrun the bound by its own running time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<models::AgentLogEntry> log_lines(TestApp& app) {
  std::vector<models::AgentLogEntry> out;
  for (const Event& event : app.log->snapshot()) {
    if (event.name != "agent-log") continue;
    // A payload that is not JSON or lacks one of the keys throws here, whereas
    // ChildProcess::messages skips such lines.
    const json value = json::parse(event.payload);
    out.push_back({value.at("time"), value.at("level"), value.at("message")});
  }
  return out;
}

std::vector<std::string> log_messages(TestApp& app) {
  std::vector<std::string> out;
  for (auto& entry : log_lines(app)) out.push_back(std::move(entry.message));
  return out;
}

// Counts messages, not occurrences: a message that holds the text twice adds one.
size_t count_lines(TestApp& app, std::string_view text) {
  size_t n = 0;
  for (const std::string& message : log_messages(app))
    if (message.find(text) != std::string::npos) ++n;
  return n;
}

// Lines recorded before the call count too, so a text logged earlier returns at once.
bool wait_for_line(TestApp& app, std::string_view text, std::chrono::milliseconds within) {
  return eventually([&] { return count_lines(app, text) > 0; }, within);
}

std::vector<std::string> lines_tagged(TestApp& app, std::string_view tag) {
  std::vector<std::string> out;
  for (std::string& message : log_messages(app))
    if (message.starts_with(tag)) out.push_back(std::move(message));
  return out;
}

// Objects 1 to 3 are the catalog, the page tree and the font; page i is object 4 + 2(i-1) and its
// content the next one. Two pages give pages 4 and 6, contents 5 and 7 and a trailer Size of 8.
std::string labelled_pdf(int pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& body) {
    // Noted before the body is appended, so the offset is the object's first byte and the new size
    // of the list is its number.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 1; i <= pages; ++i) {
    object(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                    5 + 2 * (i - 1)));
    const std::string text = fmt::format("BT /F1 24 Tf 72 700 Td (PAGE-{}) Tj ET", i);
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text));
  }
  const size_t xref = out.size();
  // A cross-reference entry must be exactly 20 bytes, hence the space before each newline. Entry 0
  // heads the free list, which makes one entry more than there are objects.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return out;
}

std::vector<std::string> page_labels(const fs::path& pdf) {
  auto text = system::run_cmd(
      "gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite", "-sOutputFile=-", pdf.string()});
  std::vector<std::string> out;
  // The error comes back as the only label, so a comparison with the expected pages fails and
  // shows the reason.
  if (!text) return {"<gs failed: " + text.error() + ">"};
  static const std::regex label("PAGE-[0-9]+");
  for (auto it = std::sregex_iterator(text->begin(), text->end(), label); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

json relay_order(const std::string& order_id, const std::vector<int>& page_counts, const json& configuration,
                 const std::string& location) {
  json files = json::array();
  for (size_t i = 0; i < page_counts.size(); ++i) {
    // offer_order registers its PDFs under ids of this same form; the two must stay alike.
    files.push_back({{"file_id", fmt::format("{}-f{}", order_id, i)},
                     {"name", fmt::format("doc{}.pdf", i)},
                     {"type", "application/pdf"},
                     {"pageCount", page_counts[i]}});
  }
  return {{"order_id", order_id},
          {"location_id", location},
          {"pay_status", "paid"},
          {"configuration", configuration},
          {"files", files}};
}

void offer_order(FakeServices& services, const std::string& order_id, const std::vector<int>& page_counts,
                 const json& configuration) {
  // The files go in before the order, since a running agent may sync at any moment and would
  // otherwise learn of an order whose files are not there yet.
  for (size_t i = 0; i < page_counts.size(); ++i)
    services.add_file(fmt::format("{}-f{}", order_id, i), labelled_pdf(page_counts[i]));
  services.add_order(relay_order(order_id, page_counts, configuration));
}

void store_printer(const platform::AppContext& app, const std::string& name, const std::string& uri,
                   std::optional<int64_t> priority, uint32_t pages) {
  models::PrinterProfile profile;
  profile.name = name;
  profile.uri = uri;
  profile.config = models::PrinterConfig::defaults();
  profile.config.enabled = true;
  profile.config.priority = priority;
  profile.config.page_count = pages;
  profile.state.printer_state = "idle";
  profile.state.printer_accepting_jobs = true;
  profile.state.printer_state_reasons = "none";
  profile.operational = pages > 0;
  backend::printers::PrinterStore::open(app).put(profile);
}

// ---- printers ----

std::string printer_answer(int state, bool accepting) {
  // printer-state takes the IPP numbers: 3 idle, 4 processing, 5 stopped.
  return ipp_response(0, [&](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", state);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting ? 1 : 0);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "marker-names", nullptr, "black");
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "marker-levels", 80);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", nullptr, "application/pdf");
  });
}

std::string print_job_answer(int job_id) {
  return ipp_response(0, [&](ipp_t* r) {
    if (job_id > 0) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", job_id);
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 3);
  });
}

std::string job_answer(int state, const std::string& name) {
  return ipp_response(0, [&](ipp_t* r) {
    // In IPP, job-state 3 is pending, 5 processing, 7 canceled, 8 aborted and 9 completed.
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
    if (!name.empty()) ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  });
}

// ---- child processes ----

std::vector<std::string> agent_driver(const fs::path& root, const std::vector<std::string>& options) {
  // The root must come first: the driver takes it from argv[1] and looks for options from argv[2]
  // on.
  std::vector<std::string> argv = {TOLVASKE_AGENT_DRIVER, root.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int pipe_fds[2];
  // Both ends close on exec, so another child cannot inherit the write end and delay end of file.
  // The copy made on standard output lacks that flag and stays open in the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  if (spawned != 0) {
    ::close(out_fd_);
    throw std::runtime_error("could not start " + argv[0]);
  }
  // Started last, because an exception thrown above with the thread already running would destroy
  // a joinable thread and end the program.
  reader_ = std::thread([this] { read_all(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The kill closes the child's end of the pipe, which ends the reader; the descriptor is closed
  // after the join because the reader uses it until then.
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
}

void ChildProcess::read_all() {
  // Holds the bytes after the last newline until the rest of the line comes: "ab\nc" stores "ab"
  // and keeps "c". An unfinished last line is dropped at end of file.
  std::string pending;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_fd_, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
    }
  }
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ChildProcess::messages() {
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    // Parsed without exceptions: a line that is not JSON gives a discarded value, which is no
    // object and is passed over.
    const json value = json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("message") && value["message"].is_string()) out.push_back(value["message"]);
  }
  return out;
}

bool ChildProcess::wait_for_line(std::string_view text, std::chrono::milliseconds within) {
  return eventually(
      [&] {
        for (const std::string& message : messages())
          if (message.find(text) != std::string::npos) return true;
        return false;
      },
      within);
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The pid is reaped and may be given to another process, so nothing may signal it again. Once
  // the reader is joined, lines() holds all the complete lines the child printed.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

int ChildProcess::wait_exit(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // WNOHANG returns 0 while the child runs, so the wait goes on until its pid comes back.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, within);
  if (!ended) {
    kill_now();
    return -1;
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // An exit status of 3 gives 3; a child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait_exit(60s);
}

}  // namespace tolvaske::testing_support
