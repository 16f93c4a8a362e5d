// Placeholder until the printer registry lands: links, does nothing.
#include "backend/printers.h"

namespace tolvaske::backend::printers {

bool is_operational(const models::PrinterProfile&) { return false; }
PrinterStore PrinterStore::open(const platform::AppContext&) { return PrinterStore(storage::JsonStore("/nonexistent/machines.json")); }
void PrinterStore::put(const models::PrinterProfile&) {}
std::optional<models::PrinterProfile> PrinterStore::get(const std::string&) const { return std::nullopt; }
std::vector<models::PrinterProfile> PrinterStore::all() const { return {}; }
void PrinterStore::attach_order(const std::string&, const std::string&) {}
void PrinterStore::detach_order(const std::string&, const std::string&) {}
void PrinterStore::record_success(const std::string&) {}
std::expected<models::PrinterProfile, std::string> PrinterStore::set_page_count(const std::string& name, uint32_t) { return std::unexpected("printer '" + name + "' not found"); }
void PrinterStore::decrement_page_count(const std::string&, uint32_t) {}
std::expected<models::PrinterProfile, std::string> PrinterStore::update_config(const std::string& name, const models::Json&) { return std::unexpected("printer '" + name + "' not found"); }
void PrinterStore::absorb_discovered(const std::vector<models::PrinterInfo>&) {}
std::optional<models::PrinterProfile> PrinterStore::store_state(const std::string&, const models::PrinterStateSnapshot&, int64_t) { return std::nullopt; }
std::optional<models::PrinterProfile> select_printer(const std::vector<models::PrinterProfile>&, std::string_view) { return std::nullopt; }
models::PrinterStateSnapshot snapshot_from_info(const models::PrinterInfo&) { return {}; }
std::vector<models::PrinterProfile> refresh_all(const platform::AppContext&, const ipp::Limits&) { return {}; }

}  // namespace tolvaske::backend::printers
