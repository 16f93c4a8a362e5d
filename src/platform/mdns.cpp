/*
 * Turns Avahi's callbacks into a queue that the caller drains one event at a time. The order of
 * calls is create_browser, start_browse, then next_event again and again; no thread runs in the
 * background, so the daemon's notices are handled while next_event iterates the poll. A new
 * service found by on_browse starts a resolver, and on_resolved merges its answer into the
 * browser's record of that service and queues a copy. The callbacks and the caller share the
 * Browser without a lock, so one browser belongs to one thread at a time.
 */
#include "platform/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <deque>
#include <list>
#include <thread>

namespace tolvaske::platform::mdns {

namespace {

// The userdata of one resolver. It keeps its own copies of the names because a second lookup may
// start after the browse callback's strings are gone.
struct Resolve {
  Browser* browser = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  std::string name, type, domain;
  // Address family asked for: IPv4 first, then IPv6 at most once.
  AvahiProtocol wanted = AVAHI_PROTO_INET;
};

}  // namespace

struct Browser {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* service_browser = nullptr;
  std::deque<Event> queue;
  std::list<Resolve> resolves;  // kept until the browser goes: resolvers point at them
  // Keyed by full name, so answers from several interfaces and protocols add to one service.
  // Entries stay until the browser goes.
  std::map<std::string, ResolvedService> seen;
  bool ended = false;
  bool end_reported = false;
};

// Also frees a half-built browser, as create_browser leaves on an early return. The client goes
// before the poll it is attached to, and the Resolve entries go last, after the resolvers that
// point at them.
void BrowserDeleter::operator()(Browser* browser) const {
  if (!browser) return;
  if (browser->client) avahi_client_free(browser->client);  // frees its browsers and resolvers
  if (browser->poll) avahi_simple_poll_free(browser->poll);
  delete browser;
}

namespace {

void on_client(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state == AVAHI_CLIENT_FAILURE) static_cast<Browser*>(userdata)->ended = true;
}

// Of entries with the same key the first in the list wins, since emplace does not overwrite. An
// entry "a=b=c" gives key "a" and value "b=c".
std::map<std::string, std::string> txt_of(AvahiStringList* txt) {
  std::map<std::string, std::string> out;
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    // The size is passed because a TXT value may hold zero bytes.
    out.emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

void start_resolve(Resolve& r);

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* r = static_cast<Resolve*>(userdata);
  Browser& b = *r->browser;
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    avahi_service_resolver_free(resolver);
    // The second failure finds `wanted` already at IPv6 and ends the attempt, so there is no
    // endless retry.
    if (r->wanted == AVAHI_PROTO_INET) {  // no IPv4 address: settle for IPv6
      r->wanted = AVAHI_PROTO_INET6;
      start_resolve(*r);
    }
    return;
  }
  std::string full_name = std::string(name) + "." + type + "." + domain + ".";
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, address);
  ResolvedService& service = b.seen[full_name];
  service.full_name = full_name;
  service.port = port;
  service.txt = txt_of(txt);
  Address found{address->proto == AVAHI_PROTO_INET6, text};
  bool known = std::any_of(service.addresses.begin(), service.addresses.end(),
                           [&](const Address& a) { return a.text == found.text; });
  if (!known) service.addresses.push_back(found);
  b.queue.push_back(Event{EventKind::resolved, service});
  // One answer is enough: freeing the resolver here means it reports no later changes.
  avahi_service_resolver_free(resolver);
}

// Avahi keeps the pointer to `r`, so it must be an element of Browser::resolves, whose list nodes
// never move. A lookup that cannot start leaves an `other` event and no retry.
void start_resolve(Resolve& r) {
  if (!avahi_service_resolver_new(r.browser->client, r.interface, r.protocol, r.name.c_str(), r.type.c_str(),
                                  r.domain.c_str(), r.wanted, static_cast<AvahiLookupFlags>(0), on_resolved, &r))
    r.browser->queue.push_back(Event{EventKind::other, {}});
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browser*>(userdata);
  if (event == AVAHI_BROWSER_FAILURE) {
    b->ended = true;
    return;
  }
  // Removals and progress notices are queued too, so next_event returns for them although they
  // carry no service.
  b->queue.push_back(Event{EventKind::other, {}});
  if (event != AVAHI_BROWSER_NEW) return;
  Resolve& r = b->resolves.emplace_back();
  r = Resolve{b, interface, protocol, name, type, domain, AVAHI_PROTO_INET};
  start_resolve(r);
}

}  // namespace

std::expected<BrowserHandle, std::string> create_browser() {
  // The handle owns the browser from here, so each early return frees what was made so far.
  BrowserHandle b(new Browser);
  b->poll = avahi_simple_poll_new();
  if (!b->poll) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
  int error = 0;
  b->client =
      avahi_client_new(avahi_simple_poll_get(b->poll), static_cast<AvahiClientFlags>(0), on_client, b.get(), &error);
  if (!b->client) return std::unexpected(std::string(avahi_strerror(error)));
  return b;
}

std::expected<void, std::string> start_browse(Browser& b, const std::string& type) {
  b.service_browser = avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                                static_cast<AvahiLookupFlags>(0), on_browse, &b);
  if (!b.service_browser) return std::unexpected(std::string(avahi_strerror(avahi_client_errno(b.client))));
  return {};
}

// Queued events are handed out before the end of the stream is reported.
std::optional<Event> next_event(Browser& b, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all passes of the loop, so poll iterations that queue nothing do not
  // lengthen the wait.
  auto deadline = Clock::now() + wait;
  while (b.queue.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (b.ended) {
      if (!b.end_reported) {
        b.end_reported = true;
        return Event{EventKind::ended, {}};
      }
      // Without the sleep a caller that polls in a loop would spin once the stream has ended.
      if (left.count() > 0) std::this_thread::sleep_for(left);  // nothing can come any more
      return std::nullopt;
    }
    if (left.count() <= 0) return std::nullopt;
    // The timeout is at least 1 here; a negative one would make the poll wait without limit.
    if (avahi_simple_poll_iterate(b.poll, static_cast<int>(left.count())) != 0) b.ended = true;
  }
  Event event = std::move(b.queue.front());
  b.queue.pop_front();
  return event;
}

}  // namespace tolvaske::platform::mdns
