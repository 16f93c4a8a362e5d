#include "ipp/discovery.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvaske::ipp::discovery {

namespace {

using platform::mdns::EventKind;
using platform::mdns::ResolvedService;

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length and code point of the UTF-8 sequence at `i`; 0 when it is not one.
size_t decode_at(std::string_view text, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  return len;
}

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

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decode_at(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      append_utf8(out, locale ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp);
    }
    i += len;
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
  std::map<std::string, models::PrinterInfo> by_uri;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto event = next(left);
    if (!event) break;
    if (event->kind != EventKind::resolved) continue;
    auto record = working_record(event->service);
    if (!record) continue;
    auto status = query_printer_status(record->uri, limits);
    if (status) {
      by_uri[record->uri] = std::move(*status);
    } else {
      record->state_label = "Unreachable";
      by_uri[record->uri] = std::move(*record);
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
