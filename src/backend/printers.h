// The printer registry (machines.json), printer selection and the state
// refresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/ipp.h"
#include "models.h"
#include "platform/app_context.h"
#include "storage/json_store.h"

namespace tolvaske::backend::printers {

// The operational rule: state "idle" or "processing", accepting jobs, and
// pages left.
bool is_operational(const models::PrinterProfile& profile);

// A cheap handle on machines.json. Reads share the process-wide cache of the
// decoded file (storage::JsonStore::snapshot). Every change is one locked
// read-modify-write of the profile's own fields on the freshly read file.
// Persisting failures go to standard error as
// "[PRINTERS] failed to persist {}: {}" and never reach the caller.
class PrinterStore {
 public:
  static PrinterStore open(const platform::AppContext& app);

  void put(const models::PrinterProfile& profile);
  std::optional<models::PrinterProfile> get(const std::string& name) const;
  // Every decodable profile, in byte order of the names.
  std::vector<models::PrinterProfile> all() const;
  void attach_order(const std::string& name, const std::string& order_id);
  // The error when the release could not be saved (the order still held).
  std::expected<void, std::string> detach_order(const std::string& name, const std::string& order_id);
  void record_success(const std::string& name);
  // "printer '{}' not found" for an unknown name.
  std::expected<models::PrinterProfile, std::string> set_page_count(const std::string& name, uint32_t page_count);
  void decrement_page_count(const std::string& name, uint32_t pages);
  std::expected<models::PrinterProfile, std::string> update_config(const std::string& name, const models::Json& patch);
  void absorb_discovered(const std::vector<models::PrinterInfo>& printers);
  // The state refresh's write: only state, last_state_checked and
  // operational change, the last computed from the profile as it stands
  // now. Absent when the printer is no longer stored.
  std::optional<models::PrinterProfile> store_state(const std::string& name, const models::PrinterStateSnapshot& state,
                                                    int64_t checked_at);
  // The same after a failed query: "stopped" and not accepting jobs, the
  // stored reasons and marker level kept as they stand now.
  std::optional<models::PrinterProfile> store_unreachable(const std::string& name, int64_t checked_at);

  const std::filesystem::path& path() const { return store_.path(); }

 private:
  explicit PrinterStore(storage::JsonStore store) : store_(std::move(store)) {}
  storage::JsonStore store_;
};

// The enabled, operational profile that does not hold the order, with the
// lowest priority (absent last; ties keep the list's order), or none.
std::optional<models::PrinterProfile> select_printer(const std::vector<models::PrinterProfile>& profiles,
                                                     std::string_view order_id);
models::PrinterStateSnapshot snapshot_from_info(const models::PrinterInfo& info);
// Queries every stored printer in name order and stores its state; never fails.
std::vector<models::PrinterProfile> refresh_all(const platform::AppContext& app, const ipp::Limits& limits = {});

}  // namespace tolvaske::backend::printers
