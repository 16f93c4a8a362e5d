// What the print worker needs around an order's files, apart from the
// download itself: spool directories, the page-list grammar and PDF page
// preparation with qpdf.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/orders.h"
#include "platform/app_context.h"

namespace tolvaske::backend::downloader {

// A page list selecting more pages than this is refused.
inline constexpr uint64_t kMaxSelectedPages = 100'000;

struct PreparedFile {
  std::filesystem::path path;            // the file to print
  std::optional<std::string> page_list;  // the list used, when a copy was made with one
};

// The order id as one safe path component of at most 200 bytes: the id
// itself when it holds only ASCII letters, digits, "-" and "_" and fits;
// otherwise a readable prefix (other characters as "_") and "~" with the
// id's digest, so ids that read alike keep apart ("_" for an empty id).
std::string order_dir_name(std::string_view order_id);
// 32 hex digits naming the id: a name made from a cut or changed id carries
// it so that two ids never share the name.
std::string id_digest(std::string_view order_id);
// <agent data dir>/spool/<order dir>, or <private tmp>/tolvaske_spool/<order dir>.
std::filesystem::path spool_dir(const platform::AppContext& app, std::string_view order_id);
// Removes the order's spool directory; every error is ignored.
void cleanup_order(const platform::AppContext& app, std::string_view order_id);
// Removes everything in the spool directory but the directories of the
// `kept` orders; every error is ignored. Symbolic links are removed, never
// followed, and a spool directory that is itself a link is left alone.
void remove_spool_dirs_except(const platform::AppContext& app, const std::vector<std::string>& kept);

// The selected pages, ascending, without duplicates; an error when the list
// selects more than kMaxSelectedPages pages.
std::expected<std::vector<uint32_t>, std::string> expand_page_list(std::string_view page_list, uint32_t page_count);
// How many pages expand_page_list selects, counted by intervals.
uint64_t count_pages_in_range(std::string_view page_list, uint32_t page_count);

// The downloaded file itself when nothing is asked for, else a copy holding
// the selected pages (reversed when asked) made with qpdf. Reversal of a file
// whose page count is unknown (0) reverses all of its pages; a page list
// that selects no page fails, whatever the page count.
std::expected<PreparedFile, std::string> preprocess_pdf(const std::filesystem::path& downloaded,
                                                        const orders::FileOptions& options, uint32_t page_count);
// Whether qpdf is installed; checked once per process.
bool qpdf_available_cached();
// Test seam: sets the cached answer, or clears it (std::nullopt) so that the
// next qpdf_available_cached checks again.
void set_qpdf_available_for_tests(std::optional<bool> found);
// Runs "qpdf" with the words, each shell-quoted, as one script.
std::expected<std::string, std::string> run_qpdf(const std::vector<std::string>& words);

}  // namespace tolvaske::backend::downloader
