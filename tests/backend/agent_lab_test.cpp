// The whole order road inside the printer lab: the agent, with a signed-in
// session, against the fake relay and central services and real
// ippeveprinter printers (run there by ctest as printer_lab).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/backend.h"
#include "backend/downloader.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "ipp.h"
#include "lab_support.h"
#include "server.h"
#include "storage.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using models::OrderRecord;
using nlohmann::json;

// The job ids of an order, as numbers.
std::vector<int32_t> jobs_of(const OrderRecord& order) {
  std::vector<int32_t> out;
  for (const std::string& ref : order.job_refs) out.push_back(std::stoi(ref));
  return out;
}

// Every job a lab printer ran for an order ("<order>-<file>" names), by job id.
std::map<int32_t, std::string> printed_for(const std::string& printer, const std::string& order_id) {
  std::map<int32_t, std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(lab("JOBS")) / printer)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("job-") || !file.ends_with(".env")) continue;
    const int32_t job = std::stoi(file.substr(4));
    const std::string name = value(seen_by(printer, job), "IPP_JOB_NAME");
    if (name.starts_with(order_id + "-")) out[job] = name;
  }
  return out;
}

fs::path kept_document(const std::string& printer, int32_t job) {
  return fs::path(lab("JOBS")) / printer / fmt::format("job-{}.pdf", job);
}

// Lets a job of the hold printer finish.
void release_hold(int32_t job) {
  std::ofstream(fs::path(lab("HOLD_RELEASE")) / fmt::format("job-{}", job)).put('\n');
}

// True once the hold printer's command runs for the job.
bool held(int32_t job) {
  return fs::exists(fs::path(lab("JOBS")) / "hold" / fmt::format("job-{}.env", job));
}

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
      if (file.starts_with("job-") && file.ends_with(".env")) release_hold(std::stoi(file.substr(4)));
    }
  }
  void start() { backend::ensure_started(app.context, options); }
  std::optional<OrderRecord> order(const std::string& id) { return store.get(id); }
  std::string status(const std::string& id) {
    auto o = order(id);
    return o ? o->status : "";
  }
  // The order reached `wanted` and the worker is done with it: reported,
  // freed from its printer, its spool directory gone.
  bool reaches(const std::string& id, const std::string& wanted, std::chrono::milliseconds within = 60s) {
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
  models::PrinterProfile profile(const std::string& name) { return registry.get(name).value(); }
};

// ---- the road of paid orders ----

TEST_F(LabAgent, PaidOrdersReachThePrinterAsOrdered) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  offer_order(services, "ONE", {3});
  const json many = {
      {"basic_config", {{"copies", 2}, {"color", true}, {"double_sided", true}, {"orientation", "landscape"}}},
      {"advance_config",
       {{"t1", {{"fileName", "doc1.pdf"}, {"pageMode", "custom"}, {"pageRange", "1,3"}, {"reverseOrder", true}}},
        {"t2", {{"fileName", "doc2.pdf"}, {"reverseOrder", true}}}}}};
  offer_order(services, "MANY", {2, 3, 4}, many);
  start();
  ASSERT_TRUE(reaches("ONE", "completed"));
  ASSERT_TRUE(reaches("MANY", "completed"));

  // At the printer: the pages asked for, in the order asked for, with the options.
  const auto one = jobs_of(*order("ONE"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(page_labels(kept_document("keep", one[0])), (std::vector<std::string>{"PAGE-1", "PAGE-2", "PAGE-3"}));
  const Seen plain = seen_by("keep", one[0]);
  EXPECT_EQ(value(plain, "IPP_JOB_NAME"), "ONE-0");
  EXPECT_EQ(value(plain, "IPP_COPIES"), "1");
  EXPECT_EQ(value(plain, "IPP_PRINT_COLOR_MODE"), "monochrome");
  EXPECT_EQ(value(plain, "IPP_SIDES"), "<absent>");
  EXPECT_EQ(value(plain, "IPP_JOB_ORIGINATING_USER_NAME"), "tolvaske");

  const auto jobs = jobs_of(*order("MANY"));
  ASSERT_EQ(jobs.size(), 3u);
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
  EXPECT_EQ(printer.config.page_count, 500u - 3 - (2 * 2 + 2 * 2 + 4 * 2));
  EXPECT_EQ(printer.successful_jobs, 2u);
  EXPECT_TRUE(printer.active_orders.empty());
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "ONE")));
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "MANY")));
  // In the log.
  EXPECT_GE(count_lines(app, "[SYNC] 2 new/resumed order(s): ONE, MANY"), 1u);
  std::vector<std::string> road;
  for (const std::string& line : log_messages(app))
    if (line.find("MANY") != std::string::npos && !line.starts_with("[SYNC]")) road.push_back(line);
  const auto sent = [&](int file, int pages_charged) {
    return std::vector<std::string>{
        fmt::format("[PRINT_PROCESSOR] MANY file {} sent (Job {} submitted (2 copies, sent as-is)) — waiting for "
                    "completion…",
                    file, jobs[file]),
        fmt::format("[PRINT_PROCESSOR] MANY file {} printed & verified ({} pages)", file, pages_charged)};
  };
  std::vector<std::string> expected = {"[PRINT_PROCESSOR] starting MANY on \"lab-keep\" (3 file(s))",
                                       "[ACCEPT] MANY ACCEPTED by central"};
  for (auto [file, charged] : {std::pair{0, 4}, {1, 4}, {2, 8}})
    for (std::string& line : sent(file, charged)) expected.push_back(std::move(line));
  expected.push_back("[PRINT_PROCESSOR] MANY COMPLETED");
  EXPECT_EQ(road, expected);
}

TEST_F(LabAgent, RefusalsFailAndOutagesAreRetried) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  services.script(Service::relay, "POST", "/machine_order_sync", {503, "{}"}, 2);
  services.script(Service::central, "POST", "/order/accept", {409, R"({"message":"taken"})"});
  offer_order(services, "REFUSED", {1});
  start();
  ASSERT_TRUE(reaches("REFUSED", "failed"));
  EXPECT_EQ(order("REFUSED")->fail_reason, "accept refused by central");
  EXPECT_EQ(services.reports("REFUSED"), (std::vector<std::string>{"queue", "failed"}));
  EXPECT_TRUE(printed_for("keep", "REFUSED").empty());
  EXPECT_EQ(count_lines(app, "[SYNC] failed: Server error (503 Service Unavailable)"), 2u);

  // The central service is down for three attempts: the order waits, queued.
  services.script(Service::central, "POST", "/order/accept", {503, "{}"}, 3);
  offer_order(services, "LATER", {1});
  ASSERT_TRUE(reaches("LATER", "completed"));
  EXPECT_EQ(count_lines(app, "[ACCEPT] LATER network error: accept refused (503) (will retry)"), 3u);
  EXPECT_EQ(services.reports("LATER"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(printed_for("keep", "LATER").size(), 1u);
}

// ---- failures at the printer ----

TEST_F(LabAgent, APrinterThatAbortsFailsTheOrder) {
  store_printer(app.context, "lab-fail", lab("FAIL_URI"), 1, 500);
  offer_order(services, "ABORT", {1, 1});
  start();
  ASSERT_TRUE(reaches("ABORT", "failed"));
  const OrderRecord failed = *order("ABORT");
  ASSERT_EQ(failed.job_refs.size(), 1u) << "the second file is not sent";
  EXPECT_EQ(failed.fail_reason, fmt::format("stuck_or_unverified_in_printing (job {})", failed.job_refs[0]));
  EXPECT_EQ(services.reports("ABORT"), (std::vector<std::string>{"queue", "printing", "failed"}));
  EXPECT_EQ(profile("lab-fail").config.page_count, 500u);
  EXPECT_EQ(count_lines(app, "cancelled"), 0u) << "an aborted job is not cancelled again";
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "ABORT")));
}

TEST_F(LabAgent, AJobPastItsDeadlineIsCancelledAtThePrinter) {
  store_printer(app.context, "lab-hold", lab("HOLD_URI"), 1, 500);
  options.job_deadline = 1500ms;
  offer_order(services, "LATE", {1});
  start();
  ASSERT_TRUE(reaches("LATE", "failed"));
  const auto jobs = jobs_of(*order("LATE"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] cancelled 1 job(s) for LATE"), 1u);
  EXPECT_EQ(services.reports("LATE"), (std::vector<std::string>{"queue", "printing", "failed"}));
  release_hold(jobs[0]);
  EXPECT_TRUE(eventually([&] { return ipp::query_job_state(lab("HOLD_URI"), jobs[0]) == 7; }));
}

// ---- reports and the watchdog ----

TEST_F(LabAgent, AReportLostIsSentByTheWatchdog) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  services.script(Service::central, "PUT", "/order/job_status", {200, "{}"}, 2);
  services.script(Service::central, "PUT", "/order/job_status", {503, "{}"}, 1);
  offer_order(services, "LOST", {1});
  start();
  ASSERT_TRUE(reaches("LOST", "completed"));
  ASSERT_TRUE(eventually([&] { return order("LOST")->reported_status == "completed"; }));
  EXPECT_FALSE(order("LOST")->needs_report);
  EXPECT_EQ(count_lines(app, "[ORDERS] report LOST->completed failed: status update rejected (503) (queued for retry)"),
            1u);
  EXPECT_EQ(count_lines(app, "[WATCHDOG] retrying lost report LOST -> completed"), 1u);
  EXPECT_EQ(services.reports("LOST"), (std::vector<std::string>{"queue", "printing", "completed", "completed"}));
  EXPECT_EQ(services.job_status("LOST"), "completed");
}

TEST_F(LabAgent, AnOrderStuckForFiveMinutesIsFailed) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  ASSERT_TRUE(registry.update_config("lab-keep", {{"enabled", false}}));
  const int64_t now = models::now_millis();
  OrderRecord stuck = *server::parse_central_order(relay_order("STUCK", {1}));
  stuck.status = "printing";
  stuck.created_at = now - 3'600'000;
  stuck.updated_at = now - 300'001;
  stuck.last_printer = "lab-keep";
  stuck.job_refs = {"1"};  // the printer's job 1 is another order's by now
  ASSERT_TRUE(storage::JsonStore(store.path()).set(backend::orders::order_key("STUCK"), stuck));
  services.add_order(relay_order("STUCK", {1}));
  start();
  ASSERT_TRUE(reaches("STUCK", "failed"));
  ASSERT_TRUE(eventually([&] { return order("STUCK")->reported_status == "failed"; }));
  EXPECT_EQ(order("STUCK")->fail_reason, "stuck_in_printing > 5min");
  EXPECT_EQ(count_lines(app, "[WATCHDOG] STUCK stuck_in_printing > 5min — failing"), 1u);
  EXPECT_GE(count_lines(app, "[PRINT_PROCESSOR] holding 1 queued order(s) — no usable printer"), 2u);
  EXPECT_EQ(count_lines(app, "cancelled"), 0u);
  EXPECT_EQ(services.reports("STUCK"), std::vector<std::string>{"failed"});
}

// ---- pause, stop and start, restarts ----

TEST_F(LabAgent, APausedAgentTakesNoOrderUntilResumed) {
  store_printer(app.context, "lab-keep", lab("KEEP_URI"), 1, 500);
  start();
  backend::AgentFlags flags = backend::agent_flags(app.context);
  flags.set_paused(true);
  ASSERT_TRUE(wait_for_line(app, "[SYNC] ok — no pending orders"));
  offer_order(services, "PAUSED", {1});
  ASSERT_TRUE(wait_for_line(app, "[SYNC] 1 new/resumed order(s): PAUSED"));
  const size_t syncs = services.requests(Service::relay).size();
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() >= syncs + 3; }));
  EXPECT_EQ(status("PAUSED"), "queued");
  EXPECT_TRUE(services.accepts().empty());
  EXPECT_EQ(json::parse(services.requests(Service::relay).back().body)["admin_meta"]["paused"], true);

  flags.set_paused(false);
  ASSERT_TRUE(reaches("PAUSED", "completed"));
  EXPECT_EQ(json::parse(services.requests(Service::relay).back().body)["admin_meta"]["paused"], false);
}

TEST_F(LabAgent, StopAndStartDuringALongJobPrintsItOnce) {
  store_printer(app.context, "lab-hold", lab("HOLD_URI"), 1, 500);
  offer_order(services, "LONG", {2});
  start();
  ASSERT_TRUE(eventually([&] { return order("LONG") && order("LONG")->job_refs.size() == 1; }));
  const int32_t job = jobs_of(*order("LONG"))[0];
  ASSERT_TRUE(eventually([&] { return held(job); }));

  backend::shutdown(app.context);
  backend::ensure_started(app.context, options);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] started"), 1u) << "a second worker began beside the first";
  release_hold(job);
  ASSERT_TRUE(reaches("LONG", "completed"));
  ASSERT_TRUE(eventually([&] { return count_lines(app, "[PRINT_PROCESSOR] started") == 2; }));
  std::vector<std::string> worker;
  for (const std::string& line : log_messages(app))
    if (line == "[PRINT_PROCESSOR] started" || line == "[PRINT_PROCESSOR] stopped") worker.push_back(line);
  EXPECT_EQ(worker, (std::vector<std::string>{"[PRINT_PROCESSOR] started", "[PRINT_PROCESSOR] stopped",
                                              "[PRINT_PROCESSOR] started"}));
  EXPECT_EQ(printed_for("hold", "LONG").size(), 1u);
  EXPECT_EQ(services.reports("LONG"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(profile("lab-hold").successful_jobs, 1u);
}

TEST_F(LabAgent, AKilledAgentNeverPrintsAFileTwice) {
  TempDir root;
  platform::AppContext data = platform::context_in(root.path());
  sign_in(data, services);
  store_printer(data, "lab-hold", lab("HOLD_URI"), 1, 100);
  auto orders = backend::orders::OrderStore::open(data);
  offer_order(services, "KILL", {2, 3});
  const auto jobs_sent = [&](size_t n) {
    return eventually([&] {
      auto o = orders.get("KILL");
      return o && o->job_refs.size() == n && held(std::stoi(o->job_refs.back()));
    });
  };

  auto first = std::make_unique<ChildProcess>(agent_driver(root.path(), fast_driver_options()));
  ASSERT_TRUE(jobs_sent(1));
  const int32_t job0 = std::stoi(orders.get("KILL")->job_refs[0]);
  {
    ChildProcess second(agent_driver(root.path(), fast_driver_options()));
    EXPECT_EQ(second.wait_exit(), 3) << "a second agent process started";
  }
  first->kill_now();
  // The job finishes while no agent runs.
  release_hold(job0);
  ASSERT_TRUE(eventually([&] { return ipp::query_job_state(lab("HOLD_URI"), job0) == 9; }));

  auto restarted = std::make_unique<ChildProcess>(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(restarted->wait_for_line(
      fmt::format("[PRINT_PROCESSOR] KILL file 0 was already printed as job {} — not sent again", job0)));
  ASSERT_TRUE(jobs_sent(2));
  const int32_t job1 = std::stoi(orders.get("KILL")->job_refs[1]);
  restarted->kill_now();

  // Killed again while the second file prints: the next agent follows it.
  ChildProcess again(agent_driver(root.path(), fast_driver_options()));
  EXPECT_TRUE(again.wait_for_line(
      fmt::format("[PRINT_PROCESSOR] KILL file 1 is still on the printer as job {} — waiting for completion…", job1)));
  release_hold(job1);
  ASSERT_TRUE(eventually([&] { return orders.get("KILL")->status == "completed"; }));
  EXPECT_EQ(again.stop(), 0);

  EXPECT_EQ(printed_for("hold", "KILL"), (std::map<int32_t, std::string>{{job0, "KILL-0"}, {job1, "KILL-1"}}));
  EXPECT_EQ(services.reports("KILL"), (std::vector<std::string>{"queue", "printing", "completed"}));
  const auto printer = backend::printers::PrinterStore::open(data).get("lab-hold").value();
  EXPECT_EQ(printer.config.page_count, 95u);
  EXPECT_EQ(printer.successful_jobs, 1u);
  EXPECT_TRUE(printer.active_orders.empty());
}

// ---- a silent printer ----

TEST_F(LabAgent, ASilentPrinterNeitherHoldsTheSyncNorTheOthers) {
  store_printer(app.context, "a-silent", lab("SILENT_URI"), 1, 500);
  store_printer(app.context, "b-keep", lab("KEEP_URI"), 2, 500);
  options.ipp.request = 400ms;
  offer_order(services, "BESIDE", {1});
  start();
  const size_t syncs = services.requests(Service::relay).size();
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() >= syncs + 3; }));
  const json machines = json::parse(services.requests(Service::relay).back().body)["machine_meta"];
  EXPECT_EQ(machines[0]["state"]["printer_state"], "stopped");
  EXPECT_EQ(machines[0]["operational"], false);
  // Answered, so refreshed: idle, or already printing BESIDE.
  const std::string keep_state = machines[1]["state"]["printer_state"];
  EXPECT_TRUE(keep_state == "idle" || keep_state == "processing") << keep_state;
  const int64_t checked = profile("b-keep").last_state_checked;
  EXPECT_TRUE(eventually([&] { return profile("b-keep").last_state_checked > checked; }));
  ASSERT_TRUE(reaches("BESIDE", "completed"));
  EXPECT_EQ(order("BESIDE")->last_printer, "b-keep");
}

}  // namespace
}  // namespace tolvaske
