#include "backend/downloader.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "storage/agent_dir.h"
#include "system.h"
#include "utf8.h"

namespace tolvaske::backend::downloader {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- spool

namespace {

// Ids up to this long that need no change name their directory themselves,
// as they always did; a file system takes at most 255 bytes per name.
constexpr size_t kPlainDirNameMax = 200;
constexpr size_t kDirNamePrefix = 64;

}  // namespace

std::string id_digest(std::string_view order_id) {
  // libsodium asks for sodium_init before its first use; the hash itself
  // needs nothing it sets up, so its answer is not needed.
  static const int initialised = sodium_init();
  (void)initialised;
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(order_id.data()), order_id.size(),
                     nullptr, 0);
  std::string hex(2 * sizeof digest + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

std::string order_dir_name(std::string_view order_id) {
  if (order_id.empty()) return "_";
  std::string name;
  for (size_t at = 0; at < order_id.size();) {
    auto point = utf8::next_code_point(order_id, at);
    const char c = order_id[at];
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(kept ? c : '_');
    at += point ? point->second : 1;  // one underscore per character, or per stray byte
  }
  if (name == order_id && name.size() <= kPlainDirNameMax) return name;
  // "~" never stands in a plain name, so these cannot meet one.
  name.resize(std::min(name.size(), kDirNamePrefix));
  return name + "~" + id_digest(order_id);
}

namespace {

fs::path spool_root(const platform::AppContext& app) { return storage::agent_path(app, "spool", "tolvaske_spool"); }

}  // namespace

fs::path spool_dir(const platform::AppContext& app, std::string_view order_id) {
  return spool_root(app) / order_dir_name(order_id);
}

void cleanup_order(const platform::AppContext& app, std::string_view order_id) {
  // remove_all removes a symbolic link itself, never what it points to, at
  // the top and inside, so nothing outside the spool directory goes.
  std::error_code ec;
  fs::remove_all(spool_dir(app, order_id), ec);
}

void remove_spool_dirs_except(const platform::AppContext& app, const std::vector<std::string>& kept) {
  const fs::path root = spool_root(app);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  std::set<std::string> kept_names;
  for (const std::string& order_id : kept) kept_names.insert(order_dir_name(order_id));
  std::vector<fs::path> left;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!kept_names.contains(it->path().filename().string())) left.push_back(it->path());
  }
  // As in cleanup_order: remove_all never follows a symbolic link.
  for (const fs::path& path : left) fs::remove_all(path, ec);
}

// ---------------------------------------------------------------- page lists

namespace {

struct Interval {
  uint32_t first;
  uint32_t last;
};

// Digits with an optional plus sign, from 0 to the largest 32-bit number.
std::optional<uint32_t> page_number(std::string_view piece) {
  piece = utf8::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The selection as disjoint intervals in ascending order, without listing
// a single page: a part may stand for four thousand million of them.
std::vector<Interval> selected_intervals(std::string_view page_list, uint32_t page_count) {
  std::vector<Interval> parts;
  if (utf8::trim(page_list).empty()) {
    if (page_count > 0) parts.push_back({1, page_count});
    return parts;
  }
  for (std::string_view part : split(page_list, ',')) {
    auto pieces = split(part, '-');
    auto first = page_number(pieces[0]);
    if (!first) continue;
    auto second = pieces.size() > 1 ? page_number(pieces[1]) : std::nullopt;
    uint32_t other = second.value_or(*first);
    parts.push_back({std::min(*first, other), std::max(*first, other)});
  }
  std::sort(parts.begin(), parts.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
  std::vector<Interval> merged;
  for (const Interval& part : parts) {
    if (!merged.empty() && static_cast<uint64_t>(part.first) <= static_cast<uint64_t>(merged.back().last) + 1) {
      merged.back().last = std::max(merged.back().last, part.last);
    } else {
      merged.push_back(part);
    }
  }
  return merged;
}

uint64_t count_of(const std::vector<Interval>& intervals) {
  uint64_t count = 0;
  for (const Interval& i : intervals) count += static_cast<uint64_t>(i.last) - i.first + 1;
  return count;
}

}  // namespace

std::expected<std::vector<uint32_t>, std::string> expand_page_list(std::string_view page_list, uint32_t page_count) {
  const auto intervals = selected_intervals(page_list, page_count);
  const uint64_t count = count_of(intervals);
  if (count > kMaxSelectedPages)
    return std::unexpected(fmt::format("page range selects {} pages, more than the {} that can be printed at once",
                                       count, kMaxSelectedPages));
  std::vector<uint32_t> pages;
  pages.reserve(count);
  for (const Interval& i : intervals) {
    for (uint64_t p = i.first; p <= i.last; ++p) pages.push_back(static_cast<uint32_t>(p));
  }
  return pages;
}

uint64_t count_pages_in_range(std::string_view page_list, uint32_t page_count) {
  return count_of(selected_intervals(page_list, page_count));
}

// ---------------------------------------------------------------- qpdf

namespace {

// qpdf on a large document can take a while; a hung run must still end.
constexpr auto kQpdfTimeLimit = std::chrono::minutes(15);

std::mutex g_qpdf_mutex;
std::optional<bool> g_qpdf_found;  // guarded by g_qpdf_mutex

// "<stem>_prep.<ext>" beside the file, or "<name>_prep" without an extension
// (a name whose only full stop is its first character has none). A file
// system takes at most 255 bytes per name: a stem too long for the suffix
// gives up its end (the start tells the order's files apart), an extension
// too long its start.
// The first `bytes` of `text`, or fewer so that no character is split.
std::string head_of(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The last `bytes` of `text`, or fewer so that no character is split.
std::string tail_of(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t from = text.size() - bytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

fs::path prepared_name(const fs::path& downloaded) {
  constexpr size_t kMaxName = 255;
  const std::string name = downloaded.filename().string();
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? utf8::to_valid(std::string_view(name).substr(dot + 1)) : "";
  const size_t suffix = has_extension ? 6 : 5;  // "_prep." or "_prep"
  if (suffix + extension.size() + 1 > kMaxName) extension = tail_of(extension, kMaxName - suffix - 1);
  if (stem.size() + suffix + extension.size() > kMaxName) stem = head_of(stem, kMaxName - suffix - extension.size());
  if (!has_extension) return downloaded.parent_path() / (stem + "_prep");
  return downloaded.parent_path() / fmt::format("{}_prep.{}", stem, extension);
}

// A relative path beginning with "-" would be read as an option.
std::string as_operand(const fs::path& path) {
  const std::string text = path.string();
  return text.starts_with('-') ? "./" + text : text;
}

// The qpdf page selection: the page numbers joined by commas, or qpdf's own
// "z-1" (every page, last first) when reversal is asked of a file whose page
// count is unknown (0), since then there are no numbers to reverse.
std::string page_words(const std::vector<uint32_t>& pages, bool reverse) {
  if (pages.empty()) return "z-1";
  if (reverse) return fmt::format("{}", fmt::join(pages.rbegin(), pages.rend(), ","));
  return fmt::format("{}", fmt::join(pages, ","));
}

}  // namespace

std::expected<PreparedFile, std::string> preprocess_pdf(const fs::path& downloaded, const orders::FileOptions& options,
                                                        uint32_t page_count) {
  if (!options.page_list && !options.reverse) return PreparedFile{downloaded, std::nullopt};
  if (!qpdf_available_cached())
    return std::unexpected(
        "qpdf is not installed — page ranges/reverse order require it. Install with: sudo apt-get install -y qpdf");
  auto pages = expand_page_list(options.page_list.value_or(""), page_count);
  if (!pages) return std::unexpected(pages.error());
  // A page list that names no page selects nothing, whatever the page count.
  if (options.page_list && pages->empty()) return std::unexpected("page range selected 0 pages");

  const fs::path output = prepared_name(downloaded);
  auto ran =
      run_qpdf({as_operand(downloaded), "--pages", ".", page_words(*pages, options.reverse), "--", as_operand(output)});
  if (!ran) return std::unexpected(ran.error());
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec || size == 0) return std::unexpected("qpdf produced no output");
  return PreparedFile{output, options.page_list};
}

bool qpdf_available_cached() {
  std::lock_guard lock(g_qpdf_mutex);
  if (!g_qpdf_found) g_qpdf_found = system::run_shell("command -v qpdf").has_value();
  return *g_qpdf_found;
}

void set_qpdf_available_for_tests(std::optional<bool> found) {
  std::lock_guard lock(g_qpdf_mutex);
  g_qpdf_found = found;
}

std::expected<std::string, std::string> run_qpdf(const std::vector<std::string>& words) {
  std::string script = "qpdf";
  for (const std::string& word : words) script += " " + system::shell_quote(word);
  return system::run_shell(script, std::chrono::duration_cast<std::chrono::milliseconds>(kQpdfTimeLimit));
}

}  // namespace tolvaske::backend::downloader
