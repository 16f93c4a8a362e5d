// Placeholder until the order store lands: links, does nothing.
#include "backend/orders.h"

namespace tolvaske::backend::orders {

JobOptions resolve_job_config(const models::Json&) { return {}; }
FileOptions resolve_file_config(const models::Json&, const std::optional<std::string>&, std::string_view) { return {}; }
std::string order_key(std::string_view order_id) { return "order:" + std::string(order_id); }

OrderStore OrderStore::open(const platform::AppContext&) { return OrderStore(storage::JsonStore("/nonexistent/orders.json"), "/nonexistent"); }
std::optional<models::OrderRecord> OrderStore::get(const std::string&) const { return std::nullopt; }
models::OrderRecord OrderStore::save(models::OrderRecord record) { return record; }
std::vector<models::OrderRecord> OrderStore::list() const { return {}; }
std::vector<models::OrderRecord> OrderStore::list_active() const { return {}; }
std::vector<std::string> OrderStore::ingest(const std::vector<models::OrderRecord>&) { return {}; }
std::optional<models::OrderRecord> OrderStore::mark_accepted(const std::string&, const std::optional<std::string>&) { return std::nullopt; }
std::optional<models::OrderRecord> OrderStore::mark_printing(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) { return std::nullopt; }
std::optional<models::OrderRecord> OrderStore::mark_completed(const std::string&, const std::optional<std::string>&) { return std::nullopt; }
std::optional<models::OrderRecord> OrderStore::mark_failed(const std::string&, std::string_view, const std::optional<std::string>&) { return std::nullopt; }
std::optional<models::OrderRecord> OrderStore::mark_file_done(const std::string&, uint64_t) { return std::nullopt; }
void OrderStore::remember_printer(const std::string&, const std::string&) {}
void OrderStore::claim_for_print(const std::string&) {}
void OrderStore::claim_in_ledger(const std::string&) {}
bool OrderStore::ledger_contains(const std::string&) const { return false; }
bool OrderStore::is_claimed(const std::string&) const { return false; }
void OrderStore::set_needs_report(const std::string&, const std::optional<std::string>&) {}
void OrderStore::set_reported(const std::string&, const std::optional<std::string>&) {}

}  // namespace tolvaske::backend::orders
