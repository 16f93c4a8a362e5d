// The order store (orders.json plus the claim ledger) and the order's print
// options read from its configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/app_context.h"
#include "storage/json_store.h"

namespace tolvaske::backend::orders {

// ---- print options ----

struct JobOptions {
  uint32_t copies = 1;  // never below 1
  bool color = false;
  bool double_sided = false;
  bool landscape = false;
};

struct FileOptions {
  std::optional<std::string> page_list;  // when present: not empty, only 0-9 "," "-"
  bool reverse = false;
};

// Pure: never fail, whatever the configuration holds.
JobOptions resolve_job_config(const models::Json& configuration);
FileOptions resolve_file_config(const models::Json& configuration, const std::optional<std::string>& tmp_file_id,
                                std::string_view file_name);

// ---- the store ----

// What a change of an order gives: the record as saved, nothing when the
// order is missing or the change does not apply to it, or the error that
// kept it from being saved (the file then holds what it held before).
using SavedOrder = std::expected<std::optional<models::OrderRecord>, std::string>;
// The change's outcome without the record: an error only when it could not be saved.
std::expected<void, std::string> written(const SavedOrder& saved);

// A cheap handle on orders.json and the claim ledger. Reads share the
// process-wide cache of the file's content (storage::JsonStore), so nothing
// is parsed again for an unchanged store or after this process's own
// change, and the lists of unfinished orders and of owed reports decode only
// those orders, however long the history. Every change is one locked
// read-modify-write of the order's own fields on the file's current content,
// and tells its caller when it could not be saved (full disk, read-only file
// system); only save() and ingest() pass write failures over.
class OrderStore {
 public:
  static OrderStore open(const platform::AppContext& app);

  std::optional<models::OrderRecord> get(const std::string& order_id) const;
  // Stamps updated_at and stores the record under "order:<id>".
  models::OrderRecord save(models::OrderRecord record);
  // Every decodable order, created_at ascending, ties in key order.
  std::vector<models::OrderRecord> list() const;
  std::vector<models::OrderRecord> list_active() const;
  // A part of list(): how many orders it holds, and those at positions
  // `offset` to `offset + limit - 1` (to the end when `limit` is absent)
  // that exist. Only those are decoded, however long the history.
  struct ListPart {
    size_t total = 0;
    std::vector<models::OrderRecord> orders;
  };
  ListPart list_part(size_t offset, std::optional<size_t> limit) const;
  // How many orders list() would give, none of them decoded.
  size_t count() const;
  // The orders whose needs_report is set, terminal ones included, in list
  // order: what the watchdog resends, without a copy of the whole history.
  std::vector<models::OrderRecord> list_owed_reports() const;
  // Stores new paid orders and re-queues stuck failed ones; returns the ids
  // that are new or still to be printed, in the given order. The orders go
  // in oldest first (created_at, ties in key order; the copies of one id in
  // the given order), by batches, each one locked rewrite of the file, so the
  // worker never finds a newer order stored before an older one of the same
  // answer. `go_on`, when given, is asked before each batch, and once it
  // says no the rest is left for a later round: the ids returned are then
  // those of the batches done, still in the given order.
  std::vector<std::string> ingest(const std::vector<models::OrderRecord>& fetched);
  std::vector<std::string> ingest(const std::vector<models::OrderRecord>& fetched, const std::function<bool()>& go_on);

  // Status changes leave a terminal order unchanged (nothing saved). When
  // `owed_report` is given, and the order's reported_status is not final
  // ("completed", "failed", "cancelled"), needs_report is set to it in the
  // same save, so a crash before the report is sent still leaves it owed.
  SavedOrder mark_accepted(const std::string& order_id, const std::optional<std::string>& owed_report = {});
  SavedOrder mark_printing(const std::string& order_id, const std::optional<std::string>& job_ref,
                           const std::optional<std::string>& owed_report = {});
  SavedOrder mark_completed(const std::string& order_id, const std::optional<std::string>& owed_report = {});
  SavedOrder mark_failed(const std::string& order_id, std::string_view reason,
                         const std::optional<std::string>& owed_report = {});
  SavedOrder mark_file_done(const std::string& order_id, uint64_t file_index);
  // The printer the order's file goes to, with its up-time read just before
  // the send (none: it did not tell, or the printer's clock is not known).
  // Errors here are those of writing orders.json.
  std::expected<void, std::string> remember_printer(const std::string& order_id, const std::string& printer_name,
                                                    std::optional<int64_t> up_time = std::nullopt);
  // A failed ledger append is written to standard error and the claim goes on.
  std::expected<void, std::string> claim_for_print(const std::string& order_id);
  void claim_in_ledger(const std::string& order_id);
  bool ledger_contains(const std::string& order_id) const;
  bool is_claimed(const std::string& order_id) const;
  const std::filesystem::path& ledger_dir() const { return ledger_dir_; }
  // Report bookkeeping; applies to terminal orders too.
  std::expected<void, std::string> set_needs_report(const std::string& order_id,
                                                    const std::optional<std::string>& status);
  std::expected<void, std::string> set_reported(const std::string& order_id, const std::optional<std::string>& status);

  const std::filesystem::path& path() const { return store_.path(); }

 private:
  OrderStore(storage::JsonStore store, std::filesystem::path ledger_dir)
      : store_(std::move(store)), ledger_dir_(std::move(ledger_dir)) {}
  // The ids in the claim ledger of today and the six days before.
  std::set<std::string> claimed_recently() const;
  storage::JsonStore store_;
  std::filesystem::path ledger_dir_;
};

// "order:<id>"
std::string order_key(std::string_view order_id);
// The claim ledger's file name for the UTC day of `ms`: "YYYY-MM-DD".
std::string ledger_day(int64_t ms);

}  // namespace tolvaske::backend::orders
