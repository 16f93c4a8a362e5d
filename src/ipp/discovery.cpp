#include "ipp/discovery.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <future>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "ipp/status.h"
#include "utf8.h"

namespace tolvaske::ipp::discovery {

namespace {

using platform::mdns::EventKind;
using platform::mdns::ResolvedService;

locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

std::string address_text(const ResolvedService& service, std::string& host) {
  for (const auto& a : service.addresses) {
    if (!a.ipv6) {
      host = a.text;
      return a.text;
    }
  }
  host = service.addresses.front().text;
  return "[" + host + "]";
}

// One code point of a text being lower-cased; `length` 0 marks a byte that
// starts no valid sequence (it is kept as it is).
struct Decoded {
  char32_t cp = 0;
  size_t length = 0;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  for (size_t i = 0; i < text.size();) {
    auto next = utf8::next_code_point(text, i);
    out.push_back(next ? Decoded{next->first, next->second} : Decoded{static_cast<unsigned char>(text[i]), 0});
    i += next ? next->second : 1;
  }
  return out;
}

bool is_cased(const Decoded& d, locale_t locale) {
  if (d.length == 0) return false;
  if (d.cp < 0x80) return (d.cp | 0x20) >= 'a' && (d.cp | 0x20) <= 'z';
  auto wide = static_cast<wint_t>(d.cp);
  return locale && (iswupper_l(wide, locale) || iswlower_l(wide, locale));
}

// Marks and the in-word punctuation that casing looks through.
bool is_case_ignorable(const Decoded& d) {
  if (d.length == 0) return false;
  switch (d.cp) {
    case '\'': case '.': case ':': case 0xB7: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      return (d.cp >= 0x300 && d.cp <= 0x36F) || d.cp == 0x200D || d.cp == 0xAD;
  }
}

// A capital sigma that ends a word lower-cases to the final form.
bool ends_word(const std::vector<Decoded>& cps, size_t at, locale_t locale) {
  size_t before = at;
  while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
  if (before == 0 || !is_cased(cps[before - 1], locale)) return false;
  size_t after = at + 1;
  while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
  return after == cps.size() || !is_cased(cps[after], locale);
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::vector<Decoded> cps = decode(text);
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i].cp;
    if (cps[i].length == 0) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {  // capital I with dot: "i" and a combining dot
      out += "i\xCC\x87";
    } else if (cp == 0x3A3 && ends_word(cps, i, locale)) {
      utf8::append(out, 0x3C2);
    } else {
      utf8::append(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp);
    }
  }
  return out;
}

std::optional<models::PrinterInfo> working_record(const ResolvedService& service) {
  if (service.addresses.empty()) return std::nullopt;
  models::PrinterInfo info;
  std::string address = address_text(service, info.host);
  auto rp = service.txt.find("rp");
  std::string_view path = rp != service.txt.end() ? std::string_view(rp->second) : "ipp/print";
  while (path.starts_with('/')) path.remove_prefix(1);
  info.name = service.full_name;
  // TXT values are bytes off the network, not necessarily text.
  info.uri = utf8::to_valid(fmt::format("http://{}:{}/{}", address, service.port, path));
  info.port = service.port;
  return info;
}

std::vector<models::PrinterInfo> collect(const NextEvent& next, uint64_t seconds, const Limits& limits) {
  using Clock = std::chrono::steady_clock;
  // Far beyond any sensible scan; keeps the deadline arithmetic in range.
  auto span = std::chrono::seconds(std::min<uint64_t>(seconds, 10ULL * 365 * 24 * 3600));
  auto deadline = Clock::now() + span;
  // Each printer is queried as soon as it resolves, beside the scan: a
  // printer that is slow to answer must not hold the scan past its end and
  // lose the printers that resolve after it.
  struct Query {
    models::PrinterInfo record;
    std::future<std::expected<models::PrinterInfo, std::string>> status;
  };
  std::vector<Query> queries;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto event = next(left);
    if (!event) break;
    if (event->kind != EventKind::resolved) continue;
    auto record = working_record(event->service);
    if (!record) continue;
    // The default policy runs the query when it is asked for if no thread can be had.
    auto status = std::async([uri = record->uri, limits] { return query_printer_status(uri, limits); });
    queries.push_back({std::move(*record), std::move(status)});
  }
  std::map<std::string, models::PrinterInfo> by_uri;
  for (auto& [record, query] : queries) {
    auto status = query.get();
    if (status) {
      by_uri[record.uri] = std::move(*status);
    } else {
      record.state_label = "Unreachable";
      by_uri[record.uri] = std::move(record);
    }
  }
  std::vector<std::pair<std::string, models::PrinterInfo>> keyed;
  for (auto& [uri, info] : by_uri) keyed.emplace_back(lower_case(info.name), std::move(info));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<models::PrinterInfo> out;
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

}  // namespace tolvaske::ipp::discovery

namespace tolvaske::ipp {

std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers(uint64_t seconds,
                                                                              const Limits& limits) {
  auto browser = platform::mdns::create_browser();
  if (!browser) return std::unexpected(fmt::format("mDNS init failed: {}", browser.error()));
  if (auto ok = platform::mdns::start_browse(**browser, "_ipp._tcp"); !ok)
    return std::unexpected(fmt::format("mDNS browse failed: {}", ok.error()));
  platform::mdns::Browser& b = **browser;
  return discovery::collect(
      [&b](std::chrono::milliseconds wait) { return platform::mdns::next_event(b, wait); }, seconds,
      limits);
}

}  // namespace tolvaske::ipp
