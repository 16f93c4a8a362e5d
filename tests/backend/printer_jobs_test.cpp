// Whether a printer's finished jobs reach back before the send of an
// order's file: only then does the file's absence prove it never printed.
#include "backend/printer_jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvaske {
namespace {

using backend::processor::history_reaches_back;
using ipp::JobInfo;

// The printer's up-time just before the send, and when it answered later.
constexpr int32_t kAtSend = 5'000;
constexpr int32_t kNow = 5'300;

models::OrderRecord order_of_three_files() {
  models::OrderRecord order;
  order.order_id = "A";
  order.accepted_at = 1'000'000;
  order.last_printer = "P";
  order.last_printer_up_time = kAtSend;
  for (uint64_t i = 0; i < 3; ++i) {
    models::OrderFile file;
    file.file_index = i;
    order.files.push_back(file);
  }
  return order;
}

// A job as the printer lists it: made at `created` on its clock, which said
// `answered` when it answered.
JobInfo job(int32_t state, std::string name, std::optional<int32_t> created = std::nullopt,
            std::optional<int32_t> answered = kNow) {
  return JobInfo{state, std::move(name), 1, created, answered};
}

TEST(HistoryReachesBack, OnlyAJobMadeBeforeTheSendByThePrintersClockOrAnEarlierFileOfTheOrder) {
  struct Case {
    std::string what;
    std::vector<JobInfo> jobs;
    std::string name;  // the file looked for
    bool reaches_back;
  };
  const Case cases[] = {
      {"no jobs", {}, "A-0", false},
      {"a job made before the send", {job(9, "B-0", kAtSend - 1)}, "A-0", true},
      {"aborted and canceled count as finished", {job(8, "B-0", kAtSend - 60), job(7, "C-0", 10)}, "A-0", true},
      {"made in the second the up-time was read", {job(9, "B-0", kAtSend)}, "A-0", false},
      {"every job newer", {job(9, "B-0", kAtSend + 5), job(7, "C-0", kNow)}, "A-0", false},
      {"no time of creation", {job(9, "B-0")}, "A-0", false},
      {"a time of creation of 0", {job(9, "B-0", 0)}, "A-0", false},
      {"no up-time when it answered", {job(9, "B-0", 10, std::nullopt)}, "A-0", false},
      // Restarted since, keeping its jobs: their times are on another clock.
      {"its clock gone back since the send", {job(9, "B-0", 4'000, 100)}, "A-0", false},
      {"a live job says nothing of the history", {job(5, "B-0", 10)}, "A-0", false},
      {"an earlier file of the order", {job(9, "A-0")}, "A-1", true},
      {"an earlier file, on a restarted printer", {job(9, "A-0", 4'000, 100)}, "A-1", true},
      {"a later file of the order", {job(9, "A-2")}, "A-1", false},
      {"the file itself", {job(9, "A-1")}, "A-1", false},
      {"an earlier file, still printing", {job(5, "A-0")}, "A-1", false},
      {"another order's file of that name", {job(9, "AB-0")}, "A-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(history_reaches_back(c.jobs, order_of_three_files(), c.name), c.reaches_back);
  }
}

// The order's own times are this machine's clock: they never decide.
TEST(HistoryReachesBack, OnlyWithThePrintersUpTimeTakenAtTheSend) {
  models::OrderRecord order = order_of_three_files();
  const std::vector<JobInfo> old_job = {job(9, "B-0", 10)};
  order.last_printer_up_time.reset();
  EXPECT_FALSE(history_reaches_back(old_job, order, "A-0")) << "stored without it";
  order.accepted_at = order.claimed_at = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(history_reaches_back(old_job, order, "A-0")) << "whatever this machine's clock said";
  order.last_printer_up_time = kAtSend;
  order.accepted_at = order.claimed_at = 0;
  EXPECT_TRUE(history_reaches_back(old_job, order, "A-0"));
}

}  // namespace
}  // namespace tolvaske
