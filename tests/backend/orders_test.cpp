/*
 * Checks how print options are read from an order's configuration, and how the order store takes
 * in, changes, lists and claims orders. The store tests run on a temporary app whose orders live
 * in one JSON file, with a ledger of claimed ids kept by UTC day beside it. Many of them seed the
 * file through a raw JsonStore, make a change through OrderStore, then compare the returned
 * record, the stored record or the whole file text. The batched ingest is also held against a
 * one-order-at-a-time model written out here. Seeding comes before any blocking of writes, since
 * the seeds go into the same file.
 */
#include "backend/orders.h"

#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "platform/dirs.h"
#include "storage/dated_array.h"
#include "test_support.h"

namespace tolvaske::backend::orders {
namespace {

namespace fs = std::filesystem;
using models::Json;
using models::OrderFile;
using models::OrderRecord;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

// One UTC day in milliseconds, the unit of the ledger day tests and of the back-dated ledger
// entries.
constexpr int64_t kDayMs = 86'400'000;

// ---------------------------------------------------------------- print options

auto fields(const JobOptions& o) { return std::tuple(o.copies, o.color, o.double_sided, o.landscape); }
// Both overloads turn the options into a tuple so that one EXPECT_EQ compares a whole result. A
// field added to either struct stays unchecked until it is listed here.
auto fields(const FileOptions& o) { return std::tuple(o.page_list, o.reverse); }

// Settings inside an object basic_config win over the top level, key by key. A null copies there
// still counts as present and gives 1, while an empty or non-object basic_config lets the
// top-level 3 through.
TEST(OrderPrintOptions, JobOptionsFromTheConfiguration) {
  struct Case {
    const char* configuration;
    JobOptions expected;
  };
  // Copies must be a positive JSON integer: 0, -2, "2", 2.0 and true all come to 1, and
  // 18446744073709551615 is capped at 4294967295. Orientation ignores case but not spaces or extra
  // characters, and color needs a real true, not 1 or "true".
  const Case cases[] = {
      {"null", {}},
      {"7", {}},
      {"[1,2]", {}},
      {R"({"copies":3})", {3}},
      {R"({"basic_config":{"copies":null},"copies":3})", {1}},
      {R"({"basic_config":{},"copies":3})", {3}},
      {R"({"basic_config":[{"copies":2}],"copies":3})", {3}},
      {R"({"copies":0})", {1}},
      {R"({"copies":"2"})", {1}},
      {R"({"copies":-2})", {1}},
      {R"({"copies":-0})", {1}},
      {R"({"copies":2.0})", {1}},
      {R"({"copies":2e0})", {1}},
      {R"({"copies":true})", {1}},
      {R"({"copies":4294967295})", {4294967295u}},
      {R"({"copies":18446744073709551615})", {4294967295u}},
      {R"({"orientation":"LANDSCAPE"})", {1, false, false, true}},
      {R"({"orientation":"Landscape"})", {1, false, false, true}},
      {R"({"orientation":" landscape"})", {}},
      {R"({"orientation":"landscape2"})", {}},
      {R"({"color":"true"})", {}},
      {R"({"color":1})", {}},
      {R"({"color":true,"double_sided":true})", {1, true, true, false}},
      {R"({"basic_config":{"copies":2,"color":true,"orientation":"landscape","double_sided":false},
          "double_sided":true,"color":false})",
       {2, true, false, true}},
  };
  for (const Case& c : cases) {
    // Names the configuration in a failure message, since the compared tuples alone would not tell
    // which row failed.
    SCOPED_TRACE(c.configuration);
    EXPECT_EQ(fields(resolve_job_config(Json::parse(c.configuration))), fields(c.expected));
  }
}

// The entry is looked up by the temporary file id first, then by file name. Each row gives the
// configuration, the id, if there is one, and the options expected for flyer.pdf.
TEST(OrderPrintOptions, FileOptionsFromTheConfiguration) {
  struct Case {
    const char* configuration;
    std::optional<std::string> tmp_file_id;
    FileOptions expected;
  };
  // The name in the configuration has to match this one exactly, so FLYER.pdf finds nothing. In
  // the first lookup row the entry is called other.pdf and still applies, because its key is the
  // id t1.
  const std::string name = "flyer.pdf";
  // A key equal to the id settles the lookup even when its value is no entry, so t9 is not tried
  // after it. Of two entries with the same name, key a wins although b is written first. A page
  // range counts only with pageMode custom, in any case but without extra spaces; " 1 - 3 , 5 ,,"
  // becomes "1-3,5", and "abc" leaves no page list at all. Reverse order does not depend on the
  // page mode.
  const Case cases[] = {
      {"null", "t1", {}},
      {R"({"advance_config":[1]})", "t1", {}},
      {R"({"advance_config":{"t1":{"fileName":"other.pdf","pageMode":"custom","pageRange":"2"}}})", "t1", {"2"}},
      {R"({"advance_config":{"t9":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"2"}}})", "t1", {"2"}},
      {R"({"advance_config":{"t9":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"2"}}})", {}, {"2"}},
      {R"({"advance_config":{"t1":"not an entry","t9":{"fileName":"flyer.pdf","reverseOrder":true}}})", "t1", {}},
      {R"({"advance_config":{"b":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"2"},
                             "a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"1"}}})",
       {},
       {"1"}},
      {R"({"advance_config":{"a":{"fileName":"FLYER.pdf","pageMode":"custom","pageRange":"1"}}})", {}, {}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"CUSTOM","pageRange":"1-3"}}})", {}, {"1-3"}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom ","pageRange":"1-3","reverseOrder":true}}})",
       {},
       {std::nullopt, true}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageRange":"1-3","reverseOrder":true}}})",
       {},
       {std::nullopt, true}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":" 1 - 3 , 5 ,,"}}})",
       {},
       {"1-3,5"}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"abc"}}})", {}, {}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":"1–3"}}})", {}, {"13"}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":",2,"}}})", {}, {",2"}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom"}}})", {}, {}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","pageMode":"custom","pageRange":[1]}}})", {}, {}},
      {R"({"advance_config":{"a":{"fileName":"flyer.pdf","reverseOrder":"true"}}})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration);
    EXPECT_EQ(fields(resolve_file_config(Json::parse(c.configuration), c.tmp_file_id, name)), fields(c.expected));
  }
}

// ---------------------------------------------------------------- the store

OrderRecord paid_order(const std::string& id, const std::string& status = "queued", int64_t created_at = 1000) {
  // A paid order with two files, which the ingest accepts as it stands. Tests spoil one field at a
  // time, and updated_at keeps its default because stamping it is the store's work.
  OrderRecord o;
  o.order_id = id;
  o.location_id = "loc-1";
  o.pay_status = "paid";
  o.configuration = Json::parse(R"({"copies":2})");
  o.files = {OrderFile{0, "t0", "f0", std::nullopt, "flyer.pdf", "application/pdf", 3, false},
             OrderFile{1, "t1", "f1", std::nullopt, "menu.pdf", "application/pdf", 1, false}};
  o.status = status;
  o.created_at = created_at;
  return o;
}

// Keeps the order of the input, so comparing the result checks the sorting of a list as well as
// its contents.
std::vector<std::string> ids_of(const std::vector<OrderRecord>& orders) {
  std::vector<std::string> ids;
  for (const auto& o : orders) ids.push_back(o.order_id);
  return ids;
}

// Gives each test a fresh app with its own file and ledger. Records are seeded through raw, which
// goes round the store's rules and time stamps, and are then read and changed through store.
class OrderStoreTest : public ::testing::Test {
 protected:
  // Stores `order` exactly as given (updated_at included), as an earlier run left it.
  void put(const OrderRecord& order) { ASSERT_TRUE(raw.set(order_key(order.order_id), order)); }
  // For orders that must exist: value() throws on a missing one, which fails the test at once.
  OrderRecord stored(const std::string& id) { return store.get(id).value(); }
  // Enters the id under the UTC day that many days back, the way a claim on that day would have
  // left it. It returns void because the ASSERT macros need that, so a failed assertion leaves
  // only this helper and not the calling test.
  void in_ledger(const std::string& id, int days_ago) {
    ASSERT_TRUE(
        storage::append_to_dated_array(store.ledger_dir(), ledger_day(models::now_millis() - days_ago * kDayMs), id));
  }

  // The three members depend on each other in this order: store is opened from the context of app,
  // and raw takes its path from store. Members are initialised as declared, so they must not be
  // reordered.
  TestApp app;
  OrderStore store = OrderStore::open(app.context);
  storage::JsonStore raw{store.path()};
};

TEST(OrderStoreFiles, LiveInTheAgentDataDirectoryElsePrivateTemp) {
  TestApp app;
  OrderStore store = OrderStore::open(app.context);
  EXPECT_EQ(store.path(), app.root / "data/agent/orders.json");
  EXPECT_EQ(store.ledger_dir(), app.root / "data/agent/claimed_orders");

  // With no usable data directory both paths move to the private temp directory together, so the
  // ledger stays beside the orders file. The context is changed only after the first store was
  // opened and checked.
  app.context.app_data_dir = testing_support::no_home_dir();
  OrderStore fallback = OrderStore::open(app.context);
  EXPECT_EQ(fallback.path(), platform::private_temp_dir().value() / "tolvaske_agent/orders.json");
  EXPECT_EQ(fallback.ledger_dir(), platform::private_temp_dir().value() / "tolvaske_agent/claimed_orders");
}

// The rows sit on the edges of days. The millisecond before the epoch belongs to 1969-12-31, so
// negative times round down and not towards zero; a leap day is met, noon stays on its own date,
// and the year 10000 is written with five digits.
TEST(OrderStoreFiles, LedgerDayIsTheUtcDate) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01"},
      {kDayMs - 1, "1970-01-01"},
      {-1, "1969-12-31"},
      {951'782'400'000, "2000-02-29"},
      {1'709'769'600'000 + 12 * 3'600'000, "2024-03-07"},
      {253'402'300'800'000, "10000-01-01"},
  };
  for (auto [ms, day] : cases) EXPECT_EQ(ledger_day(ms), day) << ms;
}

TEST_F(OrderStoreTest, IngestStoresOnlyNewPaidOrdersWithFiles) {
  // U1 is unpaid, U2 spells its pay status in capitals, which does not count as paid, and U3 has
  // no files to print. Only N1 may get through.
  OrderRecord unpaid = paid_order("U1");
  unpaid.pay_status = "unpaid";
  OrderRecord shouting = paid_order("U2");
  shouting.pay_status = "PAID";
  OrderRecord empty = paid_order("U3");
  empty.files.clear();
  const int64_t before = models::now_millis();
  EXPECT_EQ(store.ingest({unpaid, shouting, empty, paid_order("N1")}), std::vector<std::string>{"N1"});
  EXPECT_EQ(ids_of(store.list()), std::vector<std::string>{"N1"});

  OrderRecord kept = stored("N1");
  EXPECT_GE(kept.updated_at, before);
  // The store stamps updated_at on saving. With that one field put back to the fixture's value,
  // comparing whole records proves that nothing else was altered on the way in.
  kept.updated_at = 0;
  EXPECT_EQ(kept, paid_order("N1"));
}

TEST_F(OrderStoreTest, IngestReturnsStoredOrdersStillToPrintWithoutRewritingThem) {
  // The last status is one the store does not know. It is neither completed, cancelled nor failed,
  // so the order still counts as one to print.
  for (const char* status : {"queued", "accepted", "printing", "paused-by-hand"}) {
    OrderRecord old = paid_order(status, status);
    old.updated_at = 5;
    put(old);
  }
  put(paid_order("C1", "completed"));
  put(paid_order("X1", "cancelled"));
  const std::string before = read_text(store.path());

  // The fetched copy asks for 9 copies where the stored one has 2. The stored order stands, and
  // comparing the file text shows that not even updated_at was touched.
  OrderRecord fetched = paid_order("accepted");
  fetched.configuration = Json::parse(R"({"copies":9})");
  EXPECT_EQ(store.ingest({paid_order("queued"), fetched, paid_order("printing"), paid_order("paused-by-hand"),
                          paid_order("C1"), paid_order("X1")}),
            (std::vector<std::string>{"queued", "accepted", "printing", "paused-by-hand"}));
  EXPECT_EQ(read_text(store.path()), before);
}

// Each S order breaks one condition for going back to the queue: S1 has a print job, S2 has
// started, S3 was stuck at a later stage, and S4 spells the reason in capitals. R1 meets them all.
TEST_F(OrderStoreTest, IngestRequeuesOnlyFailedOrdersStuckBeforeTheyStarted) {
  auto failed = [](const std::string& id, const std::string& reason) {
    OrderRecord o = paid_order(id, "failed");
    o.fail_reason = reason;
    o.claimed_at = 77;
    o.finished_at = 88;
    return o;
  };
  put(failed("R1", "stuck_in_queued > 5min"));
  OrderRecord with_job = failed("S1", "stuck_in_queued > 5min");
  with_job.job_refs = {"4"};
  put(with_job);
  OrderRecord started = failed("S2", "stuck_in_queued > 5min");
  started.started_at = 5;
  put(started);
  put(failed("S3", "stuck_in_accepted > 5min"));
  put(failed("S4", "STUCK_IN_QUEUED"));

  EXPECT_EQ(store.ingest({paid_order("R1"), paid_order("S1"), paid_order("S2"), paid_order("S3"), paid_order("S4")}),
            std::vector<std::string>{"R1"});
  OrderRecord requeued = stored("R1");
  EXPECT_EQ(requeued.status, "queued");
  EXPECT_FALSE(requeued.fail_reason);
  // Going back to the queue resets the status and the reason only; the earlier claim and finish
  // times stay on the record.
  EXPECT_EQ(requeued.claimed_at, 77);
  EXPECT_EQ(requeued.finished_at, 88);
  for (const char* id : {"S1", "S2", "S3", "S4"}) EXPECT_EQ(stored(id).status, "failed") << id;
}

TEST_F(OrderStoreTest, IngestSkipsOrdersClaimedInTheLastSevenDays) {
  // The window is today and the six days before it. An entry six days old still blocks the order,
  // while one seven days old has run out, so L7 is stored again.
  in_ledger("L6", 6);
  in_ledger("L7", 7);
  EXPECT_EQ(store.ingest({paid_order("L6"), paid_order("L7")}), std::vector<std::string>{"L7"});
  EXPECT_FALSE(store.get("L6"));
  EXPECT_TRUE(store.is_claimed("L6"));  // by the ledger alone
  EXPECT_TRUE(store.is_claimed("L7"));  // stored
  EXPECT_FALSE(store.is_claimed("nobody"));
}

// The first D1 is stored as new, and the second then meets a queued order and is returned as well.
// The location shows that the second copy did not overwrite the first.
TEST_F(OrderStoreTest, IngestOfTheSameIdTwiceInOneBatchReturnsItTwice) {
  OrderRecord second = paid_order("D1");
  second.location_id = "elsewhere";
  EXPECT_EQ(store.ingest({paid_order("D1"), second}), (std::vector<std::string>{"D1", "D1"}));
  EXPECT_EQ(stored("D1").location_id, "loc-1");
}

// The ingest as the order store's one-order operations spell it out, one
// fetched order at a time, one locked rewrite of the file each: what the
// ingest by batches must come to.
std::vector<std::string> ingest_one_at_a_time(OrderStore& store, const std::vector<OrderRecord>& fetched) {
  std::vector<std::string> ids;
  for (const OrderRecord& order : fetched) {
    if (order.pay_status != "paid" || order.files.empty()) continue;
    // Read afresh for each fetched order, so an id that comes twice meets what its first copy left
    // behind.
    std::optional<OrderRecord> stored = store.get(order.order_id);
    if (!stored) {
      // The ledger is asked only about orders that are not stored. A stored order is judged by its
      // status, even when its id is in the ledger too.
      if (store.ledger_contains(order.order_id)) continue;
      // The id of a new order is returned whether or not this save reached the file. A re-queued
      // order below is different: it is read back first and returned only if it is queued now.
      store.save(order);
      ids.push_back(order.order_id);
    } else if (stored->status == "completed" || stored->status == "cancelled") {
      continue;
    } else if (stored->status == "failed") {
      // A failed order goes back only if it never started, has no print job and its reason holds
      // "stuck_in_queued" anywhere in it, so "x stuck_in_queued" passes. No reason at all keeps it
      // failed.
      if (stored->started_at || !stored->job_refs.empty() || !stored->fail_reason ||
          stored->fail_reason->find("stuck_in_queued") == std::string::npos)
        continue;
      stored->status = "queued";
      stored->fail_reason.reset();
      store.save(*stored);
      if (store.get(order.order_id)->status == "queued") ids.push_back(order.order_id);  // only once saved
    } else {
      ids.push_back(order.order_id);
    }
  }
  return ids;
}

// The stored values with their updated_at taken out, and the keys whose
// updated_at changed from `before`.
std::pair<Json, std::set<std::string>> without_stamps(const Json& stored, const Json& before) {
  // Works on a copy. Two runs stamp different times, so the times themselves cannot be compared;
  // which records were stamped can.
  Json values = stored;
  std::set<std::string> stamped;
  for (auto& [key, value] : values.items()) {
    if (!value.is_object() || !value.contains("updated_at")) continue;
    // Must run before the erase below, because the old value still holds its updated_at. A record
    // new to the file counts as stamped, and the contains test keeps a missing key from being
    // looked up.
    if (!before.contains(key) || before[key] != value) stamped.insert(key);
    value.erase("updated_at");
  }
  return {values, stamped};
}

// Storing a relay answer by batches comes to exactly what storing it one
// order at a time does: the same ids in the same order, the same records,
// the same records rewritten, also across batch boundaries and with ids
// that come twice.
TEST(OrderStoreIngest, ByBatchesComesToWhatOneAtATimeDoes) {
  auto failed = [](const std::string& id, const std::string& reason) {
    OrderRecord o = paid_order(id, "failed");
    o.fail_reason = reason;
    o.claimed_at = 77;
    return o;
  };
  // The stored orders, the claim ledger and an undecodable value.
  auto set_up = [&](const platform::AppContext& app) {
    // Run once for each of the two apps, so that both ways of storing start from the same content
    // in separate files.
    OrderStore store = OrderStore::open(app);
    storage::JsonStore raw(store.path());
    std::vector<OrderRecord> stored = {paid_order("Q1"),
                                       paid_order("A1", "accepted"),
                                       paid_order("P1", "printing"),
                                       paid_order("O1", "paused-by-hand"),
                                       paid_order("C1", "completed"),
                                       paid_order("X1", "cancelled"),
                                       failed("R1", "stuck_in_queued > 5min"),
                                       failed("R2", "x stuck_in_queued"),
                                       failed("S1", "stuck_in_queued > 5min"),
                                       failed("S2", "stuck_in_queued > 5min"),
                                       failed("S3", "stuck_in_accepted > 5min"),
                                       failed("S4", "STUCK_IN_QUEUED"),
                                       failed("S5", "")};
    // The positions refer to the list above: 8 is S1, 9 is S2 and 12 is S5. Inserting an order
    // before them shifts these numbers.
    stored[8].job_refs = {"4"};
    stored[9].started_at = 5;
    stored[12].fail_reason.reset();
    // A history of 300 finished orders, every third one failed. Those have no reason, so none of
    // them may return to the queue.
    for (int i = 0; i < 300; ++i) stored.push_back(paid_order(fmt::format("H{}", i), i % 3 ? "completed" : "failed"));
    for (OrderRecord& order : stored) {
      // One fixed old stamp on every order, so that any record written again later stands out by
      // its changed time.
      order.updated_at = 42;
      ASSERT_TRUE(raw.set(order_key(order.order_id), order));
    }
    // A value that is no order cannot come from the record type, so it is put into the raw map and
    // the map is written back whole.
    Json map = storage::JsonStore::load_raw(store.path());
    map["order:broken"] = "not an order";
    ASSERT_TRUE(storage::JsonStore::flush(store.path(), map));
    // L0 and L6 lie within the seven days and L7 just outside. Q1 is in the ledger and also stored
    // as queued, and being stored decides, so it is still returned.
    for (auto [id, days] : {std::pair{"L0", 0}, {"L6", 6}, {"L7", 7}, {"Q1", 1}})
      ASSERT_TRUE(
          storage::append_to_dated_array(store.ledger_dir(), ledger_day(models::now_millis() - days * kDayMs), id));
  };

  OrderRecord unpaid = paid_order("U1");
  unpaid.pay_status = "unpaid";
  OrderRecord shouting = paid_order("U2");
  shouting.pay_status = "PAID";
  OrderRecord no_files = paid_order("U3");
  no_files.files.clear();
  OrderRecord elsewhere = paid_order("N1");
  elsewhere.location_id = "elsewhere";
  std::vector<OrderRecord> long_answer;
  // The replacements below overlap, and the later line wins: i = 77 is an unpaid H77, and i = 143
  // is first H143 and then L0. Index 650 is a multiple of 13 too, so R1 has to be set after L0.
  for (int i = 0; i < 1'300; ++i) {
    OrderRecord o = paid_order(fmt::format("M{}", i % 700), "queued", i);  // each of the first 600 comes twice
    if (i % 7 == 0) o.pay_status = "unpaid";
    if (i % 11 == 0) o.order_id = fmt::format("H{}", i % 300);
    if (i % 13 == 0) o.order_id = "L0";
    if (i == 650) o.order_id = "R1";
    long_answer.push_back(o);
  }
  struct Case {
    const char* name;
    std::vector<OrderRecord> fetched;
    bool unwritable = false;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"every kind once", {unpaid,           shouting,         no_files,
                           paid_order("N1"), paid_order("L0"), paid_order("L6"),
                           paid_order("L7"), paid_order("Q1"), paid_order("A1"),
                           paid_order("P1"), paid_order("O1"), paid_order("C1"),
                           paid_order("X1"), paid_order("R1"), paid_order("R2"),
                           paid_order("S1"), paid_order("S2"), paid_order("S3"),
                           paid_order("S4"), paid_order("S5"), paid_order("broken")}},
      {"twice in one answer",
       {paid_order("N1"), elsewhere, paid_order("R1"), paid_order("R1"), unpaid, paid_order("U1")}},
      {"longer than a batch", long_answer},
      {"longer than a batch, newest first", {long_answer.rbegin(), long_answer.rend()}},
      {"the file cannot be written",
       {paid_order("N1"), paid_order("R1"), paid_order("Q1"), paid_order("R1"), paid_order("N1"), paid_order("C1")},
       true},
  };
  for (const auto& [name, fetched, unwritable] : cases) {
    SCOPED_TRACE(name);
    // Two apps, because the second ingest would otherwise find the orders the first had just
    // stored.
    TestApp batched_app, single_app;
    set_up(batched_app.context);
    set_up(single_app.context);
    OrderStore batched = OrderStore::open(batched_app.context);
    OrderStore single = OrderStore::open(single_app.context);
    // Taken before either ingest. One snapshot serves both sides, since the two files were seeded
    // with the same values.
    const Json before = storage::JsonStore::load_raw(batched.path());
    // Blocked only now, as the seeding had to write. Here N1, R1, Q1, R1, N1, C1 comes to N1, Q1,
    // N1: the new order is returned each time, and the failed one never, because its return to the
    // queue was not saved.
    if (unwritable) {
      testing_support::block_writes(batched.path());
      testing_support::block_writes(single.path());
    }

    EXPECT_EQ(batched.ingest(fetched), ingest_one_at_a_time(single, fetched));
    EXPECT_EQ(without_stamps(storage::JsonStore::load_raw(batched.path()), before),
              without_stamps(storage::JsonStore::load_raw(single.path()), before));
  }
}

// A stop looked at between batches leaves the rest of the answer for a
// later round; what was stored stays.
TEST(OrderStoreIngest, StopsBetweenBatchesWhenToldTo) {
  TestApp app;
  OrderStore store = OrderStore::open(app.context);
  std::vector<OrderRecord> fetched;
  // All have the same creation time, so the list falls back to the key. The four padded digits
  // make that the same as the answer's order, which the comparison with the ids below relies on.
  for (int i = 0; i < 1'200; ++i) fetched.push_back(paid_order(fmt::format("N{:04}", i)));
  int asked = 0;
  // The callback is asked before each batch. It agrees the first time and refuses the second, so
  // exactly one batch is stored.
  const std::vector<std::string> ids = store.ingest(fetched, [&] { return ++asked < 2; });
  EXPECT_EQ(asked, 2);
  ASSERT_FALSE(ids.empty());
  EXPECT_LT(ids.size(), fetched.size());
  EXPECT_EQ(ids_of(store.list()), ids);
  // A refusal before the first batch returns no ids, not even those of orders stored by the
  // earlier round. The full ingest after it returns the stored ones and the rest alike.
  EXPECT_EQ(store.ingest(fetched, [] { return false; }), std::vector<std::string>{});
  EXPECT_EQ(store.ingest(fetched).size(), fetched.size());
  EXPECT_EQ(store.list().size(), fetched.size());
}

// A long answer out of creation order goes in oldest first: between two
// batches the worker finds the oldest fetched orders stored, not the oldest
// of those the answer happened to list first. The ids still come back in
// the answer's order, those of the batches done.
TEST(OrderStoreIngest, StoresALongAnswerOldestFirst) {
  TestApp app;
  OrderStore store = OrderStore::open(app.context);
  std::vector<OrderRecord> fetched;
  // Since 7 and 1200 share no factor, i * 7 % 1200 takes each value from 0 to 1199 once, and
  // halving makes pairs. Orders 1 and 858 give 7 and 6, so both are created at 3 and their ids
  // decide between them.
  for (int i = 0; i < 1'200; ++i)  // created in a scrambled order, pairs of equal times
    fetched.push_back(paid_order(fmt::format("ing{:05}", i), "queued", (i * 7 % 1'200) / 2));
  fetched[5].pay_status = "unpaid";
  // The expected order, worked out apart from the store: the unpaid order is dropped first,
  // because it must not take a place in a batch, and the id settles equal times.
  std::vector<OrderRecord> oldest_first(fetched.begin(), fetched.end());
  std::erase_if(oldest_first, [](const OrderRecord& o) { return o.pay_status != "paid"; });
  std::ranges::sort(oldest_first, {}, [](const OrderRecord& o) { return std::tie(o.created_at, o.order_id); });

  int asked = 0;
  const std::vector<std::string> ids = store.ingest(fetched, [&] {
    // Batches hold 500 orders, so the store must hold none, then 500, then 1000 of the oldest when
    // asked. Stopping at the third question also keeps this range within the 1199 orders.
    const std::vector<std::string> expected = ids_of({oldest_first.begin(), oldest_first.begin() + 500 * asked});
    EXPECT_EQ(ids_of(store.list_active()), expected) << "before batch " << asked;
    return ++asked < 3;
  });
  EXPECT_EQ(asked, 3);
  std::set<std::string> done;
  // Two batches were stored, which makes 1000 orders. Going through the fetched list afterwards
  // puts their ids back into the answer's order.
  for (int i = 0; i < 1'000; ++i) done.insert(oldest_first[i].order_id);
  std::vector<std::string> in_answer_order;
  for (const OrderRecord& o : fetched)
    if (done.contains(o.order_id)) in_answer_order.push_back(o.order_id);
  EXPECT_EQ(ids, in_answer_order);
}

TEST_F(OrderStoreTest, StatusChangesStampTheirTimesAndLeaveTerminalOrdersAlone) {
  put(paid_order("A1"));
  const int64_t before = models::now_millis();
  // The outer result tells whether the change could be saved. The optional inside it is empty when
  // there was nothing to change, as with a finished or missing order.
  auto accepted = store.mark_accepted("A1").value();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, "accepted");
  EXPECT_GE(accepted->accepted_at.value(), before);
  EXPECT_EQ(stored("A1"), *accepted);

  auto printing = store.mark_printing("A1", "12").value();
  // The same job again adds nothing, an empty reference adds none, and 13 joins 12. The start time
  // stays that of the first call.
  auto again = store.mark_printing("A1", "12").value();
  auto empty_ref = store.mark_printing("A1", "").value();
  auto second_ref = store.mark_printing("A1", "13").value();
  ASSERT_TRUE(printing && again && empty_ref && second_ref);
  EXPECT_EQ(second_ref->job_refs, (std::vector<std::string>{"12", "13"}));
  EXPECT_EQ(second_ref->started_at, printing->started_at);
  EXPECT_EQ(second_ref->status, "printing");

  auto completed = store.mark_completed("A1").value();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, "completed");
  EXPECT_GE(completed->finished_at.value(), before);

  // From here on the order is completed. Each call reports no error yet leaves the file text as it
  // was, and the claim does not create a ledger either.
  const std::string before_text = read_text(store.path());
  EXPECT_FALSE(store.mark_failed("A1", "late").value());
  EXPECT_FALSE(store.mark_accepted("A1").value());
  EXPECT_FALSE(store.mark_printing("A1", "99").value());
  EXPECT_FALSE(store.mark_file_done("A1", 0).value());
  EXPECT_TRUE(store.remember_printer("A1", "P"));
  EXPECT_TRUE(store.claim_for_print("A1"));
  EXPECT_EQ(read_text(store.path()), before_text);
  EXPECT_FALSE(fs::exists(store.ledger_dir()));
}

TEST_F(OrderStoreTest, ChangesToAMissingOrderWriteNothing) {
  EXPECT_FALSE(store.mark_accepted("nope").value());
  EXPECT_FALSE(store.mark_failed("nope", "x", "failed").value());
  // True means here that no save failed, not that an order was found. Neither the orders file nor
  // the ledger may come into being through such a call.
  EXPECT_TRUE(store.set_reported("nope", "queue"));
  EXPECT_TRUE(store.set_needs_report("nope", "queue"));
  EXPECT_TRUE(store.claim_for_print("nope"));
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_FALSE(fs::exists(store.ledger_dir()));
}

// A full disk or a read-only file system: every change says it was not
// saved, and the file keeps what it held.
TEST_F(OrderStoreTest, ChangesThatCannotBeSavedSaySo) {
  put(paid_order("W1"));
  const std::string before = read_text(store.path());
  testing_support::block_writes(store.path());
  EXPECT_FALSE(store.claim_for_print("W1"));
  EXPECT_FALSE(store.mark_accepted("W1"));
  EXPECT_FALSE(store.mark_printing("W1", "4"));
  EXPECT_FALSE(store.mark_file_done("W1", 0));
  EXPECT_FALSE(store.remember_printer("W1", "P"));
  EXPECT_FALSE(store.mark_completed("W1"));
  EXPECT_FALSE(store.mark_failed("W1", "x"));
  EXPECT_FALSE(store.set_needs_report("W1", "queue"));
  EXPECT_FALSE(store.set_reported("W1", "queue"));
  EXPECT_FALSE(store.mark_accepted("W1").error().empty());
  EXPECT_EQ(read_text(store.path()), before);
  EXPECT_FALSE(fs::exists(store.ledger_dir())) << "no claim in the ledger without its save";

  // The same store object works again once the file can be written, without being opened anew.
  testing_support::unblock_writes(store.path());
  EXPECT_EQ(store.mark_accepted("W1").value()->status, "accepted");
}

TEST_F(OrderStoreTest, FailReasonKeepsItsFirst300Characters) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string exactly_300, over_300;
  // Each é takes two bytes, so this text has 300 characters in 600 bytes and must be kept whole. A
  // limit counted in bytes would cut it to 150.
  for (int i = 0; i < 300; ++i) exactly_300 += two_byte;
  over_300 = exactly_300 + "tail";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(500, 'x'), std::string(300, 'x')},
      {exactly_300, exactly_300},
      {over_300, exactly_300},
      {"short", "short"},
  };
  int n = 0;
  for (const auto& [reason, kept] : cases) {
    const std::string id = fmt::format("F{}", n++);
    put(paid_order(id));
    EXPECT_EQ(store.mark_failed(id, reason).value()->fail_reason, kept);
    EXPECT_EQ(stored(id).fail_reason, kept);
  }
}

TEST_F(OrderStoreTest, FileDonePrinterAndReportBookkeeping) {
  OrderRecord o = paid_order("B1");
  o.updated_at = 1;
  put(o);
  // There is no file with index 7. The files stay as they were, but the order is still saved,
  // which its updated_at moving on from 1 shows.
  auto unchanged = store.mark_file_done("B1", 7).value();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->files, o.files);
  EXPECT_GT(unchanged->updated_at, 1);
  EXPECT_TRUE(store.mark_file_done("B1", 1).value()->files[1].done);
  EXPECT_FALSE(stored("B1").files[0].done);

  store.remember_printer("B1", "Office");
  EXPECT_EQ(stored("B1").last_printer, "Office");
  const std::string before = read_text(store.path());
  // Naming the printer already remembered does not rewrite the file; even a new updated_at would
  // show in the text.
  store.remember_printer("B1", "Office");
  EXPECT_EQ(read_text(store.path()), before);

  store.mark_failed("B1", "boom");
  store.set_needs_report("B1", "failed");
  EXPECT_EQ(stored("B1").needs_report, "failed");
  // Making the report records the status and clears the debt in one call.
  store.set_reported("B1", "failed");
  EXPECT_EQ(stored("B1").reported_status, "failed");
  EXPECT_FALSE(stored("B1").needs_report);
  store.set_needs_report("B1", std::nullopt);
  EXPECT_FALSE(stored("B1").needs_report);
}

// A status change that owes a report records it in the same save, so a crash
// before the report is sent cannot lose it.
TEST_F(OrderStoreTest, StatusChangesRecordTheReportTheyOweInTheSameSave) {
  // What the central service was last told, what the change owes, and what must be owed
  // afterwards.
  struct Case {
    std::optional<std::string> reported;
    std::optional<std::string> owed;
    std::optional<std::string> needs_after;
  };
  // Every order starts out owing "printing", so that value in the last column means the change
  // left the debt alone. That happens when nothing is owed by the change, or when a final status
  // was already reported: completed, failed or cancelled.
  const Case cases[] = {
      {std::nullopt, "failed", "failed"},  {"queue", "failed", "failed"},    {"printing", "completed", "completed"},
      {"cancelled", "failed", "printing"},  // closed at the central service: nothing more to send
      {"completed", "failed", "printing"}, {"failed", "failed", "printing"}, {"queue", std::nullopt, "printing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("R{}", n++);
    OrderRecord o = paid_order(id, "printing");
    o.reported_status = c.reported;
    o.needs_report = "printing";
    put(o);
    auto changed =
        (c.owed == "completed" ? store.mark_completed(id, c.owed) : store.mark_failed(id, "x", c.owed)).value();
    ASSERT_TRUE(changed);
    // Read back from the file itself, as a restarted agent would.
    EXPECT_EQ(storage::JsonStore(store.path()).get<OrderRecord>(order_key(id))->needs_report, c.needs_after) << id;
    EXPECT_EQ(changed->needs_report, c.needs_after) << id;
  }
  put(paid_order("Q1"));
  EXPECT_EQ(store.mark_accepted("Q1", "queue").value()->needs_report, "queue");
  EXPECT_EQ(store.mark_printing("Q1", "3", "printing").value()->needs_report, "printing");
  store.set_reported("Q1", "printing");
  OrderRecord reported = stored("Q1");
  EXPECT_EQ(reported.reported_status, "printing");
  EXPECT_FALSE(reported.needs_report);
}

TEST_F(OrderStoreTest, ClaimStampsOnceAndEntersTheLedgerOncePerDay) {
  put(paid_order("K1"));
  store.claim_for_print("K1");
  const auto first = stored("K1").claimed_at;
  ASSERT_TRUE(first);
  // The second claim on the same day keeps the first time and adds no second ledger entry.
  store.claim_for_print("K1");
  EXPECT_EQ(stored("K1").claimed_at, first);
  EXPECT_EQ(storage::read_dated_array(store.ledger_dir(), ledger_day(models::now_millis())),
            std::vector<std::string>{"K1"});
  EXPECT_TRUE(store.ledger_contains("K1"));
}

TEST_F(OrderStoreTest, AFailedLedgerAppendGoesToStandardError) {
  put(paid_order("E1"));
  // A plain file in the directory's place makes the append fail while the orders file stays
  // writable. The claim time is kept all the same, so a ledger failure does not undo the saved
  // claim.
  write_text(store.ledger_dir(), "a file where the ledger directory belongs");
  ::testing::internal::CaptureStderr();
  store.claim_for_print("E1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ORDERS] ledger append failed for E1: Could not create ledger dir: Not a directory\n");
  EXPECT_TRUE(stored("E1").claimed_at);
}

TEST_F(OrderStoreTest, ListsOldestFirstThenByKeyAndActiveWithoutTerminal) {
  OrderRecord late = paid_order("late", "queued", 300);
  OrderRecord b = paid_order("b", "completed", 100);
  // B and b are created at the same time. Their updated_at values run against the expected order,
  // so a list sorted by the last change would be caught; the key decides, capitals first.
  b.updated_at = 1;
  OrderRecord upper = paid_order("B", "printing", 100);
  upper.updated_at = 9;
  OrderRecord first = paid_order("a", "failed", 50);
  // A finished order may still owe its report, so a is missing from the active list but present
  // among the owed ones.
  first.needs_report = "failed";
  late.needs_report = "queue";
  for (const auto& o : {late, b, upper, first}) put(o);
  Json map = storage::JsonStore::load_raw(store.path());
  map["order:broken"] = "not an order";
  ASSERT_TRUE(storage::JsonStore::flush(store.path(), map));

  EXPECT_EQ(ids_of(store.list()), (std::vector<std::string>{"a", "B", "b", "late"}));
  EXPECT_EQ(ids_of(store.list_active()), (std::vector<std::string>{"B", "late"}));
  EXPECT_EQ(ids_of(store.list_owed_reports()), (std::vector<std::string>{"a", "late"}));
  EXPECT_FALSE(store.get("broken"));

  // A file whose root is no object reads as a store without orders, and not as an error.
  write_text(store.path(), "[1,2]");
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.get("a"));
}

// The unfinished orders and the owed reports are picked without decoding
// the history; they follow every change, made here or behind the store's back.
TEST_F(OrderStoreTest, UnfinishedOrdersAndOwedReportsFollowEveryChange) {
  // Works out both lists again from the fully decoded orders and compares ids and their order, so
  // a quick pick that has gone stale after a change shows up here.
  auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    std::vector<std::string> unfinished, owed;
    for (const OrderRecord& o : store.list()) {
      if (!models::is_terminal_status(o.status)) unfinished.push_back(o.order_id);
      if (o.needs_report) owed.push_back(o.order_id);
    }
    EXPECT_EQ(ids_of(store.list_active()), unfinished);
    EXPECT_EQ(ids_of(store.list_owed_reports()), owed);
    EXPECT_EQ(store.count(), store.list().size());
  };
  for (int i = 0; i < 50; ++i) put(paid_order(fmt::format("H{:02}", i), i % 2 ? "completed" : "failed", i));
  check("a finished history");
  store.ingest({paid_order("A", "queued", 100), paid_order("B", "queued", 101), paid_order("C", "queued", 99)});
  check("ingest");
  store.mark_accepted("A", std::string("queue"));
  store.mark_printing("B", std::string("7"), std::string("printing"));
  check("accepted and printing, reports owed");
  store.set_reported("A", std::string("queue"));
  store.mark_completed("B", std::string("completed"));
  check("a report made, one finished owing its report");
  // This reason, on an order that never started and has no print job, is what lets the ingest
  // below put C back into the queue.
  store.mark_failed("C", "stuck_in_queued > 5min");
  store.set_needs_report("H01", std::string("completed"));
  check("failed, a finished order owing a report");
  store.ingest({paid_order("C")});
  check("re-queued");
  Json map = storage::JsonStore::load_raw(store.path());
  // The file is changed without the store: H03 was completed and becomes unfinished, A goes the
  // other way, and H05 comes to owe a report. The store object in use has to notice all three.
  map["order:H03"]["status"] = "queued";
  map["order:A"]["status"] = "completed";
  map["order:H05"]["needs_report"] = "failed";
  ASSERT_TRUE(storage::JsonStore::flush(store.path(), map));
  check("changed behind the store's back");
  write_text(store.path(), "{}");
  check("emptied");
}

// Every change is a locked read-modify-write of the fresh file, so changes
// from many threads, to one order and to others, all survive.
TEST_F(OrderStoreTest, ConcurrentChangesAllSurvive) {
  put(paid_order("P1", "accepted"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens a store of its own on the same file, so the changes must be kept apart
      // by more than a lock inside one shared object.
      OrderStore own = OrderStore::open(app.context);
      for (int i = 0; i < 15; ++i) {
        // The references differ for every thread and turn, because a repeated one would not be
        // added again. Six threads of 15 turns give 90 jobs on P1, and 90 new orders beside it
        // make 91.
        own.mark_printing("P1", fmt::format("{}-{}", t, i));
        own.ingest({paid_order(fmt::format("N{}-{}", t, i))});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored("P1").job_refs.size(), 90u);
  EXPECT_EQ(store.list().size(), 91u);
}

}  // namespace
}  // namespace tolvaske::backend::orders
