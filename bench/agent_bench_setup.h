// What the agent benchmarks set up: a signed-in session pointed at the fake
// services, the lab's printers and a history of finished orders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/orders.h"
#include "backend/printers.h"
#include "models.h"
#include "platform/app_context.h"
#include "storage.h"
#include "storage/auth.h"
#include "storage/settings.h"

namespace tolvaske::bench {

inline void sign_in(const platform::AppContext& app, const std::string& relay_url, const std::string& central_url) {
  models::AuthState session;
  session.is_logged_in = true;
  session.location_id = "L1";
  session.access_token = "bench-token";
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.configured = true;
  settings.relay_url = relay_url;
  settings.central_url = central_url;
  if (!storage::auth::write_auth_state(app, session) || !storage::settings::save(app, settings)) {
    fmt::print(stderr, "cannot write the session or the settings\n");
    std::exit(1);
  }
}

// The lab's five announced printers (the keep printer in place of the
// failing one), enabled, the keep printer first choice.
inline std::vector<std::string> store_lab_printers(const platform::AppContext& app) {
  std::vector<std::string> names;
  int64_t priority = 1;
  for (const char* which : {"KEEP", "PDF", "RASTER", "PS", "SLOW"}) {
    const char* uri = std::getenv(fmt::format("TOLVASKE_LAB_{}_URI", which).c_str());
    if (!uri) {
      fmt::print(stderr, "run inside the printer lab (bench/agent_bench.sh)\n");
      std::exit(2);
    }
    models::PrinterProfile profile;
    profile.name = fmt::format("lab-{}", which);
    profile.uri = uri;
    profile.config = models::PrinterConfig::defaults();
    profile.config.enabled = true;
    profile.config.priority = priority++;
    profile.config.page_count = 100'000;
    backend::printers::PrinterStore::open(app).put(profile);
    names.push_back(profile.name);
  }
  return names;
}

// `count` finished orders of two files each, written at once.
inline void store_history(const platform::AppContext& app, size_t count) {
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
    order.status = i % 10 == 0 ? "failed" : "completed";
    order.created_at = now - static_cast<int64_t>(count - i) * 60'000;
    order.claimed_at = order.accepted_at = order.started_at = order.created_at + 1'000;
    order.finished_at = order.created_at + 30'000;
    order.updated_at = order.finished_at.value();
    order.job_refs = {std::to_string(i * 2 + 1), std::to_string(i * 2 + 2)};
    order.reported_status = order.status;
    order.last_printer = "lab-KEEP";
    if (order.status == "failed") order.fail_reason = "stuck_or_unverified_in_printing (job 3)";
    map[backend::orders::order_key(order.order_id)] = models::to_value(order);
  }
  if (!storage::JsonStore::flush(backend::orders::OrderStore::open(app).path(), map)) {
    fmt::print(stderr, "cannot write the order history\n");
    std::exit(1);
  }
}

// A program built by this project: build/<dir>/<name>, found from this
// benchmark's own place in build/bench.
inline std::string built_program(const std::string& dir, const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / dir / name).string();
}

}  // namespace tolvaske::bench
