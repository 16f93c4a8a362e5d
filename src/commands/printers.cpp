/*
 * Carries the printer commands to the two places that do the work: the stored profiles and the IPP
 * client. Listing and editing go through a PrinterStore opened for the call, while discovery,
 * status and printing talk to IPP without touching the store here. sync_printer_profiles joins the
 * two by feeding what discovery found into the store.
 */
#include "commands/printers.h"

#include "backend/printers.h"
#include "ipp/ipp.h"

namespace tolvaske::commands {

using backend::printers::PrinterStore;

std::vector<models::PrinterProfile> list_printer_profiles(const platform::AppContext& app) {
  return PrinterStore::open(app).all();
}

std::expected<models::PrinterProfile, std::string> update_printer_config(const platform::AppContext& app,
                                                                         const std::string& printer_name,
                                                                         const models::Json& config) {
  return PrinterStore::open(app).update_config(printer_name, config);
}

std::expected<models::PrinterProfile, std::string> update_printer_page_count(const platform::AppContext& app,
                                                                             const std::string& printer_name,
                                                                             uint32_t new_page_count) {
  return PrinterStore::open(app).set_page_count(printer_name, new_page_count);
}

std::expected<std::vector<models::PrinterProfile>, std::string> sync_printer_profiles(const platform::AppContext& app) {
  auto found = ipp::discover_printers(6);
  // A failed discovery returns before the store is opened, so the saved profiles stay as they
  // were.
  if (!found) return std::unexpected(found.error());
  PrinterStore store = PrinterStore::open(app);
  store.absorb_discovered(*found);
  // Answers with the store's whole list after the merge, not just the printers found this time.
  return store.all();
}

std::vector<models::PrinterProfile> refresh_printer_states(const platform::AppContext& app) {
  return backend::printers::refresh_all(app);
}

std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers() { return ipp::discover_printers(8); }

std::expected<models::PrinterInfo, std::string> get_printer_status(const std::string& uri) {
  return ipp::query_printer_status(uri);
}

std::expected<models::PrintResult, std::string> print_file(const std::string& printer_uri, const std::string& file_path,
                                                           const std::optional<std::string>& job_title,
                                                           std::optional<uint32_t> copies, std::optional<bool> duplex,
                                                           std::optional<bool> color, std::optional<bool> landscape) {
  // Defaults replace absent options only: no copies given means 1, but an explicit 0 is passed on
  // as 0.
  const ipp::PrintOptions asked{job_title.value_or("Tolvaske Job"), copies.value_or(1), duplex.value_or(false),
                                color.value_or(false), landscape.value_or(false)};
  // The file is checked before the printer is contacted, so a refused file sends nothing. Only the
  // error is used; print_document is given the path, not the checked content.
  if (auto content = ipp::check_pdf_content(file_path); !content) return std::unexpected(content.error());
  return ipp::print_document(printer_uri, file_path, asked);
}

}  // namespace tolvaske::commands
