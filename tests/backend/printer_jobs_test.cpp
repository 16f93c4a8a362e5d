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

constexpr int64_t kAccepted = 1'000'000;

models::OrderRecord order_of_three_files() {
  models::OrderRecord order;
  order.order_id = "A";
  order.accepted_at = kAccepted;
  for (uint64_t i = 0; i < 3; ++i) {
    models::OrderFile file;
    file.file_index = i;
    order.files.push_back(file);
  }
  return order;
}

TEST(HistoryReachesBack, OnlyAFinishedJobOlderThanTheOrderOrAnEarlierFileOfIt) {
  struct Case {
    std::string what;
    std::vector<JobInfo> jobs;
    std::string name;  // the file looked for
    bool reaches_back;
  };
  const auto job = [](int32_t state, std::string name, std::optional<int64_t> made) {
    return JobInfo{state, std::move(name), 1, made};
  };
  const Case cases[] = {
      {"no jobs", {}, "A-0", false},
      {"a job made before the acceptance", {job(9, "B-0", kAccepted - 1)}, "A-0", true},
      {"aborted and canceled count as finished", {job(8, "B-0", kAccepted - 1)}, "A-0", true},
      {"made as it was accepted", {job(9, "B-0", kAccepted)}, "A-0", false},
      {"every job newer", {job(9, "B-0", kAccepted + 5'000), job(7, "C-0", kAccepted + 1)}, "A-0", false},
      {"no age told", {job(9, "B-0", std::nullopt)}, "A-0", false},
      {"a live job says nothing of the history", {job(5, "B-0", kAccepted - 60'000)}, "A-0", false},
      {"an earlier file of the order", {job(9, "A-0", std::nullopt)}, "A-1", true},
      {"a later file of the order", {job(9, "A-2", std::nullopt)}, "A-1", false},
      {"the file itself", {job(9, "A-1", std::nullopt)}, "A-1", false},
      {"an earlier file, still printing", {job(5, "A-0", std::nullopt)}, "A-1", false},
      {"another order's file of that name", {job(9, "AB-0", std::nullopt)}, "A-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(history_reaches_back(c.jobs, order_of_three_files(), c.name), c.reaches_back);
  }
}

TEST(HistoryReachesBack, ByAgeOnlyOnceTheOrderHasATimeBeforeEverySend) {
  models::OrderRecord order = order_of_three_files();
  const std::vector<JobInfo> old_job = {{9, "B-0", 1, kAccepted - 60'000}};
  order.accepted_at.reset();
  EXPECT_FALSE(history_reaches_back(old_job, order, "A-0")) << "neither accepted nor claimed";
  order.claimed_at = kAccepted;
  EXPECT_TRUE(history_reaches_back(old_job, order, "A-0")) << "claimed before";
}

}  // namespace
}  // namespace tolvaske
