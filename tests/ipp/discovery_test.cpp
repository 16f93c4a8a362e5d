// Discovery rules over a scripted DNS-SD event stream, with real printers
// (IPP peers on loopback) behind the announced addresses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <thread>

#include "ipp/discovery.h"
#include "ipp/ipp.h"
#include "ipp_peer.h"
#include "utf8.h"

namespace tolvaske {
namespace {

namespace mdns = platform::mdns;
using std::chrono::milliseconds;
using testing_support::error_of;
using testing_support::ipp_response;
using testing_support::IppPeer;

// Builds the event for one announced IPP service. The instance name gets the service suffix, which
// is why unreachable printers below appear as, say, "No rp._ipp._tcp.local.".
mdns::Event resolved(std::string instance, std::vector<mdns::Address> addresses, int port,
                     std::map<std::string, std::string> txt = {}) {
  mdns::Event e{mdns::EventKind::resolved, {}};
  e.service.full_name = instance + "._ipp._tcp.local.";
  e.service.addresses = std::move(addresses);
  e.service.port = static_cast<uint16_t>(port);
  e.service.txt = std::move(txt);
  return e;
}

// The first field tells IPv6 from IPv4: false here, true in v6.
mdns::Address v4(std::string text) { return {false, std::move(text)}; }
mdns::Address v6(std::string text) { return {true, std::move(text)}; }

// Hands out its events, then waits out whatever time it is given.
struct ScriptedStream {
  std::deque<mdns::Event> events;
  int calls = 0;
  std::optional<mdns::Event> operator()(milliseconds wait) {
    ++calls;
    if (events.empty()) {
      // Sleeping for the full wait lets the scan's time pass as on a quiet network; returning at
      // once would leave the caller polling in a tight loop.
      std::this_thread::sleep_for(wait);
      return std::nullopt;
    }
    mdns::Event e = events.front();
    events.pop_front();
    return e;
  }
};

std::vector<models::PrinterInfo> run(ScriptedStream& stream, uint64_t seconds) {
  // The lambda holds a reference, so the call count and the remaining events stay visible in the
  // test's own stream instead of changing in a copy.
  return ipp::discovery::collect([&stream](milliseconds wait) { return stream(wait); }, seconds,
                                 ipp::Limits{milliseconds(1000), milliseconds(1000)});
}

// Made on first use, shared by the tests and never deleted. It reports printer-state 3, shown as
// "Idle / Ready", and no name, so its record has to be named by its URI.
IppPeer& ready_printer() {
  static IppPeer* peer = [] {
    auto* p = new IppPeer;
    p->answer(IPP_OP_GET_PRINTER_ATTRIBUTES,
              ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3); }));
    return p;
  }();
  return *peer;
}

TEST(IppDiscovery, ZeroSecondsReturnsAtOnce) {
  ScriptedStream stream;
  stream.events.push_back(resolved("P", {v4("127.0.0.1")}, ready_printer().port()));
  EXPECT_TRUE(run(stream, 0).empty());
  // An event was waiting, yet with no time to spend the stream must not be asked even once.
  EXPECT_EQ(stream.calls, 0);
}

TEST(IppDiscovery, RecordsByUriNamedByUriOrServiceName) {
  int refused = testing_support::closed_port();
  int ready = ready_printer().port();
  ScriptedStream stream;
  // Six services are resolved and four records remain: two share a URI and one has no address. A
  // missing rp means /ipp/print, an empty one means "/", and extra leading slashes are dropped.
  // The "other" event adds nothing.
  stream.events = {
      {mdns::EventKind::other, {}},
      resolved("Office", {v4("127.0.0.1")}, ready, {{"rp", "ipp/print"}}),
      resolved("Office again", {v4("127.0.0.1")}, ready, {{"rp", "//ipp/print"}}),  // same URI: one record
      resolved("No rp", {v6("::1"), v4("127.0.0.1")}, refused),
      resolved("Empty rp", {v4("127.0.0.1")}, refused, {{"rp", ""}}),
      resolved("Only six", {v6("::1")}, refused, {{"rp", "/x"}}),
      resolved("No address", {}, refused),
      {mdns::EventKind::ended, {}},
  };
  auto started = std::chrono::steady_clock::now();
  auto found = run(stream, 1);
  // The bound is a little under the full second to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(950));  // the stream's end shortens nothing

  std::string office = fmt::format("http://127.0.0.1:{}/ipp/print", ready);
  ASSERT_EQ(found.size(), 4u);
  // Sorted by lower-cased name: "empty rp...", "http://...", "no rp...", "only six...".
  EXPECT_EQ(found[0].name, "Empty rp._ipp._tcp.local.");
  EXPECT_EQ(found[0].uri, fmt::format("http://127.0.0.1:{}/", refused));
  EXPECT_EQ(found[0].state_label, "Unreachable");
  EXPECT_EQ(found[0].state, 0);
  EXPECT_EQ(found[0].host, "127.0.0.1");
  EXPECT_EQ(found[0].port, refused);

  EXPECT_EQ(found[1].name, office);
  EXPECT_EQ(found[1].uri, office);
  // A printer that answered is described by its URI, with host and port left unset; one that did
  // not answer, like the first record, carries the announced host and port.
  EXPECT_EQ(found[1].host, "");
  EXPECT_EQ(found[1].port, 0);
  EXPECT_EQ(found[1].state_label, "Idle / Ready");

  EXPECT_EQ(found[2].name, "No rp._ipp._tcp.local.");
  EXPECT_EQ(found[2].uri, fmt::format("http://127.0.0.1:{}/ipp/print", refused));  // IPv4 preferred

  EXPECT_EQ(found[3].name, "Only six._ipp._tcp.local.");
  // An IPv6 address needs brackets in the URI, while the host field holds it bare.
  EXPECT_EQ(found[3].uri, fmt::format("http://[::1]:{}/x", refused));
  EXPECT_EQ(found[3].host, "::1");
  EXPECT_EQ(found[3].state_label, "Unreachable");
}

// A printer that is slow to answer must not cost the scan the printers that
// resolve after it.
TEST(IppDiscovery, ASlowPrinterDoesNotHideTheOnesFoundAfterIt) {
  // Connecting succeeds but no answer comes, so this query ends only at its time limit, unlike a
  // refused port, which fails at once.
  testing_support::SilentListener silent;
  ScriptedStream stream;
  stream.events = {resolved("Silent", {v4("127.0.0.1")}, silent.port()),
                   resolved("Ready", {v4("127.0.0.1")}, ready_printer().port())};
  // Each query may take longer than the whole scan.
  auto found = ipp::discovery::collect([&stream](milliseconds wait) { return stream(wait); }, 1,
                                       ipp::Limits{milliseconds(2000), milliseconds(2000)});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].uri, fmt::format("http://127.0.0.1:{}/ipp/print", ready_printer().port()));
  EXPECT_EQ(found[0].state_label, "Idle / Ready");
  EXPECT_EQ(found[1].name, "Silent._ipp._tcp.local.");
  EXPECT_EQ(found[1].state_label, "Unreachable");
}

TEST(IppDiscovery, ResourcePathBytesThatAreNotTextAreReplaced) {
  int refused = testing_support::closed_port();
  ScriptedStream stream;
  // The bytes FF and FE are not valid UTF-8, and each becomes its own U+FFFD, written EF BF BD
  // below. A hex escape runs on over any hex digits that follow; here the p ends it.
  stream.events.push_back(resolved("Odd", {v4("127.0.0.1")}, refused, {{"rp", "ipp/\xff\xfeprint"}}));
  auto found = run(stream, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].uri, fmt::format("http://127.0.0.1:{}/ipp/\xEF\xBF\xBD\xEF\xBF\xBDprint", refused));
  EXPECT_EQ(found[0].state_label, "Unreachable");
}

TEST(IppDiscovery, SortsByLowerCasedNames) {
  int refused = testing_support::closed_port();
  ScriptedStream stream;
  // The name doubles as the resource path to give each service its own URI; with equal URIs they
  // would merge into one record. The port refuses connections, so the records keep their service
  // names.
  for (const char* name : {"Zeta", "alpha", "\xC3\x84rger", "Beta", "\xC3\xA4pfel", "gamma"})
    stream.events.push_back(resolved(name, {v4("127.0.0.1")}, refused, {{"rp", name}}));
  std::vector<std::string> names;
  for (const auto& p : run(stream, 1)) names.push_back(p.name.substr(0, p.name.find('.')));
  // The accented names sort after Zeta because their first UTF-8 byte, C3, is above all ASCII
  // letters. Between the two, the capital is lowered first, so they compare equal up to p against
  // r.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "Zeta", "\xC3\xA4pfel", "\xC3\x84rger"}));
  EXPECT_EQ(utf8::lower_case("\xC3\x84RGER \xD0\x96"), "\xC3\xA4rger \xD0\xB6");
}

TEST(IppDiscovery, WithoutTheDaemonDiscoveryFailsToStart) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string restore = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvaske-no-bus", 1);
  auto found = ipp::discover_printers(1);
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Checked only after the environment is restored, since a failed ASSERT returns at once and
  // would leave later tests with the false bus address.
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(error_of(found).starts_with("mDNS init failed: ")) << error_of(found);
}

}  // namespace
}  // namespace tolvaske
