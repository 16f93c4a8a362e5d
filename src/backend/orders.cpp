#include "backend/orders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "clock.h"
#include "storage/agent_dir.h"
#include "storage/dated_array.h"
#include "utf8.h"

namespace tolvaske::backend::orders {

namespace order_status = models::order_status;

using models::Json;
using models::OrderRecord;

// ---------------------------------------------------------------- print options

namespace {

// The value of a job key: from "basic_config" when that object has the key
// (whatever its value), else from the top level.
const Json* job_value(const Json& configuration, const std::string& key) {
  if (!configuration.is_object()) return nullptr;
  if (auto basic = configuration.find("basic_config"); basic != configuration.end() && basic->is_object()) {
    if (auto it = basic->find(key); it != basic->end()) return &*it;
  }
  auto it = configuration.find(key);
  return it == configuration.end() ? nullptr : &*it;
}

bool bool_or_false(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// A whole number of at least 0 (a minus sign, fraction or exponent gives 1);
// above the 32-bit range it is held at the largest 32-bit count, which the
// Print-Job then refuses with its own error.
uint32_t copies_from(const Json* value) {
  if (!value || !value->is_number_integer()) return 1;
  uint64_t n = 0;
  if (value->is_number_unsigned()) {
    n = value->get<uint64_t>();
  } else if (int64_t signed_n = value->get<int64_t>(); signed_n > 0) {
    n = static_cast<uint64_t>(signed_n);  // only built in memory: text with a sign reads as signed
  }
  if (n == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// The file's entry in "advance_config": the member keyed by its tmp_file_id,
// else the first member, in key order, whose "fileName" is its name.
const Json* file_entry(const Json& advance, const std::optional<std::string>& tmp_file_id, std::string_view file_name) {
  if (tmp_file_id) {
    if (auto it = advance.find(*tmp_file_id); it != advance.end()) return &*it;
  }
  for (const auto& [key, entry] : advance.items()) {
    if (!entry.is_object()) continue;
    auto name = entry.find("fileName");
    if (name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == file_name) return &entry;
  }
  return nullptr;
}

// The characters a page list may hold, with trailing commas removed.
std::optional<std::string> page_list_from(std::string_view range) {
  std::string kept;
  for (char c : range) {
    if ((c >= '0' && c <= '9') || c == ',' || c == '-') kept.push_back(c);
  }
  while (!kept.empty() && kept.back() == ',') kept.pop_back();
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace

JobOptions resolve_job_config(const Json& configuration) {
  JobOptions options;
  options.copies = copies_from(job_value(configuration, "copies"));
  const Json* orientation = job_value(configuration, "orientation");
  options.landscape = orientation && orientation->is_string() &&
                      utf8::lower_ascii(orientation->get_ref<const std::string&>()) == "landscape";
  options.color = bool_or_false(job_value(configuration, "color"));
  options.double_sided = bool_or_false(job_value(configuration, "double_sided"));
  return options;
}

FileOptions resolve_file_config(const Json& configuration, const std::optional<std::string>& tmp_file_id,
                                std::string_view file_name) {
  FileOptions options;
  if (!configuration.is_object()) return options;
  auto advance = configuration.find("advance_config");
  if (advance == configuration.end() || !advance->is_object()) return options;
  const Json* entry = file_entry(*advance, tmp_file_id, file_name);
  if (!entry || !entry->is_object()) return options;

  auto reverse = entry->find("reverseOrder");
  options.reverse = reverse != entry->end() && reverse->is_boolean() && reverse->get<bool>();
  // Only A-Z lower-case to the letters of "custom" (no other character's
  // lower-case form is one of them), so ASCII lower-casing decides exactly as
  // full Unicode lower-casing would.
  auto mode = entry->find("pageMode");
  bool custom =
      mode != entry->end() && mode->is_string() && utf8::lower_ascii(mode->get_ref<const std::string&>()) == "custom";
  auto range = entry->find("pageRange");
  if (custom && range != entry->end() && range->is_string())
    options.page_list = page_list_from(range->get_ref<const std::string&>());
  return options;
}

// ---------------------------------------------------------------- the store

std::string order_key(std::string_view order_id) { return fmt::format("order:{}", order_id); }

std::string ledger_day(int64_t ms) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  const year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int kLedgerDays = 7;  // today and the six days before
constexpr size_t kFailReasonChars = 300;

bool is_terminal(const OrderRecord& order) { return models::is_terminal_status(order.status); }

// The first `limit` characters (Unicode scalar values) of the text.
std::string first_chars(std::string_view text, size_t limit) {
  const std::string valid = utf8::to_valid(text);
  size_t at = 0;
  for (size_t n = 0; n < limit && at < valid.size(); ++n) at += utf8::next_code_point(valid, at)->second;
  return valid.substr(0, at);
}

// A report owed by a status change is recorded in the same save, unless the
// central service already holds a final status for the order.
void owe_report(OrderRecord& order, const std::optional<std::string>& owed_report) {
  if (!owed_report) return;
  if (order.reported_status && models::is_terminal_status(*order.reported_status)) return;
  order.needs_report = owed_report;
}

// One locked read-modify-write of a stored order: `edit` changes the fresh
// record and says whether to save it. Gives the record as saved, nothing when
// the order is missing or `edit` declined, or the error of a failed write.
SavedOrder change(storage::JsonStore& store, const std::string& order_id,
                  const std::function<bool(OrderRecord&)>& edit) {
  return store.update<OrderRecord>(order_key(order_id),
                                   [&](std::optional<OrderRecord> current) -> std::optional<OrderRecord> {
                                     if (!current || !edit(*current)) return std::nullopt;
                                     current->updated_at = models::now_millis();
                                     return current;
                                   });
}

// A status change: terminal orders stay as they are.
SavedOrder change_status(storage::JsonStore& store, const std::string& order_id,
                         const std::optional<std::string>& owed_report, const std::function<void(OrderRecord&)>& edit) {
  return change(store, order_id, [&](OrderRecord& order) {
    if (is_terminal(order)) return false;
    edit(order);
    owe_report(order, owed_report);
    return true;
  });
}

bool may_requeue(const OrderRecord& order) {
  return order.status == order_status::kFailed && !order.started_at && order.job_refs.empty() && order.fail_reason &&
         order.fail_reason->find("stuck_in_queued") != std::string::npos;
}

}  // namespace

std::expected<void, std::string> written(const SavedOrder& saved) {
  if (!saved) return std::unexpected(saved.error());
  return {};
}

OrderStore OrderStore::open(const platform::AppContext& app) {
  return OrderStore(storage::JsonStore(storage::agent_path(app, "orders.json", "tolvaske_agent/orders.json")),
                    storage::agent_path(app, "claimed_orders", "tolvaske_agent/claimed_orders"));
}

std::optional<OrderRecord> OrderStore::get(const std::string& order_id) const {
  return store_.get<OrderRecord>(order_key(order_id));
}

OrderRecord OrderStore::save(OrderRecord record) {
  record.updated_at = models::now_millis();
  (void)store_.set(order_key(record.order_id), record);
  return record;
}

namespace {

// Oldest first; equal creation times keep the key order of the store.
// Sorting pointers before moving keeps a long list cheap.
std::vector<OrderRecord> by_creation(std::vector<std::pair<std::string, OrderRecord>> entries) {
  std::vector<OrderRecord*> chosen;
  chosen.reserve(entries.size());
  for (auto& [key, order] : entries) chosen.push_back(&order);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const OrderRecord* a, const OrderRecord* b) { return a->created_at < b->created_at; });
  std::vector<OrderRecord> orders;
  orders.reserve(chosen.size());
  for (OrderRecord* order : chosen) orders.push_back(std::move(*order));
  return orders;
}

// Fetched orders stored per locked rewrite of the file: one rewrite per
// order would cost the square of their number, and a stop is looked at
// between two batches.
constexpr size_t kIngestBatch = 500;

// The positions of the fetched orders worth storing (paid, with files),
// oldest first, ties in key order, as the worker takes them: a long answer
// in another order, stored by batches, then never leaves the oldest behind
// the batches still to come. Every copy of an id ranks as its first, so the
// copies are met in the answer's order (the first one is stored).
std::vector<size_t> storable_oldest_first(const std::vector<OrderRecord>& fetched) {
  std::unordered_map<std::string_view, int64_t> first_created;
  std::vector<std::pair<int64_t, size_t>> ranked;
  for (size_t at = 0; at < fetched.size(); ++at) {
    const OrderRecord& order = fetched[at];
    if (order.pay_status != "paid" || order.files.empty()) continue;
    ranked.emplace_back(first_created.try_emplace(order.order_id, order.created_at).first->second, at);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    return std::tie(a.first, fetched[a.second].order_id) < std::tie(b.first, fetched[b.second].order_id);
  });
  std::vector<size_t> positions;
  positions.reserve(ranked.size());
  for (const auto& [created, at] : ranked) positions.push_back(at);
  return positions;
}

}  // namespace

std::vector<OrderRecord> OrderStore::list() const { return by_creation(store_.entries<OrderRecord>()); }

std::vector<OrderRecord> OrderStore::list_active() const {
  return by_creation(store_.marked<OrderRecord>(storage::kUnfinished));
}

OrderStore::ListPart OrderStore::list_part(size_t offset, std::optional<size_t> limit) const {
  auto window = store_.window<OrderRecord>(offset, limit);
  ListPart part{window.total, {}};
  part.orders.reserve(window.entries.size());
  for (auto& [key, order] : window.entries) part.orders.push_back(std::move(order));
  return part;
}

size_t OrderStore::count() const { return store_.count<OrderRecord>(); }

std::vector<OrderRecord> OrderStore::list_owed_reports() const {
  return by_creation(store_.marked<OrderRecord>(storage::kReportOwed));
}

std::vector<std::string> OrderStore::ingest(const std::vector<OrderRecord>& fetched) { return ingest(fetched, {}); }

std::vector<std::string> OrderStore::ingest(const std::vector<OrderRecord>& fetched,
                                            const std::function<bool()>& go_on) {
  const std::vector<size_t> taken = storable_oldest_first(fetched);
  std::vector<bool> returned(fetched.size());    // by position in the answer
  std::optional<std::set<std::string>> claimed;  // read once, when a new order first asks
  for (size_t from = 0; from < taken.size(); from += kIngestBatch) {
    if (go_on && !go_on()) break;
    const std::span<const size_t> batch(taken.begin() + static_cast<ptrdiff_t>(from),
                                        std::min(kIngestBatch, taken.size() - from));
    std::vector<std::string> keys;
    for (size_t at : batch) keys.push_back(order_key(fetched[at].order_id));
    size_t next = 0;
    // A re-queue counts only once saved: the orders it returned, and the
    // same order met again in this batch, found queued only by it.
    std::vector<size_t> requeued;
    std::set<std::string> requeued_ids;
    // Otherwise a failed write is passed over, as every save's is.
    const auto written = store_.update_each<OrderRecord>(
        keys, [&](const std::string&, std::optional<OrderRecord> stored) -> std::optional<OrderRecord> {
          const size_t at = batch[next++];
          const OrderRecord& order = fetched[at];
          if (!stored) {
            if (!claimed) claimed = claimed_recently();
            if (claimed->contains(order.order_id)) return std::nullopt;
            returned[at] = true;
            OrderRecord fresh = order;
            fresh.updated_at = models::now_millis();
            return fresh;
          }
          if (stored->status == order_status::kCompleted || stored->status == order_status::kCancelled)
            return std::nullopt;
          if (stored->status == order_status::kFailed) {
            if (!may_requeue(*stored)) return std::nullopt;
            stored->status = order_status::kQueued;
            stored->fail_reason.reset();
            stored->updated_at = models::now_millis();
            requeued.push_back(at);
            requeued_ids.insert(order.order_id);
            returned[at] = true;
            return stored;
          }
          if (requeued_ids.contains(order.order_id)) requeued.push_back(at);
          returned[at] = true;  // still to be printed; the stored record stays as it is
          return std::nullopt;
        });
    if (!written)
      for (size_t at : requeued) returned[at] = false;
  }
  std::vector<std::string> ids;
  for (size_t at = 0; at < fetched.size(); ++at)
    if (returned[at]) ids.push_back(fetched[at].order_id);
  return ids;
}

SavedOrder OrderStore::mark_accepted(const std::string& order_id, const std::optional<std::string>& owed_report) {
  return change_status(store_, order_id, owed_report, [](OrderRecord& order) {
    order.status = order_status::kAccepted;
    order.accepted_at = models::now_millis();
  });
}

SavedOrder OrderStore::mark_printing(const std::string& order_id, const std::optional<std::string>& job_ref,
                                     const std::optional<std::string>& owed_report) {
  return change_status(store_, order_id, owed_report, [&](OrderRecord& order) {
    order.status = order_status::kPrinting;
    if (job_ref && !job_ref->empty() &&
        std::find(order.job_refs.begin(), order.job_refs.end(), *job_ref) == order.job_refs.end())
      order.job_refs.push_back(*job_ref);
    if (!order.started_at) order.started_at = models::now_millis();
  });
}

SavedOrder OrderStore::mark_completed(const std::string& order_id, const std::optional<std::string>& owed_report) {
  return change_status(store_, order_id, owed_report, [](OrderRecord& order) {
    order.status = order_status::kCompleted;
    order.finished_at = models::now_millis();
  });
}

SavedOrder OrderStore::mark_failed(const std::string& order_id, std::string_view reason,
                                   const std::optional<std::string>& owed_report) {
  const std::string kept = first_chars(reason, kFailReasonChars);
  return change_status(store_, order_id, owed_report, [&](OrderRecord& order) {
    order.status = order_status::kFailed;
    order.finished_at = models::now_millis();
    order.fail_reason = kept;
  });
}

SavedOrder OrderStore::mark_file_done(const std::string& order_id, uint64_t file_index) {
  return change_status(store_, order_id, std::nullopt, [&](OrderRecord& order) {
    auto file = std::find_if(order.files.begin(), order.files.end(),
                             [&](const models::OrderFile& f) { return f.file_index == file_index; });
    if (file != order.files.end()) file->done = true;
  });
}

std::expected<void, std::string> OrderStore::remember_printer(const std::string& order_id,
                                                              const std::string& printer_name,
                                                              std::optional<int64_t> up_time) {
  return written(change(store_, order_id, [&](OrderRecord& order) {
    if (is_terminal(order) || (order.last_printer == printer_name && order.last_printer_up_time == up_time))
      return false;
    order.last_printer = printer_name;
    order.last_printer_up_time = up_time;
    return true;
  }));
}

std::expected<void, std::string> OrderStore::claim_for_print(const std::string& order_id) {
  bool claimable = false;
  const SavedOrder claimed = change(store_, order_id, [&](OrderRecord& order) {
    if (is_terminal(order)) return false;
    claimable = true;
    if (order.claimed_at) return false;
    order.claimed_at = models::now_millis();
    return true;
  });
  if (!claimed) return std::unexpected(claimed.error());
  if (claimable) claim_in_ledger(order_id);
  return {};
}

void OrderStore::claim_in_ledger(const std::string& order_id) {
  auto appended = storage::append_to_dated_array(ledger_dir_, ledger_day(models::now_millis()), order_id);
  if (!appended) fmt::print(stderr, "[ORDERS] ledger append failed for {}: {}\n", order_id, appended.error());
}

bool OrderStore::ledger_contains(const std::string& order_id) const {
  const int64_t now = models::now_millis();
  for (int k = 0; k < kLedgerDays; ++k) {
    auto ids = storage::read_dated_array(ledger_dir_, ledger_day(now - k * kDayMs));
    if (std::find(ids.begin(), ids.end(), order_id) != ids.end()) return true;
  }
  return false;
}

std::set<std::string> OrderStore::claimed_recently() const {
  const int64_t now = models::now_millis();
  std::set<std::string> claimed;
  for (int k = 0; k < kLedgerDays; ++k) {
    auto ids = storage::read_dated_array(ledger_dir_, ledger_day(now - k * kDayMs));
    claimed.insert(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  }
  return claimed;
}

bool OrderStore::is_claimed(const std::string& order_id) const {
  return get(order_id).has_value() || ledger_contains(order_id);
}

std::expected<void, std::string> OrderStore::set_needs_report(const std::string& order_id,
                                                              const std::optional<std::string>& status) {
  return written(change(store_, order_id, [&](OrderRecord& order) {
    order.needs_report = status;
    return true;
  }));
}

std::expected<void, std::string> OrderStore::set_reported(const std::string& order_id,
                                                          const std::optional<std::string>& status) {
  return written(change(store_, order_id, [&](OrderRecord& order) {
    order.reported_status = status;
    order.needs_report.reset();
    return true;
  }));
}

}  // namespace tolvaske::backend::orders
