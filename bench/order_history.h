// A history of finished orders written into an order store at once, as the
// agent and store benchmarks find it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "backend/orders.h"
#include "clock.h"
#include "models.h"
#include "platform/app_context.h"
#include "record_json.h"
#include "storage/json_store.h"

namespace tolvaske::bench {

// `count` finished orders of two files each, written at once.
inline void store_history(const platform::AppContext& app, size_t count) {
  // Taken once, so the spacing between orders does not depend on how long the loop runs.
  const int64_t now = models::now_millis();
  models::Json map = models::Json::object();
  for (size_t i = 0; i < count; ++i) {
    models::OrderRecord order;
    order.order_id = fmt::format("H{:06}", i);
    order.location_id = "L1";
    order.pay_status = "paid";
    order.configuration = {
        {"basic_config", {{"copies", 1}, {"color", false}, {"double_sided", true}}},
        {"advance_config", {{"t0", {{"fileName", "a.pdf"}, {"pageMode", "custom"}, {"pageRange", "1-3"}}}}}};
    for (uint64_t f = 0; f < 2; ++f) {
      models::OrderFile file;
      file.file_index = f;
      file.file_id = fmt::format("{}-f{}", order.order_id, f);
      file.name = f == 0 ? "a.pdf" : "b.pdf";
      file.type = "application/pdf";
      file.page_count = 4;
      file.done = true;
      order.files.push_back(file);
    }
    // Orders 0, 10, 20 and so on fail: 100 of 1,000.
    order.status = i % 10 == 0 ? "failed" : "completed";
    // Orders run from oldest to newest, one minute apart. With a count of 3 they are created 180,
    // 120 and 60 seconds before now. Since i stays below count, the unsigned difference is at
    // least 1, and even the newest order finishes 30 seconds in the past.
    order.created_at = now - static_cast<int64_t>(count - i) * 60'000;
    order.claimed_at = order.accepted_at = order.started_at = order.created_at + 1'000;
    order.finished_at = order.created_at + 30'000;
    order.updated_at = order.finished_at.value();
    // Consecutive pairs, 1 and 2, then 3 and 4, so no two orders share a job reference.
    order.job_refs = {std::to_string(i * 2 + 1), std::to_string(i * 2 + 2)};
    order.reported_status = order.status;
    order.last_printer = "lab-KEEP";
    if (order.status == "failed") order.fail_reason = "stuck_or_unverified_in_printing (job 3)";
    // The key comes from the order store's own function, so it matches what that store looks up.
    map[backend::orders::order_key(order.order_id)] = models::to_value(order);
  }
  // A count of 0 still flushes an empty object. On failure the process ends, so no benchmark
  // measures a store without its history.
  if (!storage::JsonStore::flush(backend::orders::OrderStore::open(app).path(), map)) {
    fmt::print(stderr, "cannot write the order history\n");
    std::exit(1);
  }
}

}  // namespace tolvaske::bench
