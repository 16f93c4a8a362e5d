#include "ipp/discovery.h"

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
  for (auto& [uri, info] : by_uri) keyed.emplace_back(utf8::lower_case(info.name), std::move(info));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<models::PrinterInfo> out;
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

}  // namespace tolvaske::ipp::discovery

namespace tolvaske::ipp {

std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers(uint64_t seconds, const Limits& limits) {
  auto browser = platform::mdns::create_browser();
  if (!browser) return std::unexpected(fmt::format("mDNS init failed: {}", browser.error()));
  if (auto ok = platform::mdns::start_browse(**browser, "_ipp._tcp"); !ok)
    return std::unexpected(fmt::format("mDNS browse failed: {}", ok.error()));
  platform::mdns::Browser& b = **browser;
  return discovery::collect([&b](std::chrono::milliseconds wait) { return platform::mdns::next_event(b, wait); },
                            seconds, limits);
}

}  // namespace tolvaske::ipp
