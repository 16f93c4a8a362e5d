// Helpers for the agent's tests: a signed-in session pointed at the fake
// services, the agent's log lines as a test context recorded them, waiting
// for the agent's tasks, test PDFs with labelled pages, printer profiles and
// agent processes of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/options.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "fake_services.h"
#include "models.h"
#include "test_support.h"

namespace tolvaske::testing_support {

using namespace std::chrono_literals;

// Short pauses and bounds, so a test sees many rounds in a few seconds.
backend::Options fast_options();

// Stores a signed-in session with the scope `location` and the settings
// that point the agent at the fake services.
void sign_in(const platform::AppContext& app, const FakeServices& services, const std::string& location = "L1");

// Polls `condition` until it holds or `within` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 20s);

// The "agent-log" events the test context recorded, in the order emitted.
std::vector<models::AgentLogEntry> log_lines(TestApp& app);
std::vector<std::string> log_messages(TestApp& app);
// How many recorded messages contain `text`.
size_t count_lines(TestApp& app, std::string_view text);
bool wait_for_line(TestApp& app, std::string_view text, std::chrono::milliseconds within = 20s);
// The recorded messages that begin with `tag`, in order.
std::vector<std::string> lines_tagged(TestApp& app, std::string_view tag);

// A test with a session signed in at the fake services, the agent's fast
// options and its order and printer stores.
struct SignedInAgentTest : ::testing::Test {
  TestApp app;
  FakeServices services;
  backend::Options options = fast_options();
  backend::orders::OrderStore store = backend::orders::OrderStore::open(app.context);
  backend::printers::PrinterStore registry = backend::printers::PrinterStore::open(app.context);

  void SetUp() override { sign_in(app.context, services); }
};

// A PDF of `pages` letter pages whose content reads "PAGE-1", "PAGE-2", ...
std::string labelled_pdf(int pages);
// The page labels of a PDF file in page order, as ghostscript reads them.
std::vector<std::string> page_labels(const std::filesystem::path& pdf);

// An order as the relay sends it: paid, with one file per entry of
// `page_counts` (file ids "<id>-f0", "<id>-f1", ...), and the configuration.
nlohmann::json relay_order(const std::string& order_id, const std::vector<int>& page_counts,
                           const nlohmann::json& configuration = nullptr, const std::string& location = "L1");
// Adds the order to the fake relay and a labelled PDF for each of its files.
void offer_order(FakeServices& services, const std::string& order_id, const std::vector<int>& page_counts,
                 const nlohmann::json& configuration = nullptr);

// Stores a printer profile that select_printer takes: enabled, idle,
// accepting, with `pages` left.
void store_printer(const platform::AppContext& app, const std::string& name, const std::string& uri,
                   std::optional<int64_t> priority = std::nullopt, uint32_t pages = 1000);

// IPP answers of a printer for the peer of tests/ipp_peer.h.
// Get-Printer-Attributes: the state, accepting or not, one marker at 80.
std::string printer_answer(int state = 3, bool accepting = true);
// Print-Job: a job id (none when 0).
std::string print_job_answer(int job_id);
// Get-Job-Attributes: the state and, unless empty, the name.
std::string job_answer(int state, const std::string& name = "");

// A program in a process of its own, its standard output read line by line.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();  // kills it if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The lines printed so far.
  std::vector<std::string> lines();
  // The agent log messages printed so far (agent_driver prints each as the
  // JSON of its "agent-log" event).
  std::vector<std::string> messages();
  bool wait_for_line(std::string_view text, std::chrono::milliseconds within = 20s);  // in messages()
  void kill_now();                                                                    // SIGKILL
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop();
  // Waits for the process to end by itself; its exit status or -1.
  int wait_exit(std::chrono::milliseconds within = 20s);

 private:
  void read_all();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;  // drains its output, so it never blocks on a full pipe
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The command line of tests/agent_driver running the agent on the data of `root`.
std::vector<std::string> agent_driver(const std::filesystem::path& root, const std::vector<std::string>& options);
// The command line options of agent_driver matching fast_options().
std::vector<std::string> fast_driver_options();

}  // namespace tolvaske::testing_support
