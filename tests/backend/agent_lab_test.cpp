// The whole order road inside the printer lab: the agent, with a signed-in
// session, against the fake relay and central services and real
// ippeveprinter printers (run there by ctest as printer_lab).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cups/ipp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/agent.h"
#include "backend/downloader.h"
#include "backend/flags.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "backend/summary.h"
#include "backend/tasks.h"
#include "clock.h"
#include "ipp/ipp.h"
#include "lab_support.h"
#include "server/answer_readers.h"
#include "storage/json_store.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using models::OrderRecord;
using nlohmann::json;

// The job ids of an order, as numbers.
std::vector<int32_t> jobs_of(const OrderRecord& order) {
  std::vector<int32_t> out;
  // The references are decimal job ids; one that is not a number makes stoi throw.
  for (const std::string& ref : order.job_refs) out.push_back(std::stoi(ref));
  return out;
}

// Every job a lab printer ran for an order ("<order>-<file>" names), by job id.
std::map<int32_t, std::string> printed_for(const std::string& printer, const std::string& order_id) {
  std::map<int32_t, std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(lab("JOBS")) / printer)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("job-") || !file.ends_with(".env")) continue;
    // stoi stops at the first character that is no digit, so "job-12.env" gives 12.
    const int32_t job = std::stoi(file.substr(4));
    const std::string name = value(seen_by(printer, job), "IPP_JOB_NAME");
    // The dash keeps an order from claiming the jobs of one whose id merely begins alike: "ONE"
    // does not match "ONES-0".
    if (name.starts_with(order_id + "-")) out[job] = name;
  }
  return out;
}

fs::path kept_document(const std::string& printer, int32_t job) {
  // Builds the path without looking whether the printer kept a document there.
  return fs::path(lab("JOBS")) / printer / fmt::format("job-{}.pdf", job);
}

// Lets a job of the hold printer finish.
void release_hold(int32_t job) { std::ofstream(fs::path(lab("HOLD_RELEASE")) / fmt::format("job-{}", job)).put('\n'); }

// True once the hold printer's command runs for the job.
bool held(int32_t job) { return fs::exists(fs::path(lab("JOBS")) / "hold" / fmt::format("job-{}.env", job)); }

// Set-up signs in but leaves the agent stopped, so that a test can store printers, script answers,
// offer orders and change options before it calls start().
struct LabAgent : SignedInAgentTest {
  void SetUp() override {
    REQUIRE_LAB();
    SignedInAgentTest::SetUp();
  }
  void TearDown() override {
    stop_agent(app);
    // Nothing of this test may hold the hold printer for the next one.
    for (const auto& entry : fs::directory_iterator(fs::path(lab("JOBS")) / "hold")) {
      const std::string file = entry.path().filename().string();
      // Finished jobs are released along with waiting ones, since their .env files stay in the
      // directory and look the same.
      if (file.starts_with("job-") && file.ends_with(".env")) release_hold(std::stoi(file.substr(4)));
    }
  }
  // The options are handed over here, so a test has to change them before this call.
  void start() { backend::ensure_started(app.context, options); }
  std::optional<OrderRecord> order(const std::string& id) { return store.get(id); }
  std::string status(const std::string& id) {
    auto o = order(id);
    // An order not synced yet reads as "", which equals no wanted status, so callers can poll
    // before it exists.
    return o ? o->status : "";
  }
  // The order reached `wanted` and the worker is done with it: reported,
  // freed from its printer, its spool directory gone.
  bool reaches(const std::string& id, const std::string& wanted, std::chrono::milliseconds within = 60s) {
    // Reads the stores afresh at each poll. An order that ended in another status is not noticed
    // early: the wait then lasts the whole bound.
    return eventually(
        [&] {
          if (status(id) != wanted || fs::exists(backend::downloader::spool_dir(app.context, id))) return false;
          for (const auto& printer : registry.all())
            if (std::find(printer.active_orders.begin(), printer.active_orders.end(), id) !=
                printer.active_orders.end())
              return false;
          return true;
        },
        within);
  }
  // value() throws when the store has no such printer, which fails the test at this point.
  models::PrinterProfile profile(const std::string& name) { return registry.get(name).value(); }
};

// ---- the road of paid orders ----

TEST_F(LabAgent, PaidOrdersReachThePrinterAsOrdered) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  offer_order(services, "ONE", {3});
  // doc0.pdf has no entry of its own and gets the basic settings alone. The entries find their
  // files by fileName: doc1.pdf prints pages 1 and 3 backwards, doc2.pdf all its pages backwards.
  const json many = {
      {"basic_config", {{"copies", 2}, {"color", true}, {"double_sided", true}, {"orientation", "landscape"}}},
      {"advance_config",
       {{"t1", {{"fileName", "doc1.pdf"}, {"pageMode", "custom"}, {"pageRange", "1,3"}, {"reverseOrder", true}}},
        {"t2", {{"fileName", "doc2.pdf"}, {"reverseOrder", true}}}}}};
  offer_order(services, "MANY", {2, 3, 4}, many);
  // Both orders are on offer before the agent starts, because the log is expected to name them
  // together in one sync line.
  start();
  ASSERT_TRUE(reaches("ONE", "completed"));
  ASSERT_TRUE(reaches("MANY", "completed"));

  // At the printer: the pages asked for, in the order asked for, with the options.
  const auto one = jobs_of(*order("ONE"));
  // An assertion that stops the test, since one[0] is read next.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(page_labels(kept_document("keep", one[0])), (std::vector<std::string>{"PAGE-1", "PAGE-2", "PAGE-3"}));
  // This order came with a null configuration, so these are the values used when nothing is asked
  // for: one copy, monochrome and no sides attribute at all.
  const Seen plain = seen_by("keep", one[0]);
  EXPECT_EQ(value(plain, "IPP_JOB_NAME"), "ONE-0");
  EXPECT_EQ(value(plain, "IPP_COPIES"), "1");
  EXPECT_EQ(value(plain, "IPP_PRINT_COLOR_MODE"), "monochrome");
  EXPECT_EQ(value(plain, "IPP_SIDES"), "<absent>");
  EXPECT_EQ(value(plain, "IPP_JOB_ORIGINATING_USER_NAME"), "tolvaske");

  const auto jobs = jobs_of(*order("MANY"));
  ASSERT_EQ(jobs.size(), 3u);
  // doc0 has 2 pages in their own order. doc1 has 3, of which "1,3" reversed leaves 3 and 1. doc2
  // has 4, reversed to 4, 3, 2, 1.
  const std::vector<std::vector<std::string>> pages = {
      {"PAGE-1", "PAGE-2"}, {"PAGE-3", "PAGE-1"}, {"PAGE-4", "PAGE-3", "PAGE-2", "PAGE-1"}};
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(page_labels(kept_document("keep", jobs[i])), pages[i]);
    const Seen seen = seen_by("keep", jobs[i]);
    EXPECT_EQ(value(seen, "IPP_JOB_NAME"), fmt::format("MANY-{}", i));
    EXPECT_EQ(value(seen, "IPP_COPIES"), "2");
    EXPECT_EQ(value(seen, "IPP_SIDES"), "two-sided-long-edge");
    EXPECT_EQ(value(seen, "IPP_PRINT_COLOR_MODE"), "color");
    EXPECT_EQ(value(seen, "IPP_ORIENTATION_REQUESTED"), "landscape");
  }
  // Counted from the printer's own records, so a job that was run but not noted in the order would
  // show up here.
  EXPECT_EQ(printed_for("keep", "MANY").size(), 3u);

  // At the central service: accepted once, every status in order.
  for (const char* id : {"ONE", "MANY"}) {
    EXPECT_EQ(services.reports(id), (std::vector<std::string>{"queue", "printing", "completed"})) << id;
    EXPECT_EQ(services.state()[id]["accepted"], 1) << id;
  }
  // In the stores, and on disk.
  const OrderRecord done = *order("MANY");
  EXPECT_EQ(done.reported_status, "completed");
  EXPECT_FALSE(done.needs_report);
  EXPECT_EQ(done.last_printer, "lab-keep");
  for (const auto& file : done.files) EXPECT_TRUE(file.done);
  const auto printer = profile("lab-keep");
  // Copies are charged, and two-sided printing does not halve the count. ONE costs 3; MANY costs 2
  // x 2, 2 chosen pages x 2 and 4 x 2, so 16. That leaves 500 - 3 - 16 = 481.
  EXPECT_EQ(printer.config.page_count, 500u - 3 - (2 * 2 + 2 * 2 + 4 * 2));
  // Counts orders and not files: four files were printed for these two orders.
  EXPECT_EQ(printer.successful_jobs, 2u);
  EXPECT_TRUE(printer.active_orders.empty());
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "ONE")));
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "MANY")));
  // In the log.
  EXPECT_GE(count_lines(app, "[SYNC] 2 new/resumed order(s): ONE, MANY"), 1u);
  // Gathers the lines about MANY except the sync's, whose number depends on timing, so that the
  // rest can be compared whole and in order.
  std::vector<std::string> road;
  for (const std::string& line : log_messages(app))
    if (line.find("MANY") != std::string::npos && !line.starts_with("[SYNC]")) road.push_back(line);
  // The two lines expected for each file: sent under its job id, then verified with the pages
  // charged, copies included.
  const auto sent = [&](int file, int pages_charged) {
    return std::vector<std::string>{
        fmt::format("[PRINT_PROCESSOR] MANY file {} sent (Job {} submitted (2 copies, sent as-is)) — waiting for "
                    "completion…",
                    file, jobs[file]),
        fmt::format("[PRINT_PROCESSOR] MANY file {} printed & verified ({} pages)", file, pages_charged)};
  };
  // The printer is chosen and the work announced before the central service is asked to accept the
  // order.
  std::vector<std::string> expected = {"[PRINT_PROCESSOR] starting MANY on \"lab-keep\" (3 file(s))",
                                       "[ACCEPT] MANY ACCEPTED by central"};
  // Pages charged for each file, 2 copies included: 2 x 2, 2 x 2 and 4 x 2. A file is verified
  // before the next one is sent, so the pairs of lines do not mix.
  for (auto [file, charged] : {std::pair{0, 4}, {1, 4}, {2, 8}})
    for (std::string& line : sent(file, charged)) expected.push_back(std::move(line));
  expected.push_back("[PRINT_PROCESSOR] MANY COMPLETED");
  EXPECT_EQ(road, expected);
}

TEST_F(LabAgent, RefusalsFailAndOutagesAreRetried) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  // The first two syncs fail, so the order arrives with the third. The 409 scripted below is a
  // final refusal, unlike the 503 answers used further down.
  services.script(Service::relay, "POST", "/machine_order_sync", {503, "{}"}, 2);
  services.script(Service::central, "POST", "/order/accept", {409, R"({"message":"taken"})"});
  offer_order(services, "REFUSED", {1});
  start();
  ASSERT_TRUE(reaches("REFUSED", "failed"));
  EXPECT_EQ(order("REFUSED")->fail_reason, "accept refused by central");
  EXPECT_EQ(services.reports("REFUSED"), (std::vector<std::string>{"queue", "failed"}));
  // The refusal came before anything was sent, so the printer has no job of this order.
  EXPECT_TRUE(printed_for("keep", "REFUSED").empty());
  // One line for each scripted 503 and none after them: the failed syncs are simply tried again in
  // later rounds.
  EXPECT_EQ(count_lines(app, "[SYNC] failed: Server error (503 Service Unavailable)"), 2u);

  // The central service is down for three attempts: the order waits, queued.
  services.script(Service::central, "POST", "/order/accept", {503, "{}"}, 3);
  offer_order(services, "LATER", {1});
  ASSERT_TRUE(reaches("LATER", "completed"));
  EXPECT_EQ(count_lines(app, "[ACCEPT] LATER network error: accept refused (503) (will retry)"), 3u);
  // The same reports as for an order accepted at once: the three failed attempts add none and do
  // not fail the order.
  EXPECT_EQ(services.reports("LATER"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(printed_for("keep", "LATER").size(), 1u);
}

// ---- failures at the printer ----

TEST_F(LabAgent, APrinterThatAbortsFailsTheOrder) {
  store_printer(app.context, "lab-fail", lab("FAIL_URI"), 1, 500);
  // Two files, so that the test can tell whether the agent goes on after the first is aborted.
  offer_order(services, "ABORT", {1, 1});
  start();
  ASSERT_TRUE(reaches("ABORT", "failed"));
  const OrderRecord failed = *order("ABORT");
  ASSERT_EQ(failed.job_refs.size(), 1u) << "the second file is not sent";
  EXPECT_EQ(failed.fail_reason, fmt::format("stuck_or_unverified_in_printing (job {})", failed.job_refs[0]));
  EXPECT_EQ(services.reports("ABORT"), (std::vector<std::string>{"queue", "printing", "failed"}));
  // A job that failed is not charged: the count stays at its starting value.
  EXPECT_EQ(profile("lab-fail").config.page_count, 500u);
  // Cancelling runs beside the worker and may outlast the order's failure. Without this wait the
  // check for no "cancelled" line could pass merely because it came too early.
  ASSERT_TRUE(eventually([&] { return backend::work_beside_left(app.context); }));
  EXPECT_EQ(count_lines(app, "cancelled"), 0u) << "an aborted job is not cancelled again";
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "ABORT")));
}

TEST_F(LabAgent, AJobPastItsDeadlineIsCancelledAtThePrinter) {
  store_printer(app.context, "lab-hold", lab("HOLD_URI"), 1, 500);
  // Shorter than the 20 s of the fast options, so the held job passes its deadline soon. The job
  // is not released before the order has failed.
  options.job_deadline = 1500ms;
  offer_order(services, "LATE", {1});
  start();
  ASSERT_TRUE(reaches("LATE", "failed"));
  const auto jobs = jobs_of(*order("LATE"));
  ASSERT_EQ(jobs.size(), 1u);
  // Cancelled beside the worker's rounds.
  EXPECT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] cancelled 1 job(s) for LATE"));
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] cancelled 1 job(s) for LATE"), 1u);
  EXPECT_EQ(services.reports("LATE"), (std::vector<std::string>{"queue", "printing", "failed"}));
  // The command of the hold printer still waits although the job was cancelled; once let go, the
  // printer can settle the job's final state.
  release_hold(jobs[0]);
  // IPP job-state 7 is canceled; 9 would mean that the job was completed after all.
  EXPECT_TRUE(eventually([&] { return ipp::query_job_state(lab("HOLD_URI"), jobs[0]) == 7; }));
}

// ---- reports and the watchdog ----

TEST_F(LabAgent, AReportLostIsSentByTheWatchdog) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  // The scripted answers are used in order: the reports "queue" and "printing" succeed, and the
  // 503 on the next line meets "completed".
  services.script(Service::central, "PUT", "/order/job_status", {200, "{}"}, 2);
  services.script(Service::central, "PUT", "/order/job_status", {503, "{}"}, 1);
  offer_order(services, "LOST", {1});
  start();
  ASSERT_TRUE(reaches("LOST", "completed"));
  // The order is completed locally before the report gets through, so the resent report needs a
  // wait of its own.
  ASSERT_TRUE(eventually([&] { return order("LOST")->reported_status == "completed"; }));
  EXPECT_FALSE(order("LOST")->needs_report);
  EXPECT_EQ(count_lines(app, "[ORDERS] report LOST->completed failed: status update rejected (503) (queued for retry)"),
            1u);
  EXPECT_EQ(count_lines(app, "[WATCHDOG] retrying lost report LOST -> completed"), 1u);
  // "completed" stands twice because the fake service also lists the report it answered with 503.
  EXPECT_EQ(services.reports("LOST"), (std::vector<std::string>{"queue", "printing", "completed", "completed"}));
  EXPECT_EQ(services.job_status("LOST"), "completed");
}

// Its printer disabled, an order no printer can take for more than five
// minutes is failed by the watchdog; one that may have sent a file to it
// first waits for that printer to say what became of it.
TEST_F(LabAgent, AnOrderStuckForFiveMinutesIsFailed) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  // A disabled printer is given no new order but can still be asked about a job, which the second
  // order of this test relies on.
  ASSERT_TRUE(registry.update_config("lab-keep", {{"enabled", false}}));
  const int64_t now = models::now_millis();
  OrderRecord stuck = *server::parse_central_order(relay_order("STUCK", {1}));
  stuck.status = "accepted";
  stuck.created_at = now - 3'600'000;
  // Five minutes are 300,000 ms, so the record is past the limit by 1 ms when the agent starts.
  stuck.updated_at = now - 300'001;
  OrderRecord sent = stuck;
  sent.order_id = "SENT";
  sent.status = "printing";
  sent.last_printer = "lab-keep";
  sent.job_refs = {"1"};  // the printer's job 1 is another order's by now
  for (const OrderRecord& order : {stuck, sent}) {
    // Written straight into the JSON store, so the records start with the status and times set
    // above instead of going through the usual steps.
    ASSERT_TRUE(storage::JsonStore(store.path()).set(backend::orders::order_key(order.order_id), order));
    // The relay gets the order without any PDF behind it: neither order may come as far as
    // printing.
    services.add_order(relay_order(order.order_id, {1}));
  }
  start();
  for (const char* id : {"STUCK", "SENT"}) {
    ASSERT_TRUE(reaches(id, "failed")) << id;
    ASSERT_TRUE(eventually([&] { return order(id)->reported_status == "failed"; })) << id;
    // The statuses set by hand were not reported to the central service, so the failure is the one
    // report it has.
    EXPECT_EQ(services.reports(id), std::vector<std::string>{"failed"}) << id;
  }
  EXPECT_EQ(order("STUCK")->fail_reason, "stuck_in_accepted > 5min");
  EXPECT_EQ(count_lines(app, "[WATCHDOG] STUCK stuck_in_accepted > 5min — failing"), 1u);
  // Every round until then; the order waiting for its printer is counted as it stands.
  EXPECT_GE(count_lines(app, "[PRINT_PROCESSOR] holding 1 accepted"), 2u);
  EXPECT_EQ(count_lines(app, "queued order(s)"), 0u);
  // SENT fails for what its printer said of job 1, not for its age, and the next check finds no
  // watchdog line for it.
  EXPECT_EQ(order("SENT")->fail_reason, "stuck_or_unverified_in_printing (job 1)");
  EXPECT_EQ(count_lines(app, "[WATCHDOG] SENT"), 0u);
  // Job 1 belongs to another order, so it must not be cancelled. The work beside the worker has to
  // end before the missing line proves that.
  ASSERT_TRUE(eventually([&] { return backend::work_beside_left(app.context); }));
  EXPECT_EQ(count_lines(app, "cancelled"), 0u);
}

// ---- pause, stop and start, restarts ----

TEST_F(LabAgent, APausedAgentTakesNoOrderUntilResumed) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  start();
  backend::AgentFlags flags = backend::agent_flags(app.context);
  flags.set_paused(true);
  // Waits for a sync that found nothing, so that the order offered next reaches an agent that is
  // already paused.
  ASSERT_TRUE(wait_for_line(app, "[SYNC] ok — no pending orders"));
  offer_order(services, "PAUSED", {1});
  ASSERT_TRUE(wait_for_line(app, "[SYNC] 1 new/resumed order(s): PAUSED"));
  const size_t syncs = services.requests(Service::relay).size();
  // Three more syncs give the worker, whose pause is shorter than the sync's, several rounds in
  // which it could wrongly take the order.
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() >= syncs + 3; }));
  EXPECT_EQ(status("PAUSED"), "queued");
  EXPECT_TRUE(services.accepts().empty());
  // The pause does not stop the syncs, and each tells the relay of it in admin_meta.
  EXPECT_EQ(json::parse(services.requests(Service::relay).back().body)["admin_meta"]["paused"], true);

  flags.set_paused(false);
  ASSERT_TRUE(reaches("PAUSED", "completed"));
  EXPECT_EQ(json::parse(services.requests(Service::relay).back().body)["admin_meta"]["paused"], false);
}

TEST_F(LabAgent, StopAndStartDuringALongJobPrintsItOnce) {
  store_printer(app.context, "lab-hold", lab("HOLD_URI"), 1, 500);
  offer_order(services, "LONG", {2});
  start();
  // Waits for the job to be on record in the order before its id is read.
  ASSERT_TRUE(eventually([&] { return order("LONG") && order("LONG")->job_refs.size() == 1; }));
  const int32_t job = jobs_of(*order("LONG"))[0];
  ASSERT_TRUE(eventually([&] { return held(job); }));

  backend::shutdown(app.context);
  // Started again at once, while the first worker still waits for the held job.
  backend::ensure_started(app.context, options);
  // Five worker pauses of 100 ms, enough for a second worker to show itself if one had started.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started"), 1u) << "a second worker began beside the first";
  // Released after the check above, since the first worker can leave once its job ends.
  release_hold(job);
  ASSERT_TRUE(reaches("LONG", "completed"));
  ASSERT_TRUE(eventually([&] { return count_lines(app, "[PRINT_PROCESSOR] started") == 2; }));
  std::vector<std::string> worker;
  for (const std::string& line : log_messages(app))
    if (line == "[PRINT_PROCESSOR] started" || line == "[PRINT_PROCESSOR] stopped") worker.push_back(line);
  // The order matters as much as the count: the new worker starts after the old one has stopped.
  EXPECT_EQ(worker, (std::vector<std::string>{"[PRINT_PROCESSOR] started", "[PRINT_PROCESSOR] stopped",
                                              "[PRINT_PROCESSOR] started"}));
  EXPECT_EQ(printed_for("hold", "LONG").size(), 1u);
  EXPECT_EQ(services.reports("LONG"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(profile("lab-hold").successful_jobs, 1u);
}

TEST_F(LabAgent, AKilledAgentNeverPrintsAFileTwice) {
  // The agent runs in processes of its own on this directory, while the test reads the same stores
  // through data and orders. The fixture's own agent is not started.
  TempDir root;
  platform::AppContext data = platform::context_in(root.path());
  sign_in(data, services);
  store_printer(data, "lab-hold", lab("HOLD_URI"), 1, 100);
  auto orders = backend::orders::OrderStore::open(data);
  offer_order(services, "KILL", {2, 3});
  const auto jobs_sent = [&](size_t n) {
    return eventually([&] {
      auto o = orders.get("KILL");
      // Both sides must agree: the order has the job on record and the printer is running it, so a
      // kill now comes after the recording.
      return o && o->job_refs.size() == n && held(std::stoi(o->job_refs.back()));
    });
  };

  auto first = std::make_unique<ChildProcess>(agent_driver(root.path(), fast_driver_options()));
  ASSERT_TRUE(jobs_sent(1));
  const int32_t job0 = std::stoi(orders.get("KILL")->job_refs[0]);
  {
    ChildProcess second(agent_driver(root.path(), fast_driver_options()));
    // 3 is what the driver returns when another process already runs the agent on the same data.
    EXPECT_EQ(second.wait_exit(), 3) << "a second agent process started";
  }
  first->kill_now();
  // The job finishes while no agent runs.
  release_hold(job0);
  // State 9 is completed in IPP. Waiting for it makes sure that the next agent meets a finished
  // job, not a running one.
  ASSERT_TRUE(eventually([&] { return ipp::query_job_state(lab("HOLD_URI"), job0) == 9; }));

  auto restarted = std::make_unique<ChildProcess>(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(restarted->wait_for_line(
      fmt::format("[PRINT_PROCESSOR] KILL file 0 was already printed as job {} — not sent again", job0)));
  // A second job reference appears only if the restarted agent went on to the next file.
  ASSERT_TRUE(jobs_sent(2));
  const int32_t job1 = std::stoi(orders.get("KILL")->job_refs[1]);
  restarted->kill_now();

  // Killed again while the second file prints: the next agent follows it.
  ChildProcess again(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(again.wait_for_line(
      fmt::format("[PRINT_PROCESSOR] KILL file 1 is still on the printer as job {} — waiting for completion…", job1)));
  release_hold(job1);
  ASSERT_TRUE(eventually([&] { return orders.get("KILL")->status == "completed"; }));
  // The driver returns after its tasks have left, so the stores are at rest for the checks below.
  EXPECT_EQ(again.stop(), 0);

  // Compares the whole map: a file sent again under another job id would add an entry and fail.
  EXPECT_EQ(printed_for("hold", "KILL"), (std::map<int32_t, std::string>{{job0, "KILL-0"}, {job1, "KILL-1"}}));
  EXPECT_EQ(services.reports("KILL"), (std::vector<std::string>{"queue", "printing", "completed"}));
  const auto printer = backend::printers::PrinterStore::open(data).get("lab-hold").value();
  // 100 - 2 - 3 = 95: each file is charged once, although three agents worked on the order.
  EXPECT_EQ(printer.config.page_count, 95u);
  EXPECT_EQ(printer.successful_jobs, 1u);
  EXPECT_TRUE(printer.active_orders.empty());
}

// A relay in front of a lab printer that passes everything on, except the
// answer to the first Print-Job of each job name: that one never comes
// back, so the printer runs the job while the agent has not recorded it.
class AnswerEatingRelay {
 public:
  explicit AnswerEatingRelay(const std::string& printer_uri) : printer_port_(port_of(printer_uri)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below reads back which
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, when the port is known and nothing after it can throw. The members declared
    // after the thread exist by now, as all are built before this body runs.
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~AnswerEatingRelay() {
    // Set before the shutdown that wakes the acceptor: its accept then fails, and it returns on
    // seeing the flag instead of trying again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (std::thread& connection : connections_) connection.join();
  }
  std::string uri() const { return fmt::format("http://127.0.0.1:{}/ipp/print", port_); }

 private:
  static uint16_t port_of(const std::string& uri) {
    const size_t colon = uri.rfind(':');
    return static_cast<uint16_t>(std::stoi(uri.substr(colon + 1)));
  }

  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // A thread for each connection, so one whose answer was eaten and which stays open does not
      // keep the agent's other requests waiting.
      connections_.emplace_back([this, client] { relay(client); });
    }
  }

  // The job name of a Print-Job once the request's head has come, "" for
  // another operation, nothing while more bytes are needed.
  static std::optional<std::string> print_job_name(const std::string& head) {
    const size_t body = head.find("\r\n\r\n");
    // An IPP message opens with 8 bytes: version (2), operation (2) and request id (4). They
    // follow the blank line that ends the HTTP header.
    if (body == std::string::npos || head.size() < body + 4 + 8) return std::nullopt;
    if (head[body + 4 + 2] != 0 || head[body + 4 + 3] != IPP_OP_PRINT_JOB) return "";
    // An attribute is written as a value tag, a two-byte name length and the name: 0x42 is a name
    // without language and 0x0008 the length of "job-name". The explicit 3 keeps the zero byte, at
    // which a plain literal would end.
    const std::string marker = std::string("\x42\x00\x08", 3) + "job-name";
    const size_t at = head.find(marker, body);
    // With more than 4096 bytes read from the blank line on and still no name, the request counts
    // as one without a name, so its answer is passed on and no more of the document is collected.
    if (at == std::string::npos) return head.size() > body + 4096 ? std::optional<std::string>("") : std::nullopt;
    const size_t value = at + marker.size() + 2;
    if (head.size() < value) return std::nullopt;
    // The value's length comes as two bytes, high byte first: 00 06 is 6, as for "LIVE-0". The
    // casts keep bytes of 0x80 and above from turning negative.
    const size_t length =
        static_cast<unsigned char>(head[value - 2]) << 8 | static_cast<unsigned char>(head[value - 1]);
    if (head.size() < value + length) return std::nullopt;
    return head.substr(value, length);
  }

  // Copies bytes both ways between the agent and the printer until either side ends or the relay
  // stops. Requests go through whole; what may be held back is the printer's answer.
  void relay(int client) {
    const int printer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(printer_port_);
    if (::connect(printer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(printer);
      ::close(client);
      return;
    }
    std::string head;
    // The verdict is reached once, on the first request of the connection, and holds for all that
    // the printer sends on it afterwards.
    bool decided = false, eat_answer = false, printer_open = true;
    char buffer[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {printer, static_cast<short>(printer_open ? POLLIN : 0), 0}};
      // Wakes at least every 100 ms, so that stopping_ is noticed on an idle connection too.
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        // Collects the request until its name can be read. The bytes are judged before they are
        // passed on, so the printer cannot answer the named job before the verdict is known.
        if (!decided) {
          head.append(buffer, static_cast<size_t>(n));
          if (const auto name = print_job_name(head)) {
            decided = true;
            std::lock_guard lock(mutex_);
            // insert reports true for a name's first Print-Job only, so an agent that sends the
            // same file again does get its answer. Requests with an empty name are left alone.
            eat_answer = !name->empty() && eaten_.insert(*name).second;
          }
        }
        if (printer_open && !send_all(printer, buffer, static_cast<size_t>(n))) printer_open = false;
      }
      // poll reports a hang-up even when no events were asked for, so printer_open is checked as
      // well.
      if (printer_open && fds[1].revents) {
        const ssize_t n = ::read(printer, buffer, sizeof buffer);
        if (n <= 0) {
          printer_open = false;
          if (!eat_answer) break;  // the agent's side is closed with it; an eaten answer leaves it waiting
        } else if (!eat_answer && !send_all(client, buffer, static_cast<size_t>(n))) {
          break;
        }
      }
    }
    ::close(printer);
    ::close(client);
  }

  // send may take fewer bytes than offered, so the rest is sent in further calls. MSG_NOSIGNAL
  // turns a closed peer into an error; otherwise SIGPIPE could end the whole test program.
  static bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  uint16_t printer_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards eaten_ and connections_, which the acceptor, the connection threads and the destructor
  // share.
  std::mutex mutex_;
  std::set<std::string> eaten_;  // job names whose Print-Job answer was eaten
  std::vector<std::thread> connections_;
};

// Agents on their own data, printing on the hold printer behind the relay
// above, and what the printer has run of the orders' files.
struct KillAtPrint {
  // Declared first because data and orders are built from it. Members go in reverse order, so the
  // agent is killed and the relay stopped before the directory is removed.
  TempDir root;
  platform::AppContext data = platform::context_in(root.path());
  AnswerEatingRelay relay{lab("HOLD_URI")};
  backend::orders::OrderStore orders = backend::orders::OrderStore::open(data);
  std::vector<std::string> ids;
  std::set<std::string> names;                             // job names of the orders' files
  std::map<int32_t, std::string> seen;                     // every job the printer ran, by id
  std::map<std::string, int> runs;                         // how often each file ran
  std::deque<std::pair<int32_t, std::string>> first_runs;  // not yet handled
  std::unique_ptr<ChildProcess> agent;

  KillAtPrint(FakeServices& services, std::vector<std::string> order_ids, const std::vector<int>& pages)
      : ids(std::move(order_ids)) {
    sign_in(data, services);
    // The agent knows the printer by the relay's address, while the tests ask the printer itself
    // about its jobs.
    store_printer(data, "lab-hold", relay.uri(), 1, 100);
    for (const std::string& id : ids) {
      offer_order(services, id, pages);
      for (size_t file = 0; file < pages.size(); ++file) names.insert(fmt::format("{}-{}", id, file));
    }
  }
  // The new process starts before the old object is destroyed, so the previous agent must have
  // been killed by then; otherwise the new one finds the data in use and exits.
  void start() { agent = std::make_unique<ChildProcess>(agent_driver(root.path(), fast_driver_options())); }

  // Takes note of the jobs the printer began to run; a file's second run
  // is let go at once.
  void poll_printer() {
    for (const auto& entry : fs::directory_iterator(fs::path(lab("JOBS")) / "hold")) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with("job-") || !file.ends_with(".env")) continue;
      const int32_t job = std::stoi(file.substr(4));
      if (seen.contains(job)) continue;
      const std::string name = value(seen_by("hold", job), "IPP_JOB_NAME");
      // Noted before the name is looked up, so that jobs of other tests, whose files lie in the
      // same directory, are not read again at each poll.
      seen[job] = name;
      if (!names.contains(name)) continue;
      // A first run is queued and stays held until the test releases it. A repeat is counted and
      // released, so it ends up in the report and does not block the printer.
      if (++runs[name] == 1)
        first_runs.emplace_back(job, name);
      else
        release_hold(job);
    }
  }
  bool all_ended() {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      const auto o = orders.get(id);
      // An order the agent has not stored yet counts as not ended.
      return o && models::is_terminal_status(o->status);
    });
  }
  // The next file the printer runs for the first time, the agent killed
  // at that moment, before the job's answer could be recorded; none once
  // every order has ended.
  std::optional<std::pair<int32_t, std::string>> kill_at_next_print() {
    // Throws on a timeout, because an assertion that returns early cannot stand in a function with
    // a result.
    if (!eventually(
            [&] {
              poll_printer();
              return !first_runs.empty() || all_ended();
            },
            60s))
      throw std::runtime_error("the printer ran no new file and the orders did not end");
    // Queued runs go first: none is returned only when every order has ended and no run is left to
    // handle.
    if (first_runs.empty()) return std::nullopt;
    auto next = first_runs.front();
    first_runs.pop_front();
    // The relay holds back the answer, so the agent has no job id from it even if the kill comes a
    // little late. The job is still held, and the caller decides when to release it.
    agent->kill_now();
    return next;
  }
  // The first line the agent logs that begins with one of `beginnings`.
  std::string first_line_of(const std::vector<std::string>& beginnings) {
    std::string found;
    eventually(
        [&] {
          // Polled here as well, so that a file sent twice is noted and released while the test
          // waits for a line.
          poll_printer();
          // The outer loop goes over the lines, so the earliest line wins whatever the order of
          // the beginnings. The messages are those of the current process, not of agents killed
          // before. After 30 s the result stays "".
          for (const std::string& line : agent->messages())
            for (const std::string& beginning : beginnings)
              if (line.starts_with(beginning)) {
                found = line;
                return true;
              }
          return false;
        },
        30s);
    return found;
  }
  // "<n> of <m> files printed more than once: ..." or "".
  std::string printed_twice() {
    std::vector<std::string> twice;
    // The result is text so that a failed comparison with "" names the files and how often each
    // ran.
    for (const auto& [name, count] : runs)
      if (count > 1) twice.push_back(fmt::format("{} ({} runs)", name, count));
    if (twice.empty()) return "";
    return fmt::format("{} of {} files printed more than once: {}", twice.size(), names.size(), fmt::join(twice, ", "));
  }
  std::string not_completed() {
    // Lists each order that is missing or has another status, with its failure reason, so one
    // comparison with "" covers them all.
    std::vector<std::string> out;
    for (const std::string& id : ids)
      if (const auto o = orders.get(id); !o || o->status != "completed")
        out.push_back(fmt::format("{} {} ({})", id, o ? o->status : "gone", o ? o->fail_reason.value_or("") : ""));
    return fmt::format("{}", fmt::join(out, ", "));
  }
};

// Kills the agent at the first run of every file, with the print answer held back, and lets the
// job finish before the next agent starts. That agent has to learn from the printer that the file
// is already printed.
TEST_F(LabAgent, KilledAsThePrinterTakesAJobNoFileIsPrintedTwice) {
  // Each job finishes while no agent runs.
  KillAtPrint lab_run(services, {"CUT-A", "CUT-B", "CUT-C", "CUT-D", "CUT-E"}, {1, 2, 1});
  lab_run.start();
  int kills = 0;
  while (const auto killed = lab_run.kill_at_next_print()) {
    ++kills;
    release_hold(killed->first);
    // Completed (9) at the printer before the next start, so the new agent cannot meet the job
    // while it runs.
    ASSERT_TRUE(eventually([&] { return ipp::query_job_state(lab("HOLD_URI"), killed->first) == 9; }));
    lab_run.start();
  }
  // The loop ended without a kill, so the last agent is still running and has to leave cleanly on
  // SIGTERM.
  EXPECT_EQ(lab_run.agent->stop(), 0);

  // 5 orders x 3 files make 15 first runs, with one kill at each.
  EXPECT_EQ(kills, 15);
  EXPECT_EQ(lab_run.runs.size(), 15u);
  EXPECT_EQ(lab_run.printed_twice(), "");
  EXPECT_EQ(lab_run.not_completed(), "");
  for (const std::string& id : lab_run.ids)
    EXPECT_EQ(services.reports(id), (std::vector<std::string>{"queue", "printing", "completed"})) << id;
  const auto printer = backend::printers::PrinterStore::open(lab_run.data).get("lab-hold").value();
  // An order has 1 + 2 + 1 = 4 pages, so five cost 20 and leave 80, however often the agent was
  // killed.
  EXPECT_EQ(printer.config.page_count, 100u - 5 * 4);
  EXPECT_EQ(printer.successful_jobs, 5u);
}

TEST_F(LabAgent, KilledAsThePrinterTakesAJobTheNextAgentFollowsIt) {
  // Each job still runs when the next agent starts.
  KillAtPrint lab_run(services, {"LIVE"}, {1, 2});
  lab_run.start();
  int kills = 0;
  while (const auto killed = lab_run.kill_at_next_print()) {
    ++kills;
    const auto [job, name] = *killed;
    // Started without releasing the job, so the new agent finds it still on the printer.
    lab_run.start();
    // The file's number is what follows the last dash: "LIVE-1" gives "1".
    const std::string file = name.substr(name.rfind('-') + 1);
    // It follows the job; an agent that sends the file again is refused by
    // the busy lab printer and fails the order.
    const std::string following = fmt::format(
        "[PRINT_PROCESSOR] LIVE file {} is still on the printer as job {} — waiting for completion…", file, job);
    // Waits for whichever of the three lines comes first, so that a file sent again or a failed
    // order shows at once in the comparison and does not use up the time limit.
    EXPECT_EQ(lab_run.first_line_of({following, fmt::format("[PRINT_PROCESSOR] LIVE file {} sent (", file),
                                     "[PRINT_PROCESSOR] LIVE FAILED"}),
              following);
    // Released after the line was seen; an earlier release could let the job finish first, and the
    // agent would log another line.
    release_hold(job);
  }
  EXPECT_EQ(lab_run.agent->stop(), 0);

  EXPECT_EQ(kills, 2);
  EXPECT_EQ(lab_run.printed_twice(), "");
  EXPECT_EQ(lab_run.not_completed(), "");
  EXPECT_EQ(services.reports("LIVE"), (std::vector<std::string>{"queue", "printing", "completed"}));
  // The agents that sent these files got no job ids, so both references were added by the agents
  // that found the jobs.
  EXPECT_EQ(lab_run.orders.get("LIVE")->job_refs.size(), 2u) << "the jobs followed are the order's";
}

// ---- a silent printer ----

TEST_F(LabAgent, ASilentPrinterNeitherHoldsTheSyncNorTheOthers) {
  // Both printers are stored as idle and operational, so a different state seen later comes from
  // the agent's own queries. The checks below expect them in this order in machine_meta.
  store_printer(app.context, "a-silent", lab("SILENT_URI"), 1, 500);
  store_printer(app.context, "b-keep", lab("KEEP_URI"), 2, 500);
  // Shorter than the usual 3 s, so that several unanswered requests fit into the test, yet longer
  // than the 150 ms between syncs.
  options.ipp.request = 400ms;
  offer_order(services, "BESIDE", {1});
  start();
  const size_t syncs = services.requests(Service::relay).size();
  // Three more syncs must arrive although one printer does not answer.
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() >= syncs + 3; }));
  const json machines = json::parse(services.requests(Service::relay).back().body)["machine_meta"];
  // Stored as idle, the silent printer is passed to the relay as stopped and not operational once
  // its query has failed.
  EXPECT_EQ(machines[0]["state"]["printer_state"], "stopped");
  EXPECT_EQ(machines[0]["operational"], false);
  // Answered, so refreshed: idle, or already printing BESIDE.
  const std::string keep_state = machines[1]["state"]["printer_state"];
  EXPECT_TRUE(keep_state == "idle" || keep_state == "processing") << keep_state;
  // Shows that the printer that answers is checked again and again, not just once before the
  // silent one was asked.
  const int64_t checked = profile("b-keep").last_state_checked;
  EXPECT_TRUE(eventually([&] { return profile("b-keep").last_state_checked > checked; }));
  ASSERT_TRUE(reaches("BESIDE", "completed"));
  EXPECT_EQ(order("BESIDE")->last_printer, "b-keep");
}

}  // namespace
}  // namespace tolvaske
