// The printer commands: the registry as the page sees and edits it, scans
// and state refreshes, looks at single printers and a direct print.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::commands {

std::vector<models::PrinterProfile> list_printer_profiles(const platform::AppContext& app);
// "printer '{}' not found" for a name the registry does not hold.
std::expected<models::PrinterProfile, std::string> update_printer_config(const platform::AppContext& app,
                                                                         const std::string& printer_name,
                                                                         const models::Json& config);
std::expected<models::PrinterProfile, std::string> update_printer_page_count(const platform::AppContext& app,
                                                                             const std::string& printer_name,
                                                                             uint32_t new_page_count);
// A 6-second scan merged into the registry; the whole registry afterwards.
std::expected<std::vector<models::PrinterProfile>, std::string> sync_printer_profiles(const platform::AppContext& app);
std::vector<models::PrinterProfile> refresh_printer_states(const platform::AppContext& app);
// An 8-second scan; the registry is not touched.
std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers();
std::expected<models::PrinterInfo, std::string> get_printer_status(const std::string& uri);
// Absent options take their defaults: title "Tolvaske Job", one copy,
// one-sided, monochrome, portrait. A file named as a PDF that holds none is
// refused before the printer is asked anything.
std::expected<models::PrintResult, std::string> print_file(const std::string& printer_uri, const std::string& file_path,
                                                           const std::optional<std::string>& job_title,
                                                           std::optional<uint32_t> copies, std::optional<bool> duplex,
                                                           std::optional<bool> color, std::optional<bool> landscape);

}  // namespace tolvaske::commands
