/*
 * Works out the MIME type a document is sent as. The path's suffix gives a source type, the
 * printer's list is matched against a ranked table, and the same table then gives the name to ask
 * cupsfilter for.
 */
#include "ipp/format.h"

#include <algorithm>
#include <utility>

#include "utf8.h"

namespace tolvaske::ipp {

namespace {

using utf8::lower_ascii;

// The formats we send, best first, and what cupsfilter is asked for to make
// each. Debian's cupsfilter names real PostScript "vnd.cups-postscript" and
// cannot make PCL or application/pwg-raster at all (empty).
struct Target {
  // Must be spelled as source_type spells it, because target_type compares the two exactly.
  std::string_view type;
  std::string_view cupsfilter_type;
};
constexpr Target kTargets[] = {
    {"application/pdf", "application/pdf"},   {"application/postscript", "application/vnd.cups-postscript"},
    {"application/vnd.hp-PCL", ""},           {"application/pwg-raster", ""},
    {"image/pwg-raster", "image/pwg-raster"},
};

}  // namespace

std::string source_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {".pdf", "application/pdf"},
      {".ps", "application/postscript"},
      {".eps", "application/postscript"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain"},
      {".pcl", "application/vnd.hp-PCL"},
      {".pjl", "application/vnd.hp-PCL"},
  };
  // Lower-casing first lets "SCAN.PDF" match ".pdf".
  std::string lower = lower_ascii(path);
  for (const auto& [suffix, type] : kSuffixes)
    if (lower.ends_with(suffix)) return std::string(type);
  return "application/octet-stream";
}

std::string target_type(const std::vector<std::string>& document_formats, std::string_view source) {
  for (const Target& t : kTargets) {
    bool listed = std::any_of(document_formats.begin(), document_formats.end(),
                              [&](const std::string& f) { return lower_ascii(f) == lower_ascii(t.type); });
    // For a printer listing only PCL, a ".pcl" file stays PCL, while a PNG passes over that row,
    // since nothing can make PCL, and ends at the PDF fallback.
    if (listed && (t.type == source || !t.cupsfilter_type.empty())) return std::string(t.type);
  }
  return "application/pdf";
}

std::string_view cupsfilter_type(std::string_view target) {
  for (const Target& t : kTargets)
    if (t.type == target) return t.cupsfilter_type;
  return target;
}

}  // namespace tolvaske::ipp
