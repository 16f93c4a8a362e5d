// DNS-SD service browsing over the system's Avahi daemon: a small seam that
// hands over one event at a time, so discovery can run on a fake stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvaske::platform::mdns {

struct Address {
  bool ipv6 = false;
  std::string text;  // dotted decimal, or the usual IPv6 text without brackets
};

struct ResolvedService {
  std::string full_name;           // "<instance>.<type>.<domain>."
  std::vector<Address> addresses;  // every address seen for the service so far
  uint16_t port = 0;
  std::map<std::string, std::string> txt;  // a key without "=" holds ""
};

enum class EventKind { resolved, other, ended };

struct Event {
  EventKind kind = EventKind::other;
  ResolvedService service;  // for resolved events
};

struct Browser;
struct BrowserDeleter {
  void operator()(Browser* browser) const;
};
using BrowserHandle = std::unique_ptr<Browser, BrowserDeleter>;

// Connects to the daemon; the error is the daemon client's text.
std::expected<BrowserHandle, std::string> create_browser();
// Starts browsing a service type such as "_ipp._tcp" in the default domain.
std::expected<void, std::string> start_browse(Browser& browser, const std::string& type);
// The next event within `wait`, or nothing when none came. After the stream
// has ended (the daemon went away) one `ended` event is given, then nothing.
std::optional<Event> next_event(Browser& browser, std::chrono::milliseconds wait);

}  // namespace tolvaske::platform::mdns
