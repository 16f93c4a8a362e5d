// The IPP exchange (the request, the URI forms, the transport and the
// decoding) against real HTTP peers on loopback that speak IPP through libcups.
#include "ipp/ipp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <tuple>

#include "http.h"
#include "ipp/decode.h"
#include "ipp/exchange.h"
#include "ipp/messages.h"
#include "ipp_peer.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::error_of;
using testing_support::find;
using testing_support::full_printer;
using testing_support::string_of;
namespace fs = std::filesystem;
using testing_support::ipp_response;
using testing_support::IppPeer;

// The proxy variables of the environment as a test wants them, the user's
// own restored afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& http_proxy) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      // The pointer from getenv may not outlive a change to the environment, so the text is copied
      // before unsetenv runs. nullopt records a variable that was not set, which is different from
      // one set to an empty text.
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    ::setenv("http_proxy", http_proxy.c_str(), 1);
  }
  // http_proxy is among the saved names, so the value set by the constructor is also overwritten
  // or removed here. A variable that was unset before is unset again, not left behind as an empty
  // one.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  // A copy would restore the variables a second time, at a moment when another test may have set
  // them anew.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  // The names are string literals and live as long as the program, so a bare pointer is enough for
  // them; the values need copies of their own.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// ---- The request every operation starts with ---------------------------------------

TEST(IppExchange, RequestsAreIpp11WithRequestIdOneAndTheLeadingAttributesInOrder) {
  // All three operations run first and the peer keeps what it received; the checks afterwards pick
  // each request out by its operation code.
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES,
              ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9); }));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  ASSERT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  ASSERT_TRUE(ipp::query_job_state(peer.uri(), 12).has_value());
  ASSERT_TRUE(ipp::cancel_job(peer.uri(), 12).has_value());

  // IPP requires the charset first and the natural language second in the operation group, so the
  // positions are checked as well as the values. A request with the right attributes in another
  // order fails here.
  for (ipp_op_t op : {IPP_OP_GET_PRINTER_ATTRIBUTES, IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB}) {
    // last() hands back the IPP message and, through this pointer, the HTTP side of the same
    // request. The assertion on the message comes before full is used.
    testing_support::ReceivedRequest* full = nullptr;
    ipp_t* m = peer.last(op, &full);
    ASSERT_NE(m, nullptr) << ippOpString(op);
    int minor = 0;
    EXPECT_EQ(ippGetVersion(m, &minor), 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(ippGetRequestId(m), 1);
    auto names = testing_support::attribute_names(m, IPP_TAG_OPERATION);
    // This has to be an assertion: with fewer than three names the indexing below would read past
    // the end of the vector.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "attributes-charset");
    EXPECT_EQ(names[1], "attributes-natural-language");
    EXPECT_EQ(names[2], "printer-uri");
    EXPECT_EQ(string_of(m, "attributes-charset"), "utf-8");
    EXPECT_EQ(string_of(m, "attributes-natural-language"), "en");
    EXPECT_EQ(string_of(m, "printer-uri"), fmt::format("ipp://127.0.0.1:{}/ipp/print", peer.port()));
    EXPECT_EQ(ippGetValueTag(find(m, "printer-uri")), IPP_TAG_URI);
    EXPECT_EQ(full->content_type, "application/ipp");
    EXPECT_EQ(full->user_agent, cupsUserAgent());
    EXPECT_EQ(full->target, "/ipp/print");
  }

  ipp_t* status = peer.last(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ipp_attribute_t* requested = find(status, "requested-attributes");
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(ippGetValueTag(requested), IPP_TAG_KEYWORD);
  // Comparing whole vectors pins the order and the number of the keywords too. A keyword added to
  // the query has to be added here.
  std::vector<std::string> wanted;
  for (int i = 0; i < ippGetCount(requested); ++i) wanted.push_back(ippGetString(requested, i, nullptr));
  EXPECT_EQ(wanted, (std::vector<std::string>{"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                                              "queued-job-count", "marker-names", "marker-levels",
                                              "document-format-supported"}));
  // Only the two job operations checked below name a user; the status query goes out without one.
  EXPECT_EQ(find(status, "requesting-user-name"), nullptr);

  for (ipp_op_t op : {IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB}) {
    ipp_t* m = peer.last(op);
    EXPECT_EQ(ippGetValueTag(find(m, "job-id")), IPP_TAG_INTEGER);
    EXPECT_EQ(ippGetInteger(find(m, "job-id"), 0), 12);
    EXPECT_EQ(ippGetValueTag(find(m, "requesting-user-name")), IPP_TAG_NAME);
    EXPECT_EQ(string_of(m, "requesting-user-name"), "tolvaske");
    EXPECT_EQ(find(m, "requested-attributes"), nullptr);
    // The five are the charset, the language, printer-uri, job-id and requesting-user-name, so one
    // more operation attribute in either request fails the test.
    EXPECT_EQ(testing_support::attribute_names(m, IPP_TAG_OPERATION).size(), 5u);
  }
}

TEST(IppExchange, PrinterUriValueAndTargetUrl) {
  struct Case {
    std::string uri, printer_uri, target;
  };
  const Case cases[] = {
      {"http://10.0.0.5:631/ipp/print", "ipp://10.0.0.5:631/ipp/print", "http://10.0.0.5:631/ipp/print"},
      {"ipp://printer.local/ipp/print", "ipp://printer.local/ipp/print", "http://printer.local:631/ipp/print"},
      {"IPP://h:8631/q?x=1", "ipp://h:8631/q?x=1", "http://h:8631/q?x=1"},
      {"ipp://user:pw@h:8631/p", "ipp://h:8631/p", "http://h:8631/p"},
      {"http://h", "ipp://h/", "http://h"},
      {"ipp://[fe80::1]:631/ipp", "ipp://[fe80::1]:631/ipp", "http://[fe80::1]:631/ipp"},
      {"ipps://h/p", "ipp://h/p", "https://h:443/p"},
  };
  for (const Case& c : cases) {
    auto parsed = ipp::exchange::parse_uri(c.uri);
    ASSERT_TRUE(parsed.has_value()) << c.uri << ": " << error_of(parsed);
    EXPECT_EQ(ipp::exchange::printer_uri_value(*parsed), c.printer_uri) << c.uri;
    // target_url can fail, and value_or turns that into the text "error", which matches no
    // expected target and so shows up as an ordinary mismatch.
    EXPECT_EQ(ipp::exchange::target_url(*parsed, c.uri).value_or("error"), c.target) << c.uri;
  }
}

// Each text breaks the syntax in its own way: nothing at all, a space in the host or the scheme, a
// port above 65535 or with a letter in it, no host, an unclosed bracket, a byte outside ASCII. The
// three operations must report it with the same prefix, quoting the text exactly as it was given.
TEST(IppExchange, UriTextsThatDoNotParse) {
  for (const char* text : {"", "http://exa mple/ipp", "http://h:99999/p", "http://h:12x/p", "http://:80/p",
                           "ht tp://h/", "http://[::1/p", "http://h/\xc3\xa9"}) {
    auto status = ipp::query_printer_status(text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_TRUE(error_of(status).starts_with(fmt::format("Invalid printer URI '{}': ", text))) << error_of(status);
    auto state = ipp::query_job_state(text, 1);
    EXPECT_TRUE(error_of(state).starts_with(fmt::format("Invalid printer URI '{}': ", text))) << error_of(state);
    auto cancel = ipp::cancel_job(text, 1);
    EXPECT_TRUE(error_of(cancel).starts_with(fmt::format("Invalid printer URI '{}': ", text))) << error_of(cancel);
  }
}

// The prefix tells the two stages apart: these texts get past the parser, so the error no longer
// says "Invalid printer URI" but carries the wording of the operation that failed.
TEST(IppExchange, UrisThatParseButCannotBePostedFailAtTheExchange) {
  // A bare path, a TLS scheme (the exchange speaks plain HTTP only), a scheme
  // the HTTP client does not carry.
  for (const char* text : {"/ipp/print", "ipps://127.0.0.1:1/ipp/print", "https://127.0.0.1:1/ipp/print",
                           "ftp://127.0.0.1:1/x", "printer.local:631"}) {
    auto status = ipp::query_printer_status(text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_TRUE(error_of(status).starts_with("IPP request failed: ")) << error_of(status);
    // The prefix alone would satisfy starts_with, so the length check makes sure that a cause
    // follows it.
    EXPECT_GT(error_of(status).size(), std::string("IPP request failed: ").size());
    EXPECT_TRUE(error_of(ipp::query_job_state(text, 1)).starts_with("Job status request failed: "));
    EXPECT_TRUE(error_of(ipp::cancel_job(text, 1)).starts_with("Cancel request failed: "));
  }
}

// The table includes codes just past a named one: 0x0003 after 0x0002, 0x0413 after 0x0412 and
// 0x050A after 0x0509. A lookup that runs one entry too far in any of these ranges gives itself
// away there.
TEST(IppExchange, StatusNames) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0000, "SuccessfulOk"},
      {0x0002, "SuccessfulOkConflictingAttributes"},
      {0x0003, "UnknownStatusCode"},
      {0x0400, "ClientErrorBadRequest"},
      {0x0406, "ClientErrorNotFound"},
      {0x0408, "ClientErrorRequestEntityTooLong"},
      {0x040A, "ClientErrorDocumentFormatNotSupported"},
      {0x0412, "ClientErrorDocumentAccessError"},
      {0x0413, "UnknownStatusCode"},
      {0x0506, "ServerErrorNotAcceptingJobs"},
      {0x0509, "ServerErrorMultipleDocumentJobsNotSupported"},
      {0x050A, "UnknownStatusCode"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(ipp::status_name(code), name) << code;
}

// A closed port fails at once, while the silent listener leaves each request waiting until its
// limits end it. The second half therefore passes the limits to all four operations and times them
// together.
TEST(IppExchange, TransportFailuresAndSilentPeersEndWithinTheBound) {
  auto refused =
      ipp::query_printer_status(fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_of(refused).starts_with("IPP request failed: ")) << error_of(refused);

  testing_support::SilentListener silent;
  std::string uri = fmt::format("http://127.0.0.1:{}/ipp/print", silent.port());
  ipp::Limits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  // The steady clock is not moved by a change of the system time, which could otherwise spoil the
  // measured span.
  auto started = std::chrono::steady_clock::now();
  auto status = ipp::query_printer_status(uri, limits);
  auto state = ipp::query_job_state(uri, 1, limits);
  auto cancel = ipp::cancel_job(uri, 1, limits);
  auto jobs = ipp::get_jobs(uri, limits);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(error_of(status).starts_with("IPP request failed: ")) << error_of(status);
  EXPECT_TRUE(error_of(state).starts_with("Job status request failed: ")) << error_of(state);
  EXPECT_TRUE(error_of(cancel).starts_with("Cancel request failed: ")) << error_of(cancel);
  EXPECT_TRUE(error_of(jobs).starts_with("Job list request failed: ")) << error_of(jobs);
  // The bound lies below a single default of 30 s, so even one operation that ignored its limits
  // would exceed it, while four waits of a few hundred milliseconds leave plenty of room for a
  // slow machine.
  EXPECT_LT(took, std::chrono::seconds(20));  // four bounded requests, not four of the default 30 s
}

// Printers are on the local network: a web proxy set for the user never
// carries IPP, while service requests still go through it.
TEST(IppExchange, PrinterTrafficNeverGoesThroughAWebProxy) {
  // The proxy has to exist before the environment can name its address. Destruction runs the other
  // way round, so the user's variables are back before the proxy goes away.
  testing_support::ProxyStandIn proxy;
  ProxyEnvironment env(proxy.url());
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES,
              ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9); }));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  peer.answer(IPP_OP_GET_JOBS, ipp_response(0));
  peer.answer(IPP_OP_PRINT_JOB,
              ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 12); }));
  testing_support::TempDir dir;
  testing_support::write_text(dir / "doc.pdf", "%PDF-1.4 taken as it is\n");

  auto status = ipp::query_printer_status(peer.uri());
  EXPECT_TRUE(status.has_value()) << error_of(status);
  auto state = ipp::query_job_state(peer.uri(), 12);
  // No job state is negative, so -1 can only mean that the query failed.
  EXPECT_EQ(state.value_or(-1), 9) << error_of(state);
  auto cancel = ipp::cancel_job(peer.uri(), 12);
  EXPECT_TRUE(cancel.has_value()) << error_of(cancel);
  auto jobs = ipp::get_jobs(peer.uri());
  EXPECT_TRUE(jobs.has_value()) << error_of(jobs);
  auto job = ipp::print_document(peer.uri(), (dir / "doc.pdf").string(), {.title = "t"});
  EXPECT_TRUE(job.has_value()) << error_of(job);
  EXPECT_EQ(peer.request_count(IPP_OP_GET_PRINTER_ATTRIBUTES), 2u);  // the status query and print's own
  EXPECT_EQ(peer.request_count(IPP_OP_GET_JOB_ATTRIBUTES), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_CANCEL_JOB), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_GET_JOBS), 2u);  // unfinished jobs, then finished ones
  EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 1u);
  // The counts above show that the requests reached the peer directly, and the empty list shows
  // that none went to the proxy as well. Either check alone would leave one of these open.
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});

  // The same environment takes a service request through the proxy.
  auto client = http::make_client(std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value()) << client.error();
  http::Request request;
  // This is the control for the check above: the address is the same peer's, and only the client
  // differs. Without it, an empty list of heads could simply mean that the environment had no
  // effect.
  request.url = peer.uri("/order/search");
  auto answer = http::fetch(*client, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->body, "via proxy");
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // A client that knows it talks to a proxy puts the absolute URL on the request line; a direct
  // request would carry only the path.
  EXPECT_TRUE(heads[0].starts_with(fmt::format("GET {} HTTP/1.1\r\n", request.url))) << heads[0];
}

// The answers fail at different depths: an HTTP error status is reported by its number, with or
// without a body, while a 200 whose body is no IPP message fails only in the decoding. The prefix
// of the operation stays in front in each case.
TEST(IppExchange, HttpStatusAndUndecodableBodies) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, testing_support::Answer{404, "not here"});
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "IPP request failed: HTTP request error: 404");
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, testing_support::Answer{500, ""});
  EXPECT_EQ(error_of(ipp::query_job_state(peer.uri(), 1)), "Job status request failed: HTTP request error: 500");
  peer.answer(IPP_OP_CANCEL_JOB, testing_support::Answer{200, "<html>hello</html>"});
  auto cancel = ipp::cancel_job(peer.uri(), 1);
  EXPECT_TRUE(error_of(cancel).starts_with("Cancel request failed: ")) << error_of(cancel);
  // This replaces the 404 answer given for the same operation above. Only the prefix is checked,
  // so the wording of the cause is free to change.
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, testing_support::Answer{200, std::string(5 * 1024 * 1024, 'x')});
  auto big = ipp::query_printer_status(peer.uri());
  EXPECT_TRUE(error_of(big).starts_with("IPP request failed: ")) << error_of(big);
}

// A peer may fill its answer with tiny distinct attributes up to the size cap:
// reading stays linear in their number, eight times as many taking about
// eight times as long, not sixty-four. Both sizes are timed in the same run,
// so the machine's speed cancels out; a busy machine can still slow one of
// them down, so the comparison is made up to five times and the best counts
// (a quadratic reading is some 48 times slower every time).
TEST(IppExchange, AnAnswerOfManySmallAttributesIsReadQuickly) {
  // With 5,000 and 40,000 attributes a linear reading gives a ratio near 8 and a quadratic one a
  // ratio far above 24. The threshold leaves a factor of three for noise on the linear side.
  constexpr int kFew = 5'000, kMany = 8 * kFew;
  // The returned function holds n by value, so it stays valid after fill has returned. It writes
  // a0, a1 and so on, each with its own index as the value.
  const auto fill = [](int n) {
    return [n](ipp_t* r) {
      for (int i = 0; i < n; ++i) ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, fmt::format("a{}", i).c_str(), i);
    };
  };
  // libcups keeps attribute names in a sorted pool, each new name moving
  // the pool along: while this message holds the names, reading an answer
  // only looks them up, and the time left is our own.
  testing_support::IppMessage names(ippNew());
  fill(kMany)(names.get());
  // Other work on the machine can only add time, so the shortest of five readings is the closest
  // to the real cost. The result is in seconds as a double, so that dividing two of them keeps the
  // fraction.
  const auto fastest_read = [](const std::string& body) {
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 5; ++run) {
      auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(ipp::exchange::decode(body).has_value());
      fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
    }
    return std::chrono::duration<double>(fastest).count();
  };
  const std::string few = ipp_response(0, fill(kFew));
  const std::string many = ipp_response(0, [&](ipp_t* r) {
    fill(kMany)(r);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "a7", -7);  // a later duplicate still wins
  });
  // Starting from the largest double makes the loop run at least once; it stops at the first
  // attempt whose ratio falls below 24.
  double best_ratio = std::numeric_limits<double>::max();
  for (int attempt = 0; attempt < 5 && best_ratio >= 24.0; ++attempt)
    best_ratio = std::min(best_ratio, fastest_read(many) / fastest_read(few));
  EXPECT_LT(best_ratio, 24.0);

  auto response = ipp::exchange::decode(many);
  ASSERT_TRUE(response.has_value()) << error_of(response);
  EXPECT_EQ(ipp::find_int_attr(*response, "a7"), -7);
  // 40,001 attributes were written but 40,000 are kept: the second "a7" replaced the value of the
  // first and added no entry of its own.
  EXPECT_EQ(response->groups.back().attributes.size(), size_t{kMany});
}

// A successful answer written byte by byte, for what libcups would not write:
// IPP/1.1, request id 1, then the printer group.
struct RawAnswer {
  // The explicit length of 8 keeps the zero bytes; without it the text would end after the two
  // version bytes.
  std::string bytes = std::string("\1\1\0\0\0\0\0\1", 8) + static_cast<char>(IPP_TAG_PRINTER);

  // The other builders all write through here. The bytes are appended by length, so zeros inside
  // them survive, and returning the object lets the calls be chained.
  RawAnswer& raw(std::string_view more) {
    bytes += more;
    return *this;
  }
  // IPP sends numbers with the high byte first, so the length 9 of "media-col" becomes 00 09.
  // Lengths above 65535 do not fit and would lose their upper bits.
  RawAnswer& u16(size_t v) { return raw(std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}); }
  // A tag as one byte, or as the 0x7F extension tag followed by its four bytes.
  RawAnswer& tag(uint32_t tag, bool extended = false) {
    if (!extended) return raw(std::string{static_cast<char>(tag)});
    // The four bytes go out with the highest first: the begin-collection tag 0x34 becomes 7F 00 00
    // 00 34.
    return raw(std::string{0x7f, static_cast<char>(tag >> 24), static_cast<char>(tag >> 16),
                           static_cast<char>(tag >> 8), static_cast<char>(tag)});
  }
  // This is the layout of an attribute on the wire: tag, name length, name, value length, value.
  // An empty name marks a further value or a part of a collection, which is why nested() passes ""
  // after the first attribute.
  RawAnswer& attribute(uint32_t tag_value, std::string_view name, std::string_view value, bool extended = false) {
    tag(tag_value, extended).u16(name.size()).raw(name);
    return u16(value.size()).raw(value);
  }
  // "media-col", a collection nested `depth` deep holding one integer.
  RawAnswer& nested(int depth, bool extended = false) {
    attribute(IPP_TAG_BEGIN_COLLECTION, "media-col", "", extended);
    // The first level is already open, so the loop starts at 1. Depth 3 gives one "media-col", two
    // "inner" members each opening another collection, and three end tags.
    for (int i = 1; i < depth; ++i) {
      attribute(IPP_TAG_MEMBERNAME, "", "inner");
      attribute(IPP_TAG_BEGIN_COLLECTION, "", "", extended);
    }
    // Inside a collection the member's name travels as the value of one attribute, and the next
    // attribute holds the member's own value, here 0x5208 or 21000.
    attribute(IPP_TAG_MEMBERNAME, "", "x-dimension");
    attribute(IPP_TAG_INTEGER, "", std::string("\0\0\x52\x08", 4));
    for (int i = 0; i < depth; ++i) attribute(IPP_TAG_END_COLLECTION, "", "", extended);
    return *this;
  }
  // printer-state comes after everything else, so a test that reads 3 from it knows that the
  // reader got past the collections and found its place again.
  std::string end() {
    attribute(IPP_TAG_ENUM, "printer-state", std::string("\0\0\0\3", 4));
    return tag(IPP_TAG_END).bytes;
  }
};

std::string nested_collection_answer(int depth) { return RawAnswer().nested(depth).end(); }

// A collection holding a lone end-of-attributes tag: libcups ends that
// collection there and reads on.
std::string after_a_lone_end_tag(int depth) {
  // "finishings-col" gets no end tag of its own. A depth count that missed the lone end tag would
  // still stand at one when "media-col" opens, and would refuse 32 levels as 33.
  return RawAnswer().attribute(IPP_TAG_BEGIN_COLLECTION, "finishings-col", "").tag(IPP_TAG_END).nested(depth).end();
}

TEST(IppExchange, DeeplyNestedCollectionsAreRefusedNotFollowed) {
  auto shallow = ipp::exchange::decode(nested_collection_answer(3));
  ASSERT_TRUE(shallow.has_value()) << error_of(shallow);
  EXPECT_EQ(ipp::find_int_attr(*shallow, "printer-state"), 3);

  const std::string too_deep = "Invalid IPP response (collections nested deeper than 32)";
  struct Case {
    const char* what;
    std::string answer;
    bool accepted;
  };
  // The rows meet at the limit from both sides. The extension row spells its collection tags in
  // five bytes, which a check of single tag bytes would miss. In the last row the name length
  // follows 0x7F directly, and the answer must still decode.
  const Case cases[] = {
      {"32 levels", nested_collection_answer(32), true},
      {"33 levels", nested_collection_answer(33), false},
      {"32 levels after a lone end tag", after_a_lone_end_tag(32), true},
      {"40 levels after a lone end tag", after_a_lone_end_tag(40), false},
      {"40 levels of extension tags", RawAnswer().nested(40, true).end(), false},
      {"0x7F as a vendor's value tag", RawAnswer().attribute(IPP_TAG_EXTENSION, "x-vendor", "abc").nested(2).end(),
       true},
  };
  for (const auto& c : cases) {
    auto decoded = ipp::exchange::decode(c.answer);
    if (c.accepted) {
      ASSERT_TRUE(decoded.has_value()) << c.what << ": " << error_of(decoded);
      EXPECT_EQ(ipp::find_int_attr(*decoded, "printer-state"), 3) << c.what;
    } else {
      EXPECT_EQ(error_of(decoded), too_deep) << c.what;
    }
  }

  // Deep enough to overflow the stack of a reader that recurses.
  for (const std::string& answer : {nested_collection_answer(100'000), after_a_lone_end_tag(20'000)}) {
    // These go through the whole exchange, so the refusal must also arrive under each operation's
    // prefix. A level takes 20 bytes, which makes 100,000 of them about 2 MB; the answer has to
    // stay below the size cap, or the error would no longer be the one about nesting.
    IppPeer peer;
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, answer);
    peer.answer(IPP_OP_GET_JOBS, answer);
    EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "IPP request failed: " + too_deep);
    EXPECT_EQ(error_of(ipp::get_jobs(peer.uri())), "Job list request failed: " + too_deep);
  }
}

// A printer's unit byte need not be a unit libcups knows (UBSan sees it
// loaded as libcups's unit type).
TEST(IppExchange, ResolutionUnitIsReadAsTheByteSent) {
  // Nine bytes make a resolution: 0x0258 is 600 across, 0x012C is 300 along the feed, and the unit
  // is the last byte.
  const auto resolution = [](char unit) { return std::string("\0\0\x02\x58\0\0\x01\x2c", 8) + unit; };
  auto decoded = ipp::exchange::decode(RawAnswer()
                                           .attribute(IPP_TAG_RESOLUTION, "per-inch", resolution(IPP_RES_PER_INCH))
                                           .attribute(IPP_TAG_RESOLUTION, "per-cm", resolution(IPP_RES_PER_CM))
                                           .attribute(IPP_TAG_RESOLUTION, "unit-14", resolution(14))
                                           .end());
  ASSERT_TRUE(decoded.has_value()) << error_of(decoded);
  const auto text_of = [&](const char* name) { return ipp::group_attr(*decoded, name)->values.at(0).text; };
  EXPECT_EQ(text_of("per-inch"), "600x300dpi");
  EXPECT_EQ(text_of("per-cm"), "600x300dpcm");
  // A unit that is neither of the two known ones is still decoded, and its text takes the same
  // ending as per centimetre.
  EXPECT_EQ(text_of("unit-14"), "600x300dpcm");
}

}  // namespace
}  // namespace tolvaske
