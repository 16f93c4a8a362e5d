// Placeholder until the spool and page preparation land: links, does nothing.
#include "backend/downloader.h"

namespace tolvaske::backend::downloader {

std::string order_dir_name(std::string_view order_id) { return order_id.empty() ? "_" : std::string(order_id); }
std::filesystem::path spool_dir(const platform::AppContext&, std::string_view order_id) { return std::filesystem::path("/nonexistent") / order_dir_name(order_id); }
void cleanup_order(const platform::AppContext&, std::string_view) {}
std::expected<std::vector<uint32_t>, std::string> expand_page_list(std::string_view, uint32_t) { return std::vector<uint32_t>{}; }
uint64_t count_pages_in_range(std::string_view, uint32_t) { return 0; }
std::expected<PreparedFile, std::string> preprocess_pdf(const std::filesystem::path& downloaded, const orders::FileOptions&, uint32_t) { return PreparedFile{downloaded, std::nullopt}; }
bool qpdf_available_cached() { return false; }
std::expected<std::string, std::string> run_qpdf(const std::vector<std::string>&) { return std::unexpected("not built yet"); }

}  // namespace tolvaske::backend::downloader
