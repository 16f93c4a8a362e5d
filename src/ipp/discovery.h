// Printer discovery over a stream of DNS-SD events: the working record of a
// resolved service, the status query of each, and the sorted result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/types.h"
#include "models.h"
#include "platform/mdns.h"

namespace tolvaske::ipp {

// Browses "_ipp._tcp" for `seconds` and queries every printer found as it is found.
std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers(uint64_t seconds,
                                                                               const Limits& limits = {});

}  // namespace tolvaske::ipp

namespace tolvaske::ipp::discovery {

// Waits up to the given time for the next event (see platform::mdns::next_event).
using NextEvent = std::function<std::optional<platform::mdns::Event>(std::chrono::milliseconds)>;

// The record of a resolved service before its status query: named by its full
// name, with its printer URI, address and port; nothing without an address.
std::optional<models::PrinterInfo> working_record(const platform::mdns::ResolvedService& service);

// Reads events until `seconds` have passed, queries each resolved printer at
// once (the queries run side by side and may outlast the scan) and returns
// one record per URI, a later resolution replacing an earlier one, sorted by
// lower-cased name.
std::vector<models::PrinterInfo> collect(const NextEvent& next, uint64_t seconds, const Limits& limits);

}  // namespace tolvaske::ipp::discovery
