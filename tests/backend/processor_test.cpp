// The print worker against the fake central service and IPP peers on
// loopback: the order road, reports, failures, the watchdog and the mends
// that keep a file from printing twice.
#include "backend/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/agent.h"
#include "backend/downloader.h"
#include "backend/orders.h"
#include "backend/printer_jobs.h"
#include "backend/printers.h"
#include "backend/tasks.h"
#include "clock.h"
#include "commands/command_calls.h"
#include "ipp_peer.h"
#include "server/answer_readers.h"
#include "utf8.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
namespace processor = backend::processor;
using namespace testing_support;
using models::OrderRecord;
using nlohmann::json;

// A text the test sets and a fake service's hook reads.
class SharedText {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// A printer whose finished jobs reach back an hour, before any order here.
JobBook reaching_back(std::vector<std::tuple<int, int, std::string>> jobs = {}) {
  jobs.emplace_back(3, 9, "OLDER-0");
  return {.jobs = std::move(jobs), .ages = {.seconds = {{3, 3'600}}}};
}

struct Worker : SignedInAgentTest {
  IppPeer printer;

  void SetUp() override {
    SignedInAgentTest::SetUp();
    printer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    printer.answer(IPP_OP_PRINT_JOB, print_job_answer(5));
    printer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9));
    printer.keep_jobs(reaching_back());  // holds no job of the agent's, and older ones
    store_printer(app.context, "P", printer.uri(), 1, 1000);
  }

  // Offered by the relay and stored as the sync round does.
  OrderRecord take(const std::string& id, const std::vector<int>& pages, const json& configuration = nullptr) {
    offer_order(services, id, pages, configuration);
    auto order = server::parse_central_order(relay_order(id, pages, configuration));
    store.ingest({*order});
    return *store.get(id);
  }
  // Stored exactly as given, times included.
  void put(const OrderRecord& order) {
    ASSERT_TRUE(storage::JsonStore(store.path()).set(backend::orders::order_key(order.order_id), order));
  }
  OrderRecord order(const std::string& id) { return store.get(id).value(); }
  // Killed after `printer_name` (the peer `on`) took file 0 (3 pages), 2 s
  // ago, and before the order recorded the job: "accepted", no job
  // reference, its printer recorded with its up-time just before the send.
  OrderRecord sent_before_a_crash(const std::string& id, const std::string& printer_name, IppPeer& on) {
    return sent_before_a_crash(id, printer_name, on.up_time() - 2);
  }
  OrderRecord sent_before_a_crash(const std::string& id, const std::string& printer_name, int64_t up_time_at_send) {
    offer_order(services, id, {3});
    OrderRecord o = *server::parse_central_order(relay_order(id, {3}));
    o.status = "accepted";
    o.reported_status = "queue";
    o.claimed_at = o.accepted_at = models::now_millis() - 2'000;
    o.last_printer = printer_name;
    o.last_printer_up_time = up_time_at_send;
    put(o);
    return o;
  }
  models::PrinterProfile profile(const std::string& name = "P") { return registry.get(name).value(); }
  void process(const std::string& id) { processor::process_order(app.context, order(id), "P", printer.uri(), options); }
  // The worker's rounds, one after another, until `done` holds (true) or
  // `within` has passed (false).
  bool ticks_until(const std::function<bool()>& done, std::chrono::milliseconds within = 10s,
                   const platform::AppContext* on = nullptr) {
    const platform::AppContext& context = on ? *on : app.context;
    const backend::AgentFlags flags = backend::agent_flags(context);
    return eventually(
        [&] {
          processor::tick(context, flags, options);
          return done();
        },
        within);
  }
  // The work the worker left running beside its rounds (lookups, cancels) has ended.
  bool beside_done(const platform::AppContext* on = nullptr) {
    return eventually([&] { return backend::work_beside_left(on ? *on : app.context); });
  }
};

// ---- the order road ----

TEST_F(Worker, CompletesAQueuedOrderFileByFile) {
  take("A", {3, 2});
  process("A");

  EXPECT_EQ(services.accepts(), std::vector<std::string>{"A"});
  EXPECT_EQ(services.reports("A"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 2u);
  EXPECT_EQ(printer.request_count(IPP_OP_GET_JOBS), 0u) << "nothing can have been sent before: no lookup";
  ipp_t* last = printer.last(IPP_OP_PRINT_JOB);
  ASSERT_TRUE(last);
  EXPECT_STREQ(ippGetString(ippFindAttribute(last, "job-name", IPP_TAG_NAME), 0, nullptr), "A-1");

  const OrderRecord done = order("A");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.reported_status, "completed");
  EXPECT_FALSE(done.needs_report);
  EXPECT_EQ(done.job_refs, std::vector<std::string>{"5"});
  EXPECT_EQ(done.last_printer, "P");
  EXPECT_TRUE(done.claimed_at && done.accepted_at && done.started_at && done.finished_at);
  EXPECT_TRUE(done.files[0].done && done.files[1].done);
  EXPECT_EQ(profile().successful_jobs, 1u);
  EXPECT_EQ(profile().config.page_count, 995u);
  EXPECT_TRUE(profile().active_orders.empty());
  EXPECT_FALSE(fs::exists(backend::downloader::spool_dir(app.context, "A")));
  EXPECT_EQ(log_messages(app), (std::vector<std::string>{
                                   "[PRINT_PROCESSOR] starting A on \"P\" (2 file(s))",
                                   "[ACCEPT] A ACCEPTED by central",
                                   "[PRINT_PROCESSOR] A file 0 sent (Job 5 submitted (1 copies, sent as-is)) — "
                                   "waiting for completion…",
                                   "[PRINT_PROCESSOR] A file 0 printed & verified (3 pages)",
                                   "[PRINT_PROCESSOR] A file 1 sent (Job 5 submitted (1 copies, sent as-is)) — "
                                   "waiting for completion…",
                                   "[PRINT_PROCESSOR] A file 1 printed & verified (2 pages)",
                                   "[PRINT_PROCESSOR] A COMPLETED",
                               }));
}

TEST_F(Worker, EveryStatusReportIsOwedBeforeItIsSent) {
  // What the store holds at the moment each report reaches the central
  // service: a crash now must leave the report owed.
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  std::mutex mutex;
  services.before(Service::central, "PUT", "/order/job_status", [&](const httplib::Request& request) {
    const json body = json::parse(request.body);
    std::lock_guard lock(mutex);
    seen.emplace_back(body["new_job_status"], order(body["order_id"]).needs_report);
  });
  take("A", {1});
  process("A");
  take("B", {1});
  services.script(Service::central, "POST", "/order/accept", {409, "{}"});
  process("B");

  using Seen = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(seen, (Seen{{"queue", std::nullopt},  // no status change: the order is still queued
                        {"printing", "printing"},
                        {"completed", "completed"},
                        {"queue", std::nullopt},
                        {"failed", "failed"}}));
  EXPECT_FALSE(order("A").needs_report);
  EXPECT_EQ(order("A").reported_status, "completed");
  EXPECT_EQ(order("B").reported_status, "failed");
  EXPECT_FALSE(order("B").needs_report);
}

TEST_F(Worker, ARefusedAcceptanceFailsTheOrder) {
  for (int status : {404, 409}) {
    const std::string id = fmt::format("R{}", status);
    take(id, {1});
    services.script(Service::central, "POST", "/order/accept", {status, "{}"});
    process(id);
    EXPECT_EQ(order(id).status, "failed");
    EXPECT_EQ(order(id).fail_reason, "accept refused by central");
    EXPECT_EQ(services.reports(id), (std::vector<std::string>{"queue", "failed"}));
    EXPECT_EQ(count_lines(app, fmt::format("[PRINT_PROCESSOR] {} FAILED: accept refused by central", id)), 1u);
  }
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
  EXPECT_TRUE(profile().active_orders.empty());
}

TEST_F(Worker, AnAcceptanceErrorLeavesTheOrderQueuedForTheNextRound) {
  take("A", {1});
  services.script(Service::central, "POST", "/order/accept", {500, R"({"message":"busy"})"});
  process("A");
  EXPECT_EQ(order("A").status, "queued");
  EXPECT_TRUE(profile().active_orders.empty());
  const auto errors = lines_tagged(app, "[ACCEPT]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "[ACCEPT] A network error: accept refused (500) (will retry)");

  // Taken again once its back-off is over; "queue" is not said twice.
  ASSERT_TRUE(eventually([&] {
    processor::tick(app.context, backend::agent_flags(app.context), options);
    return order("A").status == "completed";
  }));
  EXPECT_EQ(services.reports("A"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(services.accepts().size(), 2u);
}

TEST_F(Worker, AnOrderWhoseAcceptanceKeepsFailingDoesNotStallTheOthers) {
  backend::AgentFlags flags = backend::agent_flags(app.context);
  const auto tick = [&] { processor::tick(app.context, flags, options); };
  take("A", {1});
  take("B", {1});
  take("C", {1});
  options.worker_pause = 1h;  // A's back-off outlasts the test
  services.script(Service::central, "POST", "/order/accept", {500, R"({"message":"busy"})"});
  tick();
  EXPECT_EQ(order("A").status, "queued");
  tick();
  EXPECT_EQ(order("B").status, "completed");
  tick();
  EXPECT_EQ(order("C").status, "completed");
  tick();  // only A is left, still backing off
  EXPECT_EQ(services.accepts(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(services.reports("A"), std::vector<std::string>{"queue"});

  // With short back-offs an order is retried until the central service takes it.
  options.worker_pause = 100ms;
  take("D", {1});
  services.script(Service::central, "POST", "/order/accept", {503, "{}"}, 2);
  ASSERT_TRUE(eventually([&] {
    tick();
    return order("D").status == "completed";
  }));
  const std::vector<std::string> accepts = services.accepts();
  EXPECT_EQ(std::count(accepts.begin(), accepts.end(), "D"), 3);
  EXPECT_EQ(services.reports("D"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(count_lines(app, "[ACCEPT] D network error: accept refused (503) (will retry)"), 2u);
}

TEST_F(Worker, OnceItsBackOffIsOverTheOldestOrderGoesFirst) {
  backend::AgentFlags flags = backend::agent_flags(app.context);
  take("A", {1});
  take("B", {1});
  take("C", {1});
  options.worker_pause = 300ms;
  services.script(Service::central, "POST", "/order/accept", {500, "{}"});
  processor::tick(app.context, flags, options);
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("B").status, "completed") << "A backs off, B does not wait for it";
  std::this_thread::sleep_for(300ms);
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("A").status, "completed");
  EXPECT_EQ(order("C").status, "queued");
}

TEST_F(Worker, AfterAnOutageOrdersAreAcceptedInArrivalOrder) {
  backend::AgentFlags flags = backend::agent_flags(app.context);
  const std::vector<std::string> ids = {"O1", "O2", "O3", "O4", "O5"};
  for (const std::string& id : ids) take(id, {1});
  options.worker_pause = 20ms;
  services.script(Service::central, "POST", "/order/accept", {503, "{}"}, 6);
  ASSERT_TRUE(eventually([&] {
    processor::tick(app.context, flags, options);
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return order(id).status == "completed"; });
  }));
  for (size_t i = 1; i < ids.size(); ++i)
    EXPECT_LT(*order(ids[i - 1]).accepted_at, *order(ids[i]).accepted_at) << ids[i - 1] << " before " << ids[i];
  EXPECT_GE(services.accepts().size(), 11u) << "every error was one request";
}

// The central service answers the oldest order's acceptance 400 every time
// and another's 500 once. A 4xx is its answer about that order, not a sign
// that it is away: the other orders are accepted meanwhile.
TEST_F(Worker, AnOrderTheServiceKeepsRefusingDoesNotStallTheQueue) {
  backend::AgentFlags flags = backend::agent_flags(app.context);
  take("A", {1});
  take("B", {1});
  take("C", {1});
  services.answer_accept("A", 400);
  options.worker_pause = 300ms;
  processor::tick(app.context, flags, options);
  services.script(Service::central, "POST", "/order/accept", {500, "{}"});
  processor::tick(app.context, flags, options);
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("C").status, "completed") << "tried at once, not kept behind a shared back-off";
  ASSERT_TRUE(eventually([&] {
    processor::tick(app.context, flags, options);
    return order("B").status == "completed";
  }));
  EXPECT_EQ(order("A").status, "queued");
  EXPECT_EQ(services.accepts().front(), "A");
}

// ---- a store that cannot be written ----

// A step of an order at which the disk fills up (orders.json and
// machines.json can no longer be replaced).
struct HeldStep {
  std::string id;  // the order, named for the step
  // The request at which it fills up (to the central service, or the
  // printer's "Print-Job"); "" before the round.
  std::string blocked_at;
  std::string status_after = "completed";
  bool files_done = false;  // every file printed on the printer: only its completion is left
};
const HeldStep kHeldSteps[] = {
    {"CLAIM", ""},                            // its claim is not saved
    {"ACCEPT", "POST /order/accept"},         // nor its acceptance
    {"PRINT", "GET /file/content"},           // nor the printer before the send
    {"JOB", "Print-Job"},                     // nor its job
    {"FILE", "PUT printing"},                 // nor the file printed
    {"DONE", "", "completed", true},          // nor its completion
    {"FAIL", "GET /file/content", "failed"},  // nor its failure
};

struct FullDisk : Worker {
  SharedText fill_at;

  void SetUp() override {
    Worker::SetUp();
    for (const char* at : {"POST /order/accept", "GET /file/content", "PUT printing"}) {
      const std::string step = at;
      const auto space = step.find(' ');
      const std::string path = step.starts_with("PUT") ? "/order/job_status" : step.substr(space + 1);
      services.before(Service::central, step.starts_with("PUT") ? "PUT" : step.substr(0, space), path,
                      [this, step](const httplib::Request& request) {
                        const std::string seen =
                            request.path == "/order/job_status"
                                ? fmt::format("PUT {}", json::parse(request.body)["new_job_status"].get<std::string>())
                                : request.method + " " + request.path;
                        if (fill_at.get() == step && seen == step) fill();
                      });
    }
    printer.before(IPP_OP_PRINT_JOB, [this] {
      if (fill_at.get() == "Print-Job") fill();
    });
  }
  void fill() {
    block_writes(store.path());
    block_writes(registry.path());
  }
  void empty() {
    unblock_writes(store.path());
    unblock_writes(registry.path());
    fill_at.set("");
  }
  // The order of the step stored, the disk to fill up at the step.
  void prepare(const HeldStep& step) {
    take(step.id, {1});
    printer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9, step.id + "-0"));
    printer.keep_jobs(reaching_back());
    if (step.status_after == "failed") services.script(Service::central, "GET", "/file/content", {500, "{}"});
    if (step.files_done) {
      OrderRecord done = order(step.id);
      done.last_printer = "P";
      done.status = "printing";
      done.reported_status = "printing";
      done.claimed_at = done.accepted_at = models::now_millis();
      done.files[0].done = true;
      put(done);
    }
    fill_at.set(step.blocked_at);
    if (step.blocked_at.empty()) fill();
  }
  size_t accepts(const std::string& id) {
    const auto all = services.accepts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), id));
  }
};

TEST_F(FullDisk, AnOrderWhoseChangeCannotBeSavedWaitsUntilItCanBe) {
  struct Case {
    HeldStep step;
    // while the disk is full
    size_t accepts;
    size_t print_jobs;
    std::vector<std::string> reports;
    std::string stored_status;
    // once it has room again
    std::vector<std::string> reports_after;
  };
  const std::vector<std::string> all_said = {"queue", "printing", "completed"};
  const Case cases[] = {
      {kHeldSteps[0], 0, 0, {}, "queued", all_said},
      {kHeldSteps[1], 1, 0, {"queue"}, "queued", all_said},
      {kHeldSteps[2], 1, 0, {"queue"}, "accepted", all_said},
      {kHeldSteps[3], 1, 1, {"queue"}, "accepted", {"queue", "completed"}},
      {kHeldSteps[4], 1, 1, {"queue", "printing"}, "printing", all_said},
      {kHeldSteps[5], 0, 0, {}, "printing", {"completed"}},
      {kHeldSteps[6], 1, 0, {"queue"}, "accepted", {"queue", "failed"}},
  };
  backend::AgentFlags flags = backend::agent_flags(app.context);
  for (const Case& c : cases) {
    const std::string& id = c.step.id;
    SCOPED_TRACE(id);
    prepare(c.step);
    const size_t print_jobs_before = printer.request_count(IPP_OP_PRINT_JOB);
    for (int round = 0; round < 4; ++round) processor::tick(app.context, flags, options);
    processor::watchdog_pass(app.context, options);

    EXPECT_EQ(accepts(id), c.accepts);
    EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB) - print_jobs_before, c.print_jobs);
    EXPECT_EQ(services.reports(id), c.reports);
    EXPECT_EQ(order(id).status, c.stored_status);
    const auto said = lines_tagged(app, "[PRINT_PROCESSOR] order store cannot be written: ");
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said.back().ends_with(fmt::format(" — {} is left as it is until its change can be saved", id)))
        << said.back();
    EXPECT_EQ(log_lines(app).back().level, "error");

    // Room again: taken up where it stood, on the one printer, nothing done
    // twice, and the printer holds no order once it has ended.
    empty();
    ASSERT_TRUE(eventually([&] {
      processor::tick(app.context, flags, options);
      return models::is_terminal_status(order(id).status);
    }));
    processor::tick(app.context, flags, options);
    EXPECT_EQ(order(id).status, c.step.status_after);
    EXPECT_EQ(accepts(id), c.step.files_done ? 0u : 1u);
    EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB) - print_jobs_before,
              c.step.status_after == "failed" || c.step.files_done ? 0u : 1u);
    EXPECT_EQ(services.reports(id), c.reports_after);
    EXPECT_TRUE(profile().active_orders.empty());
    EXPECT_EQ(count_lines(app, fmt::format(" — {} is left as it is", id)), 1u) << "said once";
    EXPECT_EQ(
        count_lines(app, fmt::format("[PRINT_PROCESSOR] order store can be written again — {} is taken up again", id)),
        1u);
    EXPECT_EQ(count_lines(app, "no usable printer"), 0u);
  }
}

// The agent's worker is stopped and another started while an order is held
// (the operator stopped and started the agent, or logged out and in): the
// new worker makes the held change once the disk has room again.
TEST_F(FullDisk, AHeldOrderOutlivesTheWorkerThatHeldIt) {
  ScopedEnv auth_url{"TOLVASKE_AUTH_URL", services.auth_url()};
  struct Way {
    std::string name;
    std::function<void()> restart;
  };
  const Way ways[] = {
      {"stop and start",
       [&] {
         backend::shutdown(app.context);
         ASSERT_TRUE(eventually([&] { return tasks_left(app.context); }));
         backend::ensure_started(app.context, options);
       }},
      {"log out and in",
       [&] {
         ASSERT_TRUE(call(app.context, "logout").has_value());
         ASSERT_TRUE(eventually([&] { return tasks_left(app.context); }));
         ASSERT_TRUE(call(app.context, "login", {{"id", kOperatorId}, {"password", kOperatorPassword}}).has_value());
       }},
  };
  for (const Way& way : ways) {
    for (HeldStep step : kHeldSteps) {
      step.id += "-" + std::to_string(&way - ways);
      SCOPED_TRACE(way.name + ": " + step.id);
      prepare(step);
      const size_t print_jobs_before = printer.request_count(IPP_OP_PRINT_JOB);
      backend::ensure_started(app.context, options);
      ASSERT_TRUE(wait_for_line(app, fmt::format(" — {} is left as it is", step.id)));
      way.restart();
      empty();
      // Ended and reported.
      ASSERT_TRUE(eventually([&] { return services.job_status(step.id) == step.status_after; }));
      stop_agent(app);
      EXPECT_EQ(order(step.id).status, step.status_after);
      EXPECT_LE(printer.request_count(IPP_OP_PRINT_JOB) - print_jobs_before, 1u);
      const auto reports = services.reports(step.id);
      EXPECT_EQ(std::count(reports.begin(), reports.end(), step.status_after), 1);
    }
  }
}

// An entry left on a printer by a release that could not be saved never
// keeps the order from that printer.
TEST_F(Worker, AHoldLeftOnAPrinterNeverKeepsTheOrderFromIt) {
  take("A", {1});
  registry.attach_order("P", "A");
  processor::tick(app.context, backend::agent_flags(app.context), options);
  EXPECT_EQ(order("A").status, "completed");
  EXPECT_TRUE(profile().active_orders.empty());
}

TEST_F(Worker, AFinalReportIsNeverFollowedByAnEarlierOne) {
  // A printing order that owes "printing" and whose job has failed.
  const auto failing = [&](const std::string& id) {
    OrderRecord o = take(id, {1});
    o.status = "printing";
    o.reported_status = "queue";
    o.needs_report = "printing";
    o.last_printer = "P";
    put(o);
  };
  // The store fills up before the order can be marked failed: "failed" is
  // not reported, since the store still holds the order as printing.
  failing("FULL");
  block_writes(store.path());
  processor::fail_order(app.context, store, registry, "FULL", "P", "boom", options);
  processor::watchdog_pass(app.context, options);
  processor::watchdog_pass(app.context, options);
  unblock_writes(store.path());
  EXPECT_TRUE(services.reports("FULL").empty());
  EXPECT_EQ(order("FULL").status, "printing");
  EXPECT_EQ(count_lines(app, "order store cannot be written: "), 1u);

  // The store fills up as a final report goes out: its record is lost, the
  // report is not sent again, and the record is retried once it can be saved.
  SharedText block_on;
  services.before(Service::central, "PUT", "/order/job_status", [&](const httplib::Request& request) {
    if (json::parse(request.body)["new_job_status"] == block_on.get()) block_writes(store.path());
  });
  failing("LOST-F");
  block_on.set("failed");
  processor::fail_order(app.context, store, registry, "LOST-F", "P", "boom", options);
  unblock_writes(store.path());
  take("LOST-C", {1});
  block_on.set("completed");
  process("LOST-C");
  processor::watchdog_pass(app.context, options);
  processor::watchdog_pass(app.context, options);
  unblock_writes(store.path());
  block_on.set("");
  processor::watchdog_pass(app.context, options);

  EXPECT_EQ(services.reports("LOST-F"), std::vector<std::string>{"failed"});
  EXPECT_EQ(services.reports("LOST-C"), (std::vector<std::string>{"queue", "printing", "completed"}));
  EXPECT_EQ(count_lines(app, "[WATCHDOG]"), 0u);
  for (const auto& [id, status] : {std::pair{"LOST-F", "failed"}, {"LOST-C", "completed"}}) {
    EXPECT_EQ(order(id).status, status);
    EXPECT_EQ(order(id).reported_status, status);
    EXPECT_FALSE(order(id).needs_report) << id;
  }
}

TEST_F(Worker, AnOrderFoundGoneIsNotLeftOnThePrinter) {
  OrderRecord ghost;
  ghost.order_id = "GONE";
  ghost.status = "queued";
  processor::process_order(app.context, ghost, "P", printer.uri(), options);
  EXPECT_TRUE(profile().active_orders.empty());
}

TEST_F(Worker, AnOrderAlreadyPrintingGoesOnWithoutAcceptance) {
  take("A", {2, 2});
  store.mark_accepted("A");
  store.mark_printing("A", std::nullopt);
  store.mark_file_done("A", 0);
  process("A");
  EXPECT_TRUE(services.accepts().empty());
  EXPECT_EQ(services.reports("A"), std::vector<std::string>{"completed"});
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 1u);
  EXPECT_STREQ(ippGetString(ippFindAttribute(printer.last(IPP_OP_PRINT_JOB), "job-name", IPP_TAG_NAME), 0, nullptr),
               "A-1");
}

// ---- the worker's rounds ----

TEST_F(Worker, TickTakesTheOldestWorkableOrderUnlessPaused) {
  OrderRecord odd;
  odd.order_id = "ODD";
  odd.status = "mystery";  // never picked, but counted while orders are held
  odd.created_at = 1;
  put(odd);
  take("A", {1});
  take("B", {1});
  backend::AgentFlags flags = backend::agent_flags(app.context);

  flags.set_paused(true);
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("A").status, "queued");
  EXPECT_TRUE(log_lines(app).empty());

  flags.set_paused(false);
  registry.set_page_count("P", 0);  // no usable printer
  processor::tick(app.context, flags, options);
  EXPECT_EQ(log_lines(app).back().level, "warn");
  EXPECT_EQ(log_lines(app).back().message,
            "[PRINT_PROCESSOR] holding 2 queued and 1 other order(s) — no usable printer");
  // An order already accepted is not called queued.
  store.mark_accepted("B");
  processor::tick(app.context, flags, options);
  EXPECT_EQ(log_lines(app).back().message,
            "[PRINT_PROCESSOR] holding 1 queued, 1 accepted and 1 other order(s) — no usable printer");

  registry.set_page_count("P", 100);
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("A").status, "completed");
  EXPECT_EQ(order("B").status, "accepted") << "one order a round";
}

TEST_F(Worker, AStartingWorkerFreesPrintersOfOrdersLeftByACrash) {
  registry.attach_order("P", "X");
  registry.attach_order("P", "Y");
  store_printer(app.context, "Q", "http://127.0.0.1:9/ipp/print");
  registry.attach_order("Q", "Z");
  backend::ensure_started(app.context, options);
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  EXPECT_TRUE(eventually([&] { return profile("P").active_orders.empty() && profile("Q").active_orders.empty(); }));
}

TEST_F(Worker, AStartingWorkerRemovesTheSpoolDirsOfEndedAndUnknownOrders) {
  registry.set_page_count("P", 0);  // nothing is printed meanwhile
  const std::pair<std::string, std::string> stored[] = {
      {"Q", "queued"},    {"A", "accepted"}, {"PR", "printing"}, {"ODD", "mystery"},
      {"C", "completed"}, {"F", "failed"},   {"X", "cancelled"},
  };
  for (const auto& [id, status] : stored) {
    OrderRecord o;
    o.order_id = id;
    o.status = status;
    o.created_at = models::now_millis();
    put(o);
    write_text(backend::downloader::spool_dir(app.context, id) / "0_doc.pdf", "customer's document");
  }
  write_text(backend::downloader::spool_dir(app.context, "GHOST") / "0_doc.pdf", "customer's document");
  const fs::path outside = app.root / "outside";
  write_text(outside / "keep.pdf", "keep");
  fs::create_directory_symlink(outside, backend::downloader::spool_dir(app.context, "C") / "link");
  fs::create_directory_symlink(outside, backend::downloader::spool_dir(app.context, "LINKED"));

  backend::ensure_started(app.context, options);
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  stop_agent(app);  // its first round has run by the time it has left
  for (const auto& [id, status] : stored) {
    const fs::path doc = backend::downloader::spool_dir(app.context, id) / "0_doc.pdf";
    EXPECT_EQ(fs::exists(doc), !models::is_terminal_status(status)) << id;
  }
  for (const char* id : {"C", "F", "X", "GHOST", "LINKED"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(backend::downloader::spool_dir(app.context, id)))) << id;
  EXPECT_EQ(read_text(outside / "keep.pdf"), "keep");
}

TEST_F(Worker, AStoreThatReadsEmptyLeavesTheSpoolAlone) {
  write_text(store.path(), "{not json");
  const fs::path doc = backend::downloader::spool_dir(app.context, "Q") / "0_doc.pdf";
  write_text(doc, "customer's document");
  backend::ensure_started(app.context, options);
  ASSERT_TRUE(wait_for_line(app, "[PRINT_PROCESSOR] started"));
  stop_agent(app);
  EXPECT_TRUE(fs::exists(doc));
}

TEST_F(Worker, TheWatchdogRunsOnEveryThirdRound) {
  // Each round says it holds the order; every third also retries the report.
  OrderRecord owed;
  owed.order_id = "OWED";
  owed.status = "queued";
  owed.location_id = "L1";
  owed.needs_report = "printing";
  owed.created_at = models::now_millis();
  put(owed);
  registry.set_page_count("P", 0);
  services.script(Service::central, "PUT", "/order/job_status", {503, "{}"}, -1);
  backend::ensure_started(app.context, options);
  ASSERT_TRUE(eventually([&] { return count_lines(app, "[WATCHDOG]") >= 3; }));
  stop_agent(app);
  std::string rounds;
  for (const std::string& line : log_messages(app)) {
    if (line.starts_with("[WATCHDOG] retrying lost report OWED -> printing")) rounds += "W";
    if (line.starts_with("[PRINT_PROCESSOR] holding 1 queued order(s)")) rounds += "h";
  }
  EXPECT_TRUE(rounds.starts_with("hhWhhhWhhhWh")) << rounds;
}

TEST_F(Worker, TheWatchdogResendsOwedReports) {
  struct Case {
    std::string id;
    FakeReply answer;
    std::optional<std::string> reported;
    std::optional<std::string> owed;
  };
  const Case cases[] = {
      // in the order the store lists them
      {"E", {500, "{}"}, std::nullopt, "printing"},
      {"F", {404, "{}"}, "cancelled", std::nullopt},
      {"T", {200, "{}"}, "printing", std::nullopt},
  };
  for (const Case& c : cases) {
    OrderRecord o;
    o.order_id = c.id;
    o.location_id = "L1";
    o.status = "completed";  // terminal orders are resent too
    o.needs_report = "printing";
    o.created_at = models::now_millis();
    put(o);
    services.add_order(relay_order(c.id, {1}));
  }
  for (const Case& c : cases) services.script(Service::central, "PUT", "/order/job_status", c.answer);
  processor::watchdog_pass(app.context, options);
  for (const Case& c : cases) {
    EXPECT_EQ(services.reports(c.id), std::vector<std::string>{"printing"}) << c.id;
    EXPECT_EQ(order(c.id).reported_status, c.reported) << c.id;
    EXPECT_EQ(order(c.id).needs_report, c.owed) << c.id;
    EXPECT_EQ(count_lines(app, fmt::format("[WATCHDOG] retrying lost report {} -> printing", c.id)), 1u);
  }
  EXPECT_EQ(log_lines(app).size(), 3u) << "an error while resending is not logged";
}

TEST_F(Worker, TheWatchdogFailsOrdersStuckForOverFiveMinutes) {
  const int64_t now = models::now_millis();
  struct Case {
    std::string id;
    std::string status;
    int64_t created_at;
    int64_t updated_at;
    std::string after;
  };
  const Case cases[] = {
      {"FRESH", "accepted", now - 600'000, now - 290'000, "accepted"},  // updated lately
      {"OLD-A", "accepted", now - 300'001, now - 400'000, "failed"},
      {"OLD-P", "printing", now - 900'000, now - 300'001, "failed"},
      {"OLD-Q", "queued", now - 900'000, now - 900'000, "queued"},  // never failed by the watchdog
  };
  for (const Case& c : cases) {
    OrderRecord o;
    o.order_id = c.id;
    o.location_id = "L1";
    o.status = c.status;
    o.created_at = c.created_at;
    o.updated_at = c.updated_at;
    o.last_printer = "P";
    put(o);
    services.add_order(relay_order(c.id, {1}));
  }
  processor::watchdog_pass(app.context, options);
  for (const Case& c : cases) EXPECT_EQ(order(c.id).status, c.after) << c.id;
  EXPECT_EQ(order("OLD-A").fail_reason, "stuck_in_accepted > 5min");
  EXPECT_EQ(order("OLD-P").fail_reason, "stuck_in_printing > 5min");
  EXPECT_EQ(count_lines(app, "[WATCHDOG] OLD-A stuck_in_accepted > 5min — failing"), 1u);
  EXPECT_EQ(count_lines(app, "[WATCHDOG] OLD-P stuck_in_printing > 5min — failing"), 1u);
  EXPECT_EQ(services.reports("OLD-P"), std::vector<std::string>{"failed"});
}

// ---- failure and reports ----

TEST_F(Worker, FailingCancelsOnlyTheOrdersOwnLiveJobs) {
  struct Case {
    std::string job_name;
    int state;
    bool cancelled;
  };
  const Case cases[] = {
      {"A-0", 5, true},    {"A-3", 3, true},  {"A-0", 4, true},
      {"A-0", 6, true},    {"A-0", 9, false},  // done: nothing to cancel
      {"A-0", 7, false},   {"B-0", 5, false},  // another order's job under a reused id
      {"A-2-0", 5, false},                     // order "A-2", not "A"
      {"", 5, false},
  };
  for (const Case& c : cases) {
    IppPeer peer;
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(c.state, c.job_name));
    peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
    store_printer(app.context, "Q", peer.uri());
    OrderRecord o;
    o.order_id = "A";
    o.status = "printing";
    o.job_refs = {"17"};
    o.last_printer = "Q";
    put(o);
    processor::cancel_order_jobs(app.context, store, "A", options);
    ASSERT_TRUE(beside_done());
    EXPECT_EQ(peer.request_count(IPP_OP_CANCEL_JOB), c.cancelled ? 1u : 0u) << c.job_name << " " << c.state;
  }
}

TEST_F(Worker, FailOrderCancelsMarksReportsAndFrees) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(5, "A-0"));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  store_printer(app.context, "Q", peer.uri());
  take("A", {1});
  store.mark_accepted("A");
  store.mark_printing("A", "17");
  store.mark_printing("A", "18");
  store.mark_printing("A", "abc");
  store.remember_printer("A", "Q");
  registry.attach_order("P", "A");
  const fs::path spool = backend::downloader::spool_dir(app.context, "A");
  fs::create_directories(spool);
  const std::string reason = "R" + std::string(400, 'x');

  processor::fail_order(app.context, store, registry, "A", "P", reason, options);
  ASSERT_TRUE(beside_done()) << "its jobs are cancelled beside the rounds";
  EXPECT_EQ(peer.job_ids(IPP_OP_CANCEL_JOB), (std::vector<int>{17, 18}));
  EXPECT_EQ(order("A").status, "failed");
  EXPECT_EQ(order("A").fail_reason, reason.substr(0, 300));
  EXPECT_EQ(services.reports("A"), std::vector<std::string>{"failed"});
  EXPECT_EQ(order("A").reported_status, "failed");
  EXPECT_TRUE(profile().active_orders.empty());
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_EQ(log_messages(app), (std::vector<std::string>{"[PRINT_PROCESSOR] A FAILED: " + reason,
                                                         "[PRINT_PROCESSOR] cancelled 2 job(s) for A"}));

  // Already terminal: logged, jobs cancelled, the rest freed; status and reports kept.
  processor::fail_order(app.context, store, registry, "A", "P", "again", options);
  ASSERT_TRUE(beside_done());
  EXPECT_EQ(order("A").fail_reason, reason.substr(0, 300));
  EXPECT_EQ(services.reports("A").size(), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_CANCEL_JOB), 4u);
}

TEST_F(Worker, NoCancelOnAVirtualPrinter) {
  for (const char* name : {"virtual", "virtual-pdf"}) {
    IppPeer peer;
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(5, "V-0"));
    store_printer(app.context, name, peer.uri());
    OrderRecord o;
    o.order_id = "V";
    o.location_id = "L1";
    o.status = "printing";
    o.job_refs = {"3"};
    o.last_printer = name;
    put(o);
    services.add_order(relay_order("V", {1}));
    processor::fail_order(app.context, store, registry, "V", name, "x", options);
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_EQ(order("V").status, "failed");
  }
  EXPECT_EQ(count_lines(app, "cancelled"), 0u);
}

TEST_F(Worker, ReportStatusMapsAndClosesReports) {
  take("A", {1});
  const auto report = [&](const std::string& local) {
    processor::report_status(app.context, store, "A", local, options);
  };
  report("queued");
  report("cancelled");
  EXPECT_TRUE(services.reports("A").empty());
  report("accepted");
  EXPECT_EQ(services.reports("A"), std::vector<std::string>{"queue"});
  EXPECT_EQ(order("A").reported_status, "queue");

  services.script(Service::central, "PUT", "/order/job_status", {502, "{}"});
  report("printing");
  EXPECT_EQ(order("A").needs_report, "printing");
  EXPECT_EQ(order("A").reported_status, "queue");
  EXPECT_EQ(log_lines(app).back().level, "error");
  EXPECT_EQ(log_lines(app).back().message,
            "[ORDERS] report A->printing failed: status update rejected (502) (queued for retry)");

  services.script(Service::central, "PUT", "/order/job_status", {409, "{}"});
  report("printing");
  EXPECT_EQ(order("A").reported_status, "cancelled");
  EXPECT_FALSE(order("A").needs_report);
  EXPECT_EQ(log_lines(app).back().message, "[ORDERS] A closed at central; stopping reports");
  const size_t sent = services.reports("A").size();
  report("failed");
  EXPECT_EQ(services.reports("A").size(), sent);

  take("B", {1});
  processor::report_status(app.context, store, "B", "completed", options);
  processor::report_status(app.context, store, "B", "failed", options);
  EXPECT_EQ(services.reports("B"), std::vector<std::string>{"completed"});
}

// ---- printing ----

TEST_F(Worker, PagesChargedFollowTheSelectionAndCopies) {
  struct Case {
    uint32_t page_count;
    json configuration;
    uint32_t charged;
  };
  const json range = {
      {"copies", 3},
      {"advance_config", {{"x", {{"fileName", "doc0.pdf"}, {"pageMode", "custom"}, {"pageRange", "2-4"}}}}}};
  const Case cases[] = {
      {10, range, 9},
      {10, {{"copies", 3}}, 30},
      {0, range, 0},
      {0, {{"copies", 3}}, 0},
      {4'000'000'000u, {{"copies", 2}}, 4'294'967'295u},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("C{}", n++);
    registry.set_page_count("P", 4'294'967'295u);
    take(id, {10}, c.configuration);
    OrderRecord o = order(id);
    o.files[0].page_count = c.page_count;
    o.status = "accepted";
    put(o);
    ASSERT_TRUE(processor::print_all_files(app.context, o, "P", printer.uri(), options)) << id;
    EXPECT_EQ(4'294'967'295u - profile().config.page_count, c.charged) << id;
    EXPECT_EQ(log_messages(app).back(),
              fmt::format("[PRINT_PROCESSOR] {} file 0 printed & verified ({} pages)", id, c.charged));
  }
}

TEST_F(Worker, SelectedPagesReachThePrinterInTheAskedOrder) {
  const json config = {
      {"advance_config",
       {{"t0", {{"fileName", "doc0.pdf"}, {"pageMode", "custom"}, {"pageRange", "2-4"}, {"reverseOrder", true}}}}}};
  take("A", {5}, config);
  process("A");
  ASSERT_EQ(order("A").status, "completed") << order("A").fail_reason.value_or("");
  ReceivedRequest* sent = nullptr;
  ASSERT_TRUE(printer.last(IPP_OP_PRINT_JOB, &sent));
  const fs::path kept = app.root / "received.pdf";
  write_text(kept, sent->document);
  EXPECT_EQ(page_labels(kept), (std::vector<std::string>{"PAGE-4", "PAGE-3", "PAGE-2"}));
}

TEST_F(Worker, APreparationFailureFailsOnlyWithAPageList) {
  // Not a PDF: qpdf refuses it.
  const auto offer_broken = [&](const std::string& id, const json& configuration) {
    services.add_order(relay_order(id, {2}, configuration));
    services.add_file(id + "-f0", "not a pdf");
    store.ingest({*server::parse_central_order(relay_order(id, {2}, configuration))});
  };
  offer_broken("R", {{"advance_config", {{"x", {{"fileName", "doc0.pdf"}, {"reverseOrder", true}}}}}});
  process("R");
  EXPECT_EQ(order("R").status, "completed");
  const auto advance = lines_tagged(app, "[ADVANCE]");
  ASSERT_EQ(advance.size(), 1u);
  EXPECT_TRUE(advance[0].starts_with("[ADVANCE] R/doc0.pdf printing in normal order: ")) << advance[0];

  offer_broken("L",
               {{"advance_config", {{"x", {{"fileName", "doc0.pdf"}, {"pageMode", "custom"}, {"pageRange", "1"}}}}}});
  process("L");
  EXPECT_EQ(order("L").status, "failed");
  EXPECT_TRUE(order("L").fail_reason->starts_with("advance config failed: ")) << *order("L").fail_reason;
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 1u);
}

TEST_F(Worker, APrinterWithoutJobIdIsTrusted) {
  printer.answer(IPP_OP_PRINT_JOB, print_job_answer(0));
  take("A", {2});
  process("A");
  EXPECT_EQ(order("A").status, "completed");
  EXPECT_TRUE(order("A").job_refs.empty());
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] printer did not return a job-id — trusting submission"), 1u);
  EXPECT_EQ(printer.request_count(IPP_OP_GET_JOB_ATTRIBUTES), 0u);
  EXPECT_EQ(profile().config.page_count, 998u);
}

TEST_F(Worker, AJobThatDoesNotCompleteFailsTheOrderAndIsCancelled) {
  printer.answer_in_turn(IPP_OP_GET_JOB_ATTRIBUTES,
                         {{200, job_answer(5, "A-0")}, {200, job_answer(8, "A-0")}, {200, job_answer(5, "A-0")}});
  printer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  take("A", {1});
  process("A");
  EXPECT_EQ(order("A").status, "failed");
  EXPECT_EQ(order("A").fail_reason, "stuck_or_unverified_in_printing (job 5)");
  EXPECT_EQ(services.reports("A"), (std::vector<std::string>{"queue", "printing", "failed"}));
  ASSERT_TRUE(beside_done());
  EXPECT_EQ(printer.request_count(IPP_OP_CANCEL_JOB), 1u);
  EXPECT_FALSE(order("A").files[0].done);
  EXPECT_EQ(profile().config.page_count, 1000u);
}

TEST_F(Worker, WaitJobDoneFollowsTheStates) {
  using Answers = std::vector<Answer>;
  printer.answer_in_turn(IPP_OP_GET_JOB_ATTRIBUTES,
                         Answers{{200, job_answer(5)}, {200, job_answer(5)}, {200, job_answer(9)}});
  EXPECT_TRUE(processor::wait_job_done(app.context, "A", printer.uri(), 5, options));
  EXPECT_EQ(printer.request_count(IPP_OP_GET_JOB_ATTRIBUTES), 3u);
  printer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(7));
  EXPECT_FALSE(processor::wait_job_done(app.context, "A", printer.uri(), 5, options));
  // Failed queries are passed over until the deadline.
  printer.answer(IPP_OP_GET_JOB_ATTRIBUTES, Answer{500, ""});
  options.job_deadline = 300ms;
  EXPECT_FALSE(processor::wait_job_done(app.context, "A", printer.uri(), 5, options));
}

// What the job's printer says while the job is followed is told once each
// time it changes: silent, answering again, or answering without the job
// (restarted, it forgot it).
TEST_F(Worker, WhatAFollowedJobsPrinterSaysIsToldOnceEachWay) {
  const Answer off{503, ""};
  const Answer running{200, job_answer(5)};
  const Answer done{200, job_answer(9)};
  const Answer unknown{200, ipp_response(0x0406)};
  const std::string silent =
      "its printer does not answer (Job status request failed: HTTP request error: 503) — still waiting for it";
  const std::string again = "its printer answers again";
  const std::string forgot =
      "its printer answers but does not know the job (Printer rejected job status request (ClientErrorNotFound)) — "
      "waiting for it until the deadline";
  struct Case {
    std::string what;
    std::vector<Answer> answers;  // Get-Job-Attributes in turn, the last repeated
    bool completed;
    std::vector<std::string> said;  // after "[PRINT_PROCESSOR] A job 5: "
  };
  const Case cases[] = {
      {"switched off for a while, twice",
       {running, off, off, off, running, off, done},
       true,
       {silent, again, silent, again}},
      {"restarted, and the job forgotten", {running, off, off, unknown}, false, {silent, forgot}},
      {"forgets the job while answering", {running, unknown}, false, {forgot}},
      {"finds it again", {unknown, unknown, running, done}, true, {forgot, "its printer knows the job again"}},
  };
  options.job_deadline = 1'500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IppPeer peer;
    peer.answer_in_turn(IPP_OP_GET_JOB_ATTRIBUTES, c.answers);
    const size_t before = log_lines(app).size();
    EXPECT_EQ(processor::wait_job_done(app.context, "A", peer.uri(), 5, options), c.completed);
    std::vector<std::string> said;
    std::vector<std::string> levels;
    const auto lines = log_lines(app);
    for (size_t i = before; i < lines.size(); ++i) {
      ASSERT_TRUE(lines[i].message.starts_with("[PRINT_PROCESSOR] A job 5: ")) << lines[i].message;
      said.push_back(lines[i].message.substr(std::string_view("[PRINT_PROCESSOR] A job 5: ").size()));
      levels.push_back(lines[i].level);
    }
    EXPECT_EQ(said, c.said);
    for (size_t i = 0; i < said.size(); ++i)
      EXPECT_EQ(levels[i], said[i] == silent || said[i] == forgot ? "warn" : "info");
  }
}

TEST_F(Worker, ASilentPrinterCannotHoldTheWaitPastItsDeadline) {
  // The answer "completed" comes only after the deadline: a query that
  // waited for it would report the job done.
  printer.answer(IPP_OP_GET_JOB_ATTRIBUTES, Answer{200, job_answer(9), 2'500});
  options.job_deadline = 500ms;
  options.ipp.request = 30s;
  EXPECT_FALSE(processor::wait_job_done(app.context, "A", printer.uri(), 5, options));
}

// ---- never twice ----

TEST_F(Worker, TakenUpAgainAfterARestartTheLastJobDecides) {
  using Answers = std::vector<Answer>;
  struct Case {
    std::string name;
    std::string last_printer;
    Answers answers;  // Get-Job-Attributes in turn
    JobBook book;     // Get-Jobs
    int print_jobs;
    std::string status;
    std::string line;
  };
  const Case cases[] = {
      {"completed",
       "P",
       {{200, job_answer(9, "R-0")}},
       reaching_back(),
       0,
       "completed",
       "[PRINT_PROCESSOR] R file 0 was already printed as job 7 — not sent again"},
      {"still printing",
       "P",
       {{200, job_answer(5, "R-0")}, {200, job_answer(5, "R-0")}, {200, job_answer(9, "R-0")}},
       reaching_back(),
       0,
       "completed",
       "[PRINT_PROCESSOR] R file 0 is still on the printer as job 7 — waiting for completion…"},
      {"other name",
       "P",
       {{200, job_answer(9, "Q-0")}, {200, job_answer(9)}},
       reaching_back(),
       1,
       "completed",
       "[PRINT_PROCESSOR] R file 0: earlier job 7 is named 'Q-0'; R-0 is on none of 1 printer(s) — resubmitting"},
      {"gone",
       "P",
       {{400, ""}, {200, job_answer(9)}},
       reaching_back(),
       1,
       "completed",
       "[PRINT_PROCESSOR] R file 0: earlier job 7 cannot be checked: "},
      // The printer's history does not reach back: it cannot tell.
      {"other name, no older jobs",
       "P",
       {{200, job_answer(9, "Q-0")}},
       {},
       0,
       "failed",
       "[PRINT_PROCESSOR] R file 0: earlier job 7 is named 'Q-0'; R-0 is not on \"P\", whose finished jobs do not "
       "reach back before the send — not sent again"},
      // Ended as following it would have ended the order.
      {"aborted",
       "P",
       {{200, job_answer(8, "R-0")}},
       reaching_back(),
       0,
       "failed",
       "[PRINT_PROCESSOR] R file 0: earlier job 7 ended aborted — not sent again"},
      {"canceled",
       "P",
       {{200, job_answer(7, "R-0")}},
       reaching_back(),
       0,
       "failed",
       "[PRINT_PROCESSOR] R file 0: earlier job 7 ended canceled — not sent again"},
      {"printer unknown",
       "NOPE",
       {{200, job_answer(9)}},
       reaching_back(),
       0,
       "failed",
       "[PRINT_PROCESSOR] R file 0: earlier job R-0 went to \"NOPE\", which is not known — not sent again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    peer.answer(IPP_OP_PRINT_JOB, print_job_answer(8));
    peer.answer_in_turn(IPP_OP_GET_JOB_ATTRIBUTES, c.answers);
    peer.keep_jobs(c.book);
    store_printer(app.context, "P", peer.uri(), 1, 1000);
    offer_order(services, "R", {3});
    OrderRecord o = *server::parse_central_order(relay_order("R", {3}));
    o.status = "printing";
    o.job_refs = {"7"};
    o.last_printer = c.last_printer;
    o.last_printer_up_time = peer.up_time() - 2;
    o.reported_status = "printing";
    o.claimed_at = o.accepted_at = models::now_millis() - 2'000;
    put(o);
    const size_t lines_before = log_lines(app).size();
    const size_t reports_before = services.reports("R").size();
    processor::process_order(app.context, o, "P", peer.uri(), options);

    EXPECT_EQ(order("R").status, c.status);
    EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), static_cast<size_t>(c.print_jobs));
    EXPECT_EQ(profile().config.page_count, c.status == "completed" ? 997u : 1000u)
        << "the file's pages are charged once";
    const auto lines = log_messages(app);
    ASSERT_GT(lines.size(), lines_before);
    EXPECT_TRUE(lines[lines_before].starts_with(c.line)) << lines[lines_before];
    const auto level = log_lines(app)[lines_before].level;
    EXPECT_EQ(level, c.status == "completed" && c.print_jobs == 0 ? "info" : "warn");
    if (c.status == "failed") {
      EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job 7)");
      const auto reports = services.reports("R");
      EXPECT_EQ(std::vector<std::string>(reports.begin() + reports_before, reports.end()),
                std::vector<std::string>{"failed"});
    }
  }
}

TEST_F(Worker, AJobAPrinterTookBeforeACrashIsFoundByItsName) {
  struct Case {
    std::string name;
    JobBook on_p;  // the jobs of the printer the order went to last
    JobBook on_q;  // the jobs of the other stored printer
    int print_jobs;
    std::string line;
    std::string printed_on;  // where the file's pages are charged; "" when it failed
    std::string job_ref;     // the job the order ends with
  };
  const Case cases[] = {
      {"printed",
       {.jobs = {{11, 9, "S-0"}, {12, 9, "R-0"}, {13, 5, "R-0-0"}}},
       {.jobs = {}},
       0,
       "[PRINT_PROCESSOR] R file 0 was already printed as job 12 — not sent again",
       "P",
       "12"},
      {"still printing",
       {.jobs = {{12, 5, "R-0"}}},
       {.jobs = {}},
       0,
       "[PRINT_PROCESSOR] R file 0 is still on the printer as job 12 — waiting for completion…",
       "P",
       "12"},
      {"on the other printer",
       {.jobs = {{12, 9, "S-0"}}},
       {.jobs = {{4, 9, "R-0"}}},
       0,
       "[PRINT_PROCESSOR] R file 0 was already printed as job 4 — not sent again",
       "Q",
       "4"},
      {"printed beats aborted",
       {.jobs = {{12, 8, "R-0"}, {14, 9, "R-0"}}},
       {.jobs = {}},
       0,
       "[PRINT_PROCESSOR] R file 0 was already printed as job 14 — not sent again",
       "P",
       "14"},
      {"aborted",
       reaching_back({{12, 8, "R-0"}}),
       {.jobs = {}},
       0,
       "[PRINT_PROCESSOR] R file 0: earlier job 12 ended aborted — not sent again",
       "",
       ""},
      {"on no printer",
       reaching_back({{12, 9, "R-1"}}),
       {.jobs = {}},
       1,
       "[PRINT_PROCESSOR] R file 0: earlier job R-0 is on none of 2 printer(s) — resubmitting",
       "P",
       "8"},
      {"on no printer whose history reaches back",
       {.jobs = {{12, 9, "R-1"}}, .ages = {.seconds = {{12, 1}}}},
       reaching_back(),  // only the order's last printer can tell
       0,
       "[PRINT_PROCESSOR] R file 0: earlier job R-0 is not on \"P\", whose finished jobs do not reach back before "
       "the send — not sent again",
       "",
       ""},
      {"another printer that cannot tell",  // only the order's last printer can hold it back
       reaching_back(),
       {.first = {{400, ""}}},
       1,
       "[PRINT_PROCESSOR] R file 0: earlier job R-0 cannot be checked on \"Q\": Job list request failed: HTTP "
       "request error: 400; R-0 is on none of 2 printer(s) — resubmitting",
       "P",
       "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IppPeer p, q;
    for (IppPeer* peer : {&p, &q}) {
      peer->answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
      peer->answer(IPP_OP_PRINT_JOB, print_job_answer(8));
      peer->answer_in_turn(IPP_OP_GET_JOB_ATTRIBUTES, {{200, job_answer(5, "R-0")}, {200, job_answer(9, "R-0")}});
    }
    p.keep_jobs(c.on_p);
    q.keep_jobs(c.on_q);
    store_printer(app.context, "P", p.uri(), 1, 1000);
    store_printer(app.context, "Q", q.uri(), 2, 1000);
    const OrderRecord o = sent_before_a_crash("R", "P", p);
    const size_t reports_before = services.reports("R").size();
    const size_t lines_before = log_lines(app).size();
    processor::process_order(app.context, o, "P", p.uri(), options);

    const OrderRecord after = order("R");
    const bool printed = !c.printed_on.empty();
    EXPECT_EQ(after.status, printed ? "completed" : "failed");
    EXPECT_EQ(p.request_count(IPP_OP_PRINT_JOB) + q.request_count(IPP_OP_PRINT_JOB), static_cast<size_t>(c.print_jobs));
    const auto lines = log_messages(app);
    ASSERT_GT(lines.size(), lines_before);
    EXPECT_EQ(lines[lines_before], c.line);
    for (const char* name : {"P", "Q"})
      EXPECT_EQ(profile(name).config.page_count, c.printed_on == name ? 997u : 1000u)
          << name << ": the file's pages are charged once";
    const std::vector<std::string> all_reports = services.reports("R");
    const std::vector<std::string> reports_after(all_reports.begin() + reports_before, all_reports.end());
    const std::vector<std::string> said_after =
        printed ? std::vector<std::string>{"printing", "completed"} : std::vector<std::string>{"failed"};
    EXPECT_EQ(reports_after, said_after);
    if (printed) {
      EXPECT_EQ(after.last_printer, c.printed_on);
    }
    const std::vector<std::string> refs = c.job_ref.empty() ? std::vector<std::string>() : std::vector{c.job_ref};
    EXPECT_EQ(after.job_refs, refs) << "the job found is the order's now";
  }
}

// Killed as the printer took file 0 of an order: taken up again, the order
// asks the printer's job list, which printers keep in their own ways.
TEST_F(Worker, APrinterThatTookAJobBeforeACrashIsAskedAsItCanAnswer) {
  const std::string id = "ORD-2026-12-17-000123";  // its job names are longer than 20 octets
  const std::string name = id + "-0";
  const auto slow = Answer{200, "", 6'000};  // past the request bound
  const auto away = Answer{503, ""};
  struct Case {
    std::string behaviour;
    JobBook book;
    int rounds;          // taken up this often
    int print_jobs;      // sent again
    std::string status;  // after the rounds
    std::string said;    // the first line said about the earlier job
  };
  const std::vector<Case> cases = {
      {"lists every job", {}, 1, 0, "completed", "was already printed as job 12 — not sent again"},
      {"refuses which-jobs all", {.refuses_all = true}, 1, 0, "completed", "was already printed as job 12"},
      {"reads all as unfinished", {.all_means_unfinished = true}, 1, 0, "completed", "was already printed as job 12"},
      {"answers late for a while",
       {.first = {slow}},
       2,
       0,
       "completed",
       "earlier job " + name + " cannot be checked on \"P\": Job list request failed: "},
      {"is away for a while",
       {.first = {away, away}},
       3,
       0,
       "completed",
       "earlier job " + name +
           " cannot be checked on \"P\": Job list request failed: HTTP request error: 503 — "
           "not sent again until its printer answers"},
      // Its finished jobs forgotten (restarted, or away for long): the
      // printer cannot tell, and the order ends for a person at once.
      {"forgets finished jobs",
       {.keeps_no_history = true},
       1,
       0,
       "failed",
       "earlier job " + name +
           " is not on \"P\", whose finished jobs do not reach back before the send — not sent "
           "again"},
      // Names cut short never match: sent again, as the README says.
      {"keeps 20 octets of a name",
       {.ages = {.seconds = {{11, 3'600}}}, .name_octets = 20},
       1,
       1,
       "completed",
       "resubmitting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    peer.answer(IPP_OP_PRINT_JOB, print_job_answer(13));
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9, name));
    JobBook book = c.book;
    book.jobs = {{11, 9, "other-0"}, {12, 9, name}};
    peer.keep_jobs(book);
    store_printer(app.context, "P", peer.uri(), 1, 1000);
    sent_before_a_crash(id, "P", peer);
    const size_t lines_before = log_lines(app).size();
    const size_t reports_before = services.reports(id).size();
    for (int round = 0; round < c.rounds; ++round) {
      EXPECT_EQ(order(id).status, "accepted") << "round " << round;
      processor::process_order(app.context, order(id), "P", peer.uri(), options);
    }

    EXPECT_EQ(order(id).status, c.status) << order(id).fail_reason.value_or("");
    EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), static_cast<size_t>(c.print_jobs));
    EXPECT_EQ(profile().config.page_count, c.status == "completed" ? 997u : 1000u)
        << "the file's pages are charged once";
    EXPECT_TRUE(profile().active_orders.empty());
    const auto lines = log_messages(app);
    ASSERT_GT(lines.size(), lines_before);
    EXPECT_TRUE(lines[lines_before].starts_with(fmt::format("[PRINT_PROCESSOR] {} file 0", id)));
    EXPECT_NE(lines[lines_before].find(c.said), std::string::npos) << lines[lines_before];
    const auto waited = std::count_if(lines.begin() + lines_before, lines.end(), [](const std::string& line) {
      return line.ends_with("not sent again until its printer answers");
    });
    EXPECT_EQ(waited, c.rounds > 1 ? 1 : 0) << "said once";
    for (const std::string& which : peer.which_jobs_asked()) EXPECT_NE(which, "all");
    const auto reports = services.reports(id);
    EXPECT_EQ(std::count(reports.begin() + reports_before, reports.end(), "failed"), c.status == "failed" ? 1 : 0);
  }
}

TEST_F(Worker, AnOrderWhosePrinterNeverAnswersAgainIsNeitherSentNorLeftForEver) {
  const std::string id = "R";
  IppPeer away;  // took file 0, then went away for good
  away.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
  away.answer(IPP_OP_GET_JOB_ATTRIBUTES, Answer{503, ""});
  away.answer(IPP_OP_GET_JOBS, Answer{503, ""});
  store_printer(app.context, "AWAY", away.uri(), 2, 1000);
  offer_order(services, id, {3});
  OrderRecord o = *server::parse_central_order(relay_order(id, {3}));
  o.status = "printing";
  o.reported_status = "printing";
  o.job_refs = {"7"};
  o.last_printer = "AWAY";
  // Its last change older than the watchdog's five minutes, and 1.5 s short
  // of the job deadline that bounds the wait.
  options.job_deadline = 303s;
  o.created_at = o.updated_at = models::now_millis() - 301'500;
  o.claimed_at = o.accepted_at = o.created_at;
  put(o);
  take("S", {1});  // a newer order, for the printer that works
  backend::AgentFlags flags = backend::agent_flags(app.context);
  options.worker_pause = 1s;  // the order waits this long before it is asked again

  // Asked, not sent; the newer order goes meanwhile, and the watchdog, which
  // would fail an order so old, leaves it to the worker.
  processor::tick(app.context, flags, options);
  processor::watchdog_pass(app.context, options);
  EXPECT_EQ(order(id).status, "printing");
  processor::tick(app.context, flags, options);
  EXPECT_EQ(order("S").status, "completed");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 1u) << "only the newer order's file";

  // Its printer never answers: the order ends as a job that never completes.
  ASSERT_TRUE(eventually([&] {
    processor::tick(app.context, flags, options);
    return order(id).status == "failed";
  }));
  EXPECT_EQ(order(id).fail_reason, "stuck_or_unverified_in_printing (job 7)");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 1u) << "never sent again";
  EXPECT_EQ(away.request_count(IPP_OP_PRINT_JOB), 0u);
  EXPECT_EQ(services.reports(id), std::vector<std::string>{"failed"});
  EXPECT_EQ(count_lines(app, "R file 0: earlier job 7 cannot be checked: "), 1u) << "said once";
}

// The order's only printer goes away while the order waits for it: no
// printer can be chosen, yet the wait is asked and bounded every round.
TEST_F(Worker, AnOrderWaitingOnItsOnlyPrinterEndsWhenTheWaitDoes) {
  printer.keep_jobs({.first = std::vector<Answer>(50, Answer{503, ""})});
  sent_before_a_crash("R", "P", printer);
  options.job_deadline = 1500ms;
  ASSERT_TRUE(ticks_until([&] { return count_lines(app, "— not sent again until its printer answers") == 1; }));
  // The state refresh finds it switched off.
  ASSERT_TRUE(registry.store_unreachable("P", models::now_millis()));

  ASSERT_TRUE(ticks_until([&] { return order("R").status == "failed"; }));
  EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job R-0)");
  EXPECT_EQ(services.reports("R"), std::vector<std::string>{"failed"});
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
}

// The printer comes back without its finished jobs while no printer can be
// chosen: the order ends at once, for a person, without waiting for one.
TEST_F(Worker, AWaitingOrderWhosePrinterCannotTellEndsAtOnce) {
  printer.keep_jobs({.first = std::vector<Answer>(50, Answer{503, ""})});
  sent_before_a_crash("R", "P", printer);
  ASSERT_TRUE(ticks_until([&] { return count_lines(app, "— not sent again until its printer answers") == 1; }));
  ASSERT_TRUE(registry.store_unreachable("P", models::now_millis()));
  printer.keep_jobs({.keeps_no_history = true});

  // Its next answer ends it, long before the wait would.
  ASSERT_TRUE(ticks_until([&] { return order("R").status != "accepted"; }, 5s));
  EXPECT_EQ(order("R").status, "failed");
  EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job R-0)");
  EXPECT_EQ(count_lines(app,
                        "R file 0: earlier job R-0 is not on \"P\", whose finished jobs do not reach back "
                        "before the send — not sent again"),
            1u);
  EXPECT_EQ(services.reports("R"), std::vector<std::string>{"failed"});
}

// Orders that wait for a printer that takes connections and never answers
// share one job list at a time, asked beside the rounds, and the other
// orders have their rounds.
TEST_F(Worker, OrdersWaitingOnASilentPrinterLeaveTheOthersTheirRounds) {
  IppPeer silent;
  silent.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
  silent.keep_jobs({.delay_ms = 60'000});
  store_printer(app.context, "SILENT", silent.uri(), 2, 1000);
  for (const char* id : {"W1", "W2", "W3"}) sent_before_a_crash(id, "SILENT", silent);
  options.ipp.request = 1s;
  options.short_lookup = 100ms;
  options.job_deadline = 120s;
  backend::AgentFlags flags = backend::agent_flags(app.context);
  // Each waiting order is looked up, then waits.
  ASSERT_TRUE(ticks_until([&] { return count_lines(app, "— not sent again until its printer answers") == 3; }));
  const size_t asked_before = silent.request_count(IPP_OP_GET_JOBS);

  take("N1", {1});
  take("N2", {1});
  int rounds = 0;
  while (rounds < 4 && order("N2").status != "completed") {
    processor::tick(app.context, flags, options);
    ++rounds;
  }
  EXPECT_EQ(order("N1").status, "completed");
  EXPECT_EQ(order("N2").status, "completed");
  EXPECT_EQ(rounds, 2) << "one round each";
  EXPECT_LE(silent.request_count(IPP_OP_GET_JOBS) - asked_before, 1u)
      << "one job list at a time for all the orders waiting on it";
  for (const char* id : {"W1", "W2", "W3"}) EXPECT_EQ(order(id).status, "accepted") << id;
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 2u);
}

// A restart does not start the wait afresh: it is bounded from the order's
// last stored change, whatever the process remembers.
TEST_F(Worker, ARestartDoesNotStartTheWaitAfresh) {
  printer.keep_jobs({.first = std::vector<Answer>(20, Answer{503, ""})});
  sent_before_a_crash("R", "P", printer);
  options.job_deadline = 1500ms;
  processor::tick(app.context, backend::agent_flags(app.context), options);
  ASSERT_EQ(order("R").status, "accepted");

  // Another process on the same data, the deadline past since the order's
  // last change: its first lookup that cannot verify ends the order.
  std::this_thread::sleep_for(1600ms);
  platform::AppContext restarted = platform::context_in(app.root.path());
  backend::register_agent_flags(restarted);
  EXPECT_TRUE(ticks_until([&] { return order("R").status != "accepted"; }, 10s, &restarted));
  EXPECT_TRUE(beside_done(&restarted));
  EXPECT_LE(printer.request_count(IPP_OP_GET_JOBS), 2u) << "ended at the first lookup of each process";
  EXPECT_EQ(order("R").status, "failed");
  EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job R-0)");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
}

// After a restart, twenty orders left on a printer that takes connections
// and never answers: no round waits on it, for their lookups or, once their
// wait is over, for their cancels, so orders for a healthy printer go
// through in their first round.
TEST_F(Worker, AHungPrinterHoldsNoRoundAfterARestart) {
  SilentListener hung;
  store_printer(app.context, "HUNG", fmt::format("http://127.0.0.1:{}/ipp/print", hung.port()), 2, 1000);
  options.ipp.request = 6s;  // the bound on one request to a printer
  options.short_lookup = 100ms;
  options.job_deadline = 3s;
  std::vector<std::string> left;
  for (int i = 0; i < 20; ++i) {
    left.push_back(fmt::format("H{:02}", i));
    OrderRecord o = sent_before_a_crash(left.back(), "HUNG", 5'000);
    o.job_refs = {"7"};  // failed, it is cancelled
    put(o);
  }
  backend::AgentFlags flags = backend::agent_flags(app.context);
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto round = [&] {
    const auto started = std::chrono::steady_clock::now();
    processor::tick(app.context, flags, options);
    longest = std::max(longest, std::chrono::steady_clock::now() - started);
  };

  take("N1", {1});
  for (int i = 0; i < 2 && order("N1").status != "completed"; ++i) round();
  EXPECT_EQ(order("N1").status, "completed") << "in its first rounds";

  const auto all_ended = [&] {
    return std::all_of(left.begin(), left.end(), [&](const std::string& id) { return order(id).status == "failed"; });
  };
  ASSERT_TRUE(eventually(
      [&] {
        round();
        return all_ended();
      },
      40s));
  for (const std::string& id : left) EXPECT_EQ(order(id).fail_reason, "stuck_or_unverified_in_printing (job 7)") << id;
  take("N2", {1});
  for (int i = 0; i < 2 && order("N2").status != "completed"; ++i) round();
  EXPECT_EQ(order("N2").status, "completed");
  EXPECT_LT(longest, options.ipp.request) << "a round waited on the hung printer";
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 2u);
}

// Its job list asked again after it did not answer comes late, within the
// bound on a request: the answer is used, not cut short.
TEST_F(Worker, AJobListThatComesLateWithinTheBoundIsUsed) {
  // Each of its two requests for a list a second late: within the 3 s bound.
  printer.keep_jobs({.jobs = {{12, 9, "R-0"}}, .first = {Answer{503, ""}}, .delay_ms = 1'000});
  sent_before_a_crash("R", "P", printer);
  options.short_lookup = 200ms;
  ASSERT_TRUE(ticks_until([&] { return order("R").status != "accepted"; }, 15s));
  EXPECT_EQ(order("R").status, "completed") << order("R").fail_reason.value_or("");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
  EXPECT_EQ(count_lines(app, "[PRINT_PROCESSOR] R file 0 was already printed as job 12 — not sent again"), 1u);
}

// The order's only printer is switched off after it took the order's file,
// and the state refresh marks it unusable. After a restart the order waits
// for it all the same: never called queued, left alone by the watchdog, and
// ended, once the wait is over, as one whose printer could not tell.
TEST_F(Worker, AnOrderLeftOnItsOnlyPrinterWaitsForItAcrossARestart) {
  printer.keep_jobs({.first = std::vector<Answer>(200, Answer{503, ""})});
  OrderRecord o = sent_before_a_crash("R", "P", printer);
  o.created_at = o.updated_at = models::now_millis() - 301'000;  // past the watchdog's five minutes
  put(o);
  options.job_deadline = 303s;  // two seconds of its wait left
  ASSERT_TRUE(registry.store_unreachable("P", models::now_millis()));
  ASSERT_TRUE(ticks_until(
      [&] {
        processor::watchdog_pass(app.context, options);
        return order("R").status != "accepted";
      },
      15s));
  EXPECT_EQ(order("R").status, "failed");
  EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job R-0)");
  EXPECT_EQ(services.reports("R"), std::vector<std::string>{"failed"});
  EXPECT_EQ(count_lines(app, "R file 0: earlier job R-0 cannot be checked on \"P\""), 1u) << "said once";
  EXPECT_EQ(count_lines(app, "holding"), 0u);
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
}

// This machine's clock was an hour ahead at the order's last change and has
// been set right: the wait is not an hour longer.
TEST_F(Worker, AWaitIsNotLengthenedByAClockThatWasAhead) {
  printer.keep_jobs({.first = std::vector<Answer>(200, Answer{503, ""})});
  OrderRecord o = sent_before_a_crash("R", "P", printer);
  o.updated_at = models::now_millis() + 3'600'000;
  put(o);
  options.job_deadline = 1'500ms;
  ASSERT_TRUE(ticks_until([&] { return order("R").status != "accepted"; }, 15s));
  EXPECT_EQ(order("R").fail_reason, "stuck_or_unverified_in_printing (job R-0)");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
}

TEST_F(Worker, ASilentPrinterTheOrderNeverUsedCannotHoldItsLookup) {
  SilentListener silent;
  store_printer(app.context, "A-SILENT", fmt::format("http://127.0.0.1:{}/ipp/print", silent.port()), 2, 1000);
  printer.keep_jobs({.jobs = {{12, 9, "R-0"}}});
  sent_before_a_crash("R", "P", printer);
  options.ipp.request = 60s;
  options.short_lookup = 200ms;
  const auto started = std::chrono::steady_clock::now();
  processor::process_order(app.context, order("R"), "P", printer.uri(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "not the full minute of the request bound";
  EXPECT_EQ(order("R").status, "completed");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 0u);
}

// The printer and its own up-time are recorded before each send: after a
// crash, what it lists then is set against that.
TEST_F(Worker, ThePrinterAndItsClockAreRecordedBeforeTheFileIsSent) {
  struct Case {
    std::string what;
    JobBook book;  // what it lists when the order is taken up again
    std::string status;
    size_t print_jobs;
  };
  const Case cases[] = {
      // Its finished jobs reach back before the send: the file never got there.
      {"keeps its history", reaching_back(), "completed", 2},
      {"forgets finished jobs", {.keeps_no_history = true}, "failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("A{}", &c - cases);
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    peer.answer_in_turn(IPP_OP_PRINT_JOB, {Answer{500, ""}, Answer{200, print_job_answer(5)}});
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9, id + "-0"));
    store_printer(app.context, "P", peer.uri(), 1, 1000);
    take(id, {1});
    store.mark_accepted(id);
    const int up_before = peer.up_time();
    // The Print-Job never reached it: as if the agent had died in the send.
    EXPECT_FALSE(processor::print_all_files(app.context, order(id), "P", peer.uri(), options));
    EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 1u);
    EXPECT_EQ(order(id).last_printer, "P") << "a crash during the send leaves the printer to look on";
    ASSERT_TRUE(order(id).last_printer_up_time);
    EXPECT_GE(*order(id).last_printer_up_time, up_before);
    EXPECT_LE(*order(id).last_printer_up_time, peer.up_time());

    peer.keep_jobs(c.book);
    processor::process_order(app.context, order(id), "P", peer.uri(), options);
    EXPECT_EQ(order(id).status, c.status) << order(id).fail_reason.value_or("");
    EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), c.print_jobs);
  }
}

// The order's file went to P before a crash, P has since forgotten its job,
// and another computer printed a job of the agent's user name on P after
// the send. Only P's own clock tells the job is newer than the send; a
// printer whose clocks cannot say so cannot tell, and the order ends for a
// person instead of printing twice.
TEST_F(Worker, APrintersHistoryIsJudgedOnItsOwnClockOnly) {
  struct Case {
    std::string what;
    JobAges ages;                     // how P tells the other job's age (made 1 s ago)
    int restarted_at = -1;            // P restarted since, its up-time counting again from this
    int64_t machine_clock_ahead = 0;  // this machine's clock when it accepted the order, in ms
    bool older_job = false;           // P also lists a job an hour old
  };
  const Case cases[] = {
      {"gives only dates, its clock an hour behind", {.as_dates = true, .date_shift = -3'600}},
      {"gives only dates, its clock three minutes behind", {.as_dates = true, .date_shift = -180}},
      {"restarted keeping its jobs, its date an hour behind", {.with_dates = true, .date_shift = -3'600}, 0},
      {"gives 0 as every job's time of creation", {.with_dates = true, .creation_zero = true}},
      {"this machine's clock an hour ahead at the acceptance", {.with_dates = true}, -1, 3'600'000},
      // What still works: a history that reaches back proves the absence.
      {"keeps an older job", {}, -1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("R{}", &c - cases);
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    peer.answer(IPP_OP_PRINT_JOB, print_job_answer(13));
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9, id + "-0"));
    store_printer(app.context, "P", peer.uri(), 1, 1000);
    OrderRecord o = sent_before_a_crash(id, "P", peer);
    o.claimed_at = o.accepted_at = *o.accepted_at + c.machine_clock_ahead;
    put(o);
    JobBook book{.jobs = {{11, 9, "other-0"}}, .ages = c.ages};
    book.ages.seconds = {{11, 1}};
    if (c.older_job) {
      book.jobs.emplace_back(3, 9, "OLDER-0");
      book.ages.seconds.emplace_back(3, 3'600);
    }
    peer.keep_jobs(book);
    if (c.restarted_at >= 0) peer.restart_clock(c.restarted_at);

    processor::process_order(app.context, order(id), "P", peer.uri(), options);
    if (c.older_job) {
      EXPECT_EQ(order(id).status, "completed");
      EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 1u);
      EXPECT_EQ(
          count_lines(app, fmt::format("{0} file 0: earlier job {0}-0 is on none of 1 printer(s) — resubmitting", id)),
          1u);
    } else {
      EXPECT_EQ(order(id).status, "failed");
      EXPECT_EQ(order(id).fail_reason, fmt::format("stuck_or_unverified_in_printing (job {}-0)", id));
      EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 0u) << "never sent twice";
      EXPECT_EQ(services.reports(id), std::vector<std::string>{"failed"});
    }
  }
}

// ---- odd order ids ----

TEST_F(Worker, OddOrderIdsPrintAndAreKnownAgainUnderOneJobName) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  const std::pair<const char*, std::string> cases[] = {
      // Longer ones do not fit the fake central service's URL limit.
      {"3,000 characters", std::string(3000, 'x')},
      {"a NUL", std::string("nul\0id", 6)},
      {"300 two-byte characters", e300},
      {"path characters", "ord:1/../x\\y"},
  };
  int files = 0;
  for (const auto& [what, id] : cases) {
    SCOPED_TRACE(what);
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
    peer.answer(IPP_OP_PRINT_JOB, print_job_answer(8));
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9));
    peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
    store_printer(app.context, "P", peer.uri(), 1, 1000);
    // The file's own id is a plain one: the fake central service would put
    // the order id's NUL into its download URL.
    json relayed = relay_order(id, {1});
    const std::string file_id = fmt::format("file-{}", ++files);
    relayed["files"][0]["file_id"] = file_id;
    services.add_file(file_id, labelled_pdf(1));
    services.add_order(relayed);
    store.ingest({*server::parse_central_order(relayed)});
    processor::process_order(app.context, order(id), "P", peer.uri(), options);
    EXPECT_EQ(order(id).status, "completed") << order(id).fail_reason.value_or("");

    ReceivedRequest* print_job = nullptr;
    ASSERT_TRUE(peer.last(IPP_OP_PRINT_JOB, &print_job));
    ipp_attribute_t* name_attr = ippFindAttribute(print_job->message.get(), "job-name", IPP_TAG_NAME);
    const std::string sent = name_attr ? ippGetString(name_attr, 0, nullptr) : "";
    EXPECT_EQ(sent, processor::job_name(id, 0));
    EXPECT_LE(sent.size(), 100u);
    EXPECT_TRUE(utf8::is_valid(sent));

    // Taken up again after a crash, the job the printer holds under the
    // name sent is known as this file's.
    OrderRecord again = order(id);
    again.status = "printing";
    again.files[0].done = false;
    again.job_refs = {"8"};
    put(again);
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(9, sent));
    processor::process_order(app.context, again, "P", peer.uri(), options);
    EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 1u) << "printed twice";
    EXPECT_EQ(order(id).status, "completed");

    // And a failing order cancels it as its own.
    again.status = "printing";
    put(again);
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, job_answer(5, sent));
    processor::cancel_order_jobs(app.context, store, id, options);
    ASSERT_TRUE(beside_done());
    EXPECT_EQ(peer.request_count(IPP_OP_CANCEL_JOB), 1u);
  }
}

TEST_F(Worker, JobNamesAreBoundedAndNeverShared) {
  const std::string long_id(5000, 'x');
  EXPECT_EQ(processor::job_name("A17", 2), "A17-2");
  EXPECT_EQ(processor::job_name(std::string(98, 'x'), 7), std::string(98, 'x') + "-7") << "100 octets fit";
  EXPECT_TRUE(processor::job_name(std::string(99, 'x'), 7).starts_with(std::string(65, 'x') + "~"));
  std::set<std::string> names;
  for (const std::string& id :
       {long_id, long_id + "y", std::string(254, 'x'), std::string("nul\0id", 6), std::string("nul_id"),
        std::string("nul\nid"), std::string("a\xff"), std::string("a\xfe")}) {
    for (uint64_t index : {0ull, 1ull, 18446744073709551615ull}) {
      const std::string name = processor::job_name(id, index);
      EXPECT_LE(name.size(), 100u) << id.size();
      EXPECT_TRUE(utf8::is_valid(name));
      EXPECT_EQ(name.find_first_of(std::string("\0\n", 2)), std::string::npos);
      EXPECT_TRUE(name.ends_with(fmt::format("-{}", index)));
      EXPECT_TRUE(names.insert(name).second) << name;
    }
  }
  // A plain id that spells another id's digest name is not plain.
  const std::string long_l(300, 'L');
  const std::string taken = processor::job_name(long_l, 0);
  const std::string crafted = taken.substr(0, taken.size() - 2);
  EXPECT_NE(processor::job_name(crafted, 0), taken);
  EXPECT_FALSE(processor::is_job_of(taken, crafted));
  EXPECT_TRUE(processor::is_job_of(taken, long_l));
  EXPECT_EQ(processor::job_name("a~b", 0).find("a~b-0"), std::string::npos);
  // Cut on a character boundary, the readable part kept.
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  const std::string cut = processor::job_name(e300, 0);
  EXPECT_TRUE(cut.starts_with("éééé"));
  EXPECT_TRUE(utf8::is_valid(cut));
  EXPECT_TRUE(processor::job_name(std::string("nul\0id", 6), 0).starts_with("nul_id~"));
}

TEST_F(Worker, ALongOrderIdIsCutInLogLinesAndTheReasonKeptWhole) {
  const std::string id(5000, 'x');
  OrderRecord o;
  o.order_id = id;
  o.status = "accepted";
  put(o);
  processor::fail_order(app.context, store, registry, id, "P", "the printer said no", options);
  const auto lines = log_messages(app);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[PRINT_PROCESSOR] " + std::string(200, 'x') + "… FAILED: the printer said no");
  EXPECT_EQ(order(id).fail_reason, "the printer said no");
}

TEST_F(Worker, AFileIsNeverSentTwiceWhenTheStoreCannotRecordIt) {
  take("A", {1, 1});
  store.mark_accepted("A");
  // Once the printer has the file, orders.json can no longer be replaced.
  printer.before(IPP_OP_PRINT_JOB, [&] { block_writes(store.path()); });
  const auto printed = processor::print_all_files(app.context, order("A"), "P", printer.uri(), options);
  unblock_writes(store.path());
  ASSERT_FALSE(printed);
  EXPECT_TRUE(printed.error().starts_with("order store cannot be written: ")) << printed.error();
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 1u);
}

TEST_F(Worker, AtMostAHundredFilesPerCall) {
  std::vector<int> pages(101, 1);
  take("A", pages);
  store.mark_accepted("A");
  options.job_poll = 1ms;
  const auto printed = processor::print_all_files(app.context, order("A"), "P", printer.uri(), options);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error(), "file iteration guard hit (possible infinite loop)");
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 100u);
  const OrderRecord after = order("A");
  EXPECT_EQ(std::count_if(after.files.begin(), after.files.end(), [](const auto& f) { return f.done; }), 100);
  // The last file alone is printed by the next call.
  EXPECT_TRUE(processor::print_all_files(app.context, after, "P", printer.uri(), options));
  EXPECT_EQ(printer.request_count(IPP_OP_PRINT_JOB), 101u);
}

TEST_F(Worker, NothingLeftToPrintReturnsAtOnce) {
  take("A", {1});
  store.mark_failed("A", "x");
  EXPECT_TRUE(processor::print_all_files(app.context, order("A"), "P", printer.uri(), options));
  OrderRecord gone;
  gone.order_id = "NONE";
  EXPECT_EQ(processor::print_all_files(app.context, gone, "P", printer.uri(), options).error(), "order vanished");
  EXPECT_EQ(printer.request_count(), 0u);
  EXPECT_TRUE(log_lines(app).empty());
  EXPECT_TRUE(services.requests(Service::central).empty());
}

}  // namespace
}  // namespace tolvaske
