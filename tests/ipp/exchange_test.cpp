// The IPP exchange, the status query, the job-state query, Cancel-Job and
// Print-Job against real HTTP peers on loopback that speak IPP through libcups.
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
#include "ipp/exchange.h"
#include "ipp_peer.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::error_of;
namespace fs = std::filesystem;
using testing_support::IppPeer;
using testing_support::ipp_response;

std::string string_of(ipp_t* message, const char* name, int i = 0) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a && ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "";
}

ipp_attribute_t* find(ipp_t* message, const char* name) { return ippFindAttribute(message, name, IPP_TAG_ZERO); }

void add_keyword(ipp_t* r, ipp_tag_t group, const char* name, const char* value) {
  ippAddString(r, group, IPP_TAG_KEYWORD, name, nullptr, value);
}

// The proxy variables of the environment as a test wants them, the user's
// own restored afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& http_proxy) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    ::setenv("http_proxy", http_proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string full_printer(uint16_t status = 0) {
  return ipp_response(status, [](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 4);
    const char* reasons[] = {"media-low", "toner-low"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", 2, nullptr, reasons);
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 3);
    const char* names[] = {"Black", "Cyan"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "marker-names", 2, nullptr, names);
    const int levels[] = {85, -1};
    ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "marker-levels", 2, levels);
    const char* formats[] = {"application/pdf", "image/urf"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 2, nullptr, formats);
  });
}

// ---- The request every operation starts with ---------------------------------------

TEST(IppExchange, RequestsAreIpp11WithRequestIdOneAndTheLeadingAttributesInOrder) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, [](ipp_t* r) {
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
              }));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  ASSERT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  ASSERT_TRUE(ipp::query_job_state(peer.uri(), 12).has_value());
  ASSERT_TRUE(ipp::cancel_job(peer.uri(), 12).has_value());

  for (ipp_op_t op : {IPP_OP_GET_PRINTER_ATTRIBUTES, IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB}) {
    testing_support::ReceivedRequest* full = nullptr;
    ipp_t* m = peer.last(op, &full);
    ASSERT_NE(m, nullptr) << ippOpString(op);
    int minor = 0;
    EXPECT_EQ(ippGetVersion(m, &minor), 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(ippGetRequestId(m), 1);
    auto names = testing_support::attribute_names(m, IPP_TAG_OPERATION);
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
  std::vector<std::string> wanted;
  for (int i = 0; i < ippGetCount(requested); ++i) wanted.push_back(ippGetString(requested, i, nullptr));
  EXPECT_EQ(wanted, (std::vector<std::string>{"printer-state", "printer-state-reasons",
                                              "printer-is-accepting-jobs", "queued-job-count",
                                              "marker-names", "marker-levels", "document-format-supported"}));
  EXPECT_EQ(find(status, "requesting-user-name"), nullptr);

  for (ipp_op_t op : {IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB}) {
    ipp_t* m = peer.last(op);
    EXPECT_EQ(ippGetValueTag(find(m, "job-id")), IPP_TAG_INTEGER);
    EXPECT_EQ(ippGetInteger(find(m, "job-id"), 0), 12);
    EXPECT_EQ(ippGetValueTag(find(m, "requesting-user-name")), IPP_TAG_NAME);
    EXPECT_EQ(string_of(m, "requesting-user-name"), "tolvaske");
    EXPECT_EQ(find(m, "requested-attributes"), nullptr);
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
    EXPECT_EQ(ipp::exchange::target_url(*parsed, c.uri).value_or("error"), c.target) << c.uri;
  }
}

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

TEST(IppExchange, UrisThatParseButCannotBePostedFailAtTheExchange) {
  // A bare path, a TLS scheme (the exchange speaks plain HTTP only), a scheme
  // the HTTP client does not carry.
  for (const char* text : {"/ipp/print", "ipps://127.0.0.1:1/ipp/print", "https://127.0.0.1:1/ipp/print",
                           "ftp://127.0.0.1:1/x", "printer.local:631"}) {
    auto status = ipp::query_printer_status(text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_TRUE(error_of(status).starts_with("IPP request failed: ")) << error_of(status);
    EXPECT_GT(error_of(status).size(), std::string("IPP request failed: ").size());
    EXPECT_TRUE(error_of(ipp::query_job_state(text, 1)).starts_with("Job status request failed: "));
    EXPECT_TRUE(error_of(ipp::cancel_job(text, 1)).starts_with("Cancel request failed: "));
  }
}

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

TEST(IppExchange, TransportFailuresAndSilentPeersEndWithinTheBound) {
  auto refused = ipp::query_printer_status(
      fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_of(refused).starts_with("IPP request failed: ")) << error_of(refused);

  testing_support::SilentListener silent;
  std::string uri = fmt::format("http://127.0.0.1:{}/ipp/print", silent.port());
  ipp::Limits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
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
  EXPECT_LT(took, std::chrono::seconds(20));  // four bounded requests, not four of the default 30 s
}

// Printers are on the local network: a web proxy set for the user never
// carries IPP, while service requests still go through it.
TEST(IppExchange, PrinterTrafficNeverGoesThroughAWebProxy) {
  testing_support::ProxyStandIn proxy;
  ProxyEnvironment env(proxy.url());
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, [](ipp_t* r) {
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
              }));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0));
  peer.answer(IPP_OP_GET_JOBS, ipp_response(0));
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0, [](ipp_t* r) {
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 12);
              }));
  testing_support::TempDir dir;
  testing_support::write_text(dir / "doc.pdf", "%PDF-1.4 taken as it is\n");

  auto status = ipp::query_printer_status(peer.uri());
  EXPECT_TRUE(status.has_value()) << error_of(status);
  auto state = ipp::query_job_state(peer.uri(), 12);
  EXPECT_EQ(state.value_or(-1), 9) << error_of(state);
  auto cancel = ipp::cancel_job(peer.uri(), 12);
  EXPECT_TRUE(cancel.has_value()) << error_of(cancel);
  auto jobs = ipp::get_jobs(peer.uri());
  EXPECT_TRUE(jobs.has_value()) << error_of(jobs);
  auto job = ipp::print_document(peer.uri(), (dir / "doc.pdf").string(), "t", 1, false, false, false);
  EXPECT_TRUE(job.has_value()) << error_of(job);
  EXPECT_EQ(peer.request_count(IPP_OP_GET_PRINTER_ATTRIBUTES), 2u);  // the status query and print's own
  EXPECT_EQ(peer.request_count(IPP_OP_GET_JOB_ATTRIBUTES), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_CANCEL_JOB), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_GET_JOBS), 1u);
  EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 1u);
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});

  // The same environment takes a service request through the proxy.
  auto client = http::make_client(std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value()) << client.error();
  http::Request request;
  request.url = peer.uri("/order/search");
  auto answer = http::fetch(*client, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->body, "via proxy");
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with(fmt::format("GET {} HTTP/1.1\r\n", request.url))) << heads[0];
}

TEST(IppExchange, HttpStatusAndUndecodableBodies) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, testing_support::Answer{404, "not here"});
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "IPP request failed: HTTP request error: 404");
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, testing_support::Answer{500, ""});
  EXPECT_EQ(error_of(ipp::query_job_state(peer.uri(), 1)), "Job status request failed: HTTP request error: 500");
  peer.answer(IPP_OP_CANCEL_JOB, testing_support::Answer{200, "<html>hello</html>"});
  auto cancel = ipp::cancel_job(peer.uri(), 1);
  EXPECT_TRUE(error_of(cancel).starts_with("Cancel request failed: ")) << error_of(cancel);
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
  constexpr int kFew = 5'000, kMany = 8 * kFew;
  const auto fill = [](int n) {
    return [n](ipp_t* r) {
      for (int i = 0; i < n; ++i)
        ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, fmt::format("a{}", i).c_str(), i);
    };
  };
  // libcups keeps attribute names in a sorted pool, each new name moving
  // the pool along: while this message holds the names, reading an answer
  // only looks them up, and the time left is our own.
  testing_support::IppMessage names(ippNew());
  fill(kMany)(names.get());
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
  double best_ratio = std::numeric_limits<double>::max();
  for (int attempt = 0; attempt < 5 && best_ratio >= 24.0; ++attempt)
    best_ratio = std::min(best_ratio, fastest_read(many) / fastest_read(few));
  EXPECT_LT(best_ratio, 24.0);

  auto response = ipp::exchange::decode(many);
  ASSERT_TRUE(response.has_value()) << error_of(response);
  EXPECT_EQ(ipp::find_int_attr(*response, "a7"), -7);
  EXPECT_EQ(response->groups.back().attributes.size(), size_t{kMany});
}

// A successful answer written byte by byte, for what libcups would not write:
// IPP/1.1, request id 1, then the printer group.
struct RawAnswer {
  std::string bytes = std::string("\1\1\0\0\0\0\0\1", 8) + static_cast<char>(IPP_TAG_PRINTER);

  RawAnswer& raw(std::string_view more) {
    bytes += more;
    return *this;
  }
  RawAnswer& u16(size_t v) { return raw(std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}); }
  // A tag as one byte, or as the 0x7F extension tag followed by its four bytes.
  RawAnswer& tag(uint32_t tag, bool extended = false) {
    if (!extended) return raw(std::string{static_cast<char>(tag)});
    return raw(std::string{0x7f, static_cast<char>(tag >> 24), static_cast<char>(tag >> 16),
                           static_cast<char>(tag >> 8), static_cast<char>(tag)});
  }
  RawAnswer& attribute(uint32_t tag_value, std::string_view name, std::string_view value, bool extended = false) {
    tag(tag_value, extended).u16(name.size()).raw(name);
    return u16(value.size()).raw(value);
  }
  // "media-col", a collection nested `depth` deep holding one integer.
  RawAnswer& nested(int depth, bool extended = false) {
    attribute(IPP_TAG_BEGIN_COLLECTION, "media-col", "", extended);
    for (int i = 1; i < depth; ++i) {
      attribute(IPP_TAG_MEMBERNAME, "", "inner");
      attribute(IPP_TAG_BEGIN_COLLECTION, "", "", extended);
    }
    attribute(IPP_TAG_MEMBERNAME, "", "x-dimension");
    attribute(IPP_TAG_INTEGER, "", std::string("\0\0\x52\x08", 4));
    for (int i = 0; i < depth; ++i) attribute(IPP_TAG_END_COLLECTION, "", "", extended);
    return *this;
  }
  std::string end() {
    attribute(IPP_TAG_ENUM, "printer-state", std::string("\0\0\0\3", 4));
    return tag(IPP_TAG_END).bytes;
  }
};

std::string nested_collection_answer(int depth) { return RawAnswer().nested(depth).end(); }

// A collection holding a lone end-of-attributes tag: libcups ends that
// collection there and reads on.
std::string after_a_lone_end_tag(int depth) {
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
  const Case cases[] = {
      {"32 levels", nested_collection_answer(32), true},
      {"33 levels", nested_collection_answer(33), false},
      {"32 levels after a lone end tag", after_a_lone_end_tag(32), true},
      {"40 levels after a lone end tag", after_a_lone_end_tag(40), false},
      {"40 levels of extension tags", RawAnswer().nested(40, true).end(), false},
      {"0x7F as a vendor's value tag",
       RawAnswer().attribute(IPP_TAG_EXTENSION, "x-vendor", "abc").nested(2).end(), true},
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
  EXPECT_EQ(text_of("unit-14"), "600x300dpcm");
}

// ---- Printer status ----------------------------------------------------------------------

TEST(IppStatus, FullAnswerFillsTheRecordNamedByItsUri) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  auto info = ipp::query_printer_status(peer.uri());
  ASSERT_TRUE(info.has_value()) << error_of(info);
  EXPECT_EQ(info->name, peer.uri());
  EXPECT_EQ(info->uri, peer.uri());
  EXPECT_EQ(info->host, "");
  EXPECT_EQ(info->port, 0);
  EXPECT_EQ(info->state, 4);
  EXPECT_EQ(info->state_label, "Processing (printing)");
  EXPECT_EQ(info->state_reasons, (std::vector<std::string>{"media-low", "toner-low"}));
  EXPECT_TRUE(info->accepting_jobs);
  EXPECT_EQ(info->queued_job_count, 3);
  EXPECT_EQ(info->marker_names, (std::vector<std::string>{"Black", "Cyan"}));
  EXPECT_EQ(info->marker_levels, (std::vector<std::string>{"85", "-1"}));
  EXPECT_EQ(info->document_formats, (std::vector<std::string>{"application/pdf", "image/urf"}));
}

TEST(IppStatus, ValueTypesAndGroupOrderDecideEachField) {
  struct Case {
    const char* what;
    std::function<void(ipp_t*)> fill;
    std::function<void(const models::PrinterInfo&)> check;
  };
  const Case cases[] = {
      {"no printer-state", [](ipp_t*) {},
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
         EXPECT_FALSE(i.accepting_jobs);
         EXPECT_TRUE(i.state_reasons.empty());
       }},
      {"printer-state as text",
       [](ipp_t* r) { ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state", nullptr, "idle"); },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
       }},
      {"state 7", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 7); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Unknown state (7)"); }},
      {"state -1 as integer",
       [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-state", -1); },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.state, -1);
         EXPECT_EQ(i.state_label, "Unknown state (-1)");
       }},
      {"states 3 and 5",
       [](ipp_t* r) {
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "printer-state", 5);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Idle / Ready"); }},
      {"a later duplicate in the same group wins",
       [](ipp_t* r) {
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 5);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Stopped (attention required)"); }},
      {"text in the operation group, enum in the printer group",
       [](ipp_t* r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state", nullptr, "idle");
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state, 0); }},
      {"several values are a list, not an integer or a boolean",
       [](ipp_t* r) {
         const int states[] = {3, 4};
         ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 2, states);
         const char accepting[] = {1, 1};
         ippAddBooleans(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 2, accepting);
         const int counts[] = {2, 5};
         ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 2, counts);
       },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
         EXPECT_FALSE(i.accepting_jobs);
         EXPECT_EQ(i.queued_job_count, 0);
       }},
      {"reasons none", [](ipp_t* r) { add_keyword(r, IPP_TAG_PRINTER, "printer-state-reasons", "none"); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_reasons, std::vector<std::string>{"none"}); }},
      {"accepting as integer 1",
       [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-is-accepting-jobs", 1); },
       [](const models::PrinterInfo& i) { EXPECT_FALSE(i.accepting_jobs); }},
      {"queued-job-count as keyword",
       [](ipp_t* r) { add_keyword(r, IPP_TAG_PRINTER, "queued-job-count", "many"); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.queued_job_count, 0); }},
      {"value texts of other types",
       [](ipp_t* r) {
         ippAddRange(r, IPP_TAG_PRINTER, "marker-names", 1, 999);
         ippAddBoolean(r, IPP_TAG_PRINTER, "marker-levels", 0);
         ippAddOutOfBand(r, IPP_TAG_PRINTER, IPP_TAG_NOVALUE, "document-format-supported");
         ippAddOctetString(r, IPP_TAG_PRINTER, "printer-state-reasons", "raw\xff", 4);
       },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.marker_names, std::vector<std::string>{"1..999"});
         EXPECT_EQ(i.marker_levels, std::vector<std::string>{"false"});
         EXPECT_EQ(i.document_formats, std::vector<std::string>{""});
         EXPECT_EQ(i.state_reasons, std::vector<std::string>{"raw\xEF\xBF\xBD"});  // made valid UTF-8
       }},
  };
  IppPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, c.fill));
    auto info = ipp::query_printer_status(peer.uri());
    ASSERT_TRUE(info.has_value()) << error_of(info);
    c.check(*info);
  }
}

TEST(IppStatus, OnlyTheFirstThreeSuccessCodesSucceed) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0001));
  EXPECT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0002));
  EXPECT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0003));
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "Printer rejected request: UnknownStatusCode");
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0x0506));
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())),
            "Printer rejected request: ServerErrorNotAcceptingJobs");
}

TEST(IppStatus, OverlongPrinterUriFailsToBuild) {
  std::string uri = "http://127.0.0.1:1/" + std::string(1100, 'a');
  auto status = ipp::query_printer_status(uri);
  // "ipp://127.0.0.1:1/" and the 1100 letters
  EXPECT_EQ(error_of(status), "Failed to build IPP request: invalid string length: 1118, max: 1023");
  EXPECT_EQ(error_of(ipp::query_job_state(uri, 1)),
            "Failed to build Get-Job-Attributes: invalid string length: 1118, max: 1023");
  EXPECT_EQ(error_of(ipp::cancel_job(uri, 1)), "Failed to build Cancel-Job: invalid string length: 1118, max: 1023");
}

// ---- Job state and cancel -----------------------------------------------------------------

TEST(IppJobs, JobStateIsTheFirstIntegerOrEnumAndPassedOnUnchecked) {
  struct Case {
    const char* what;
    std::function<void(ipp_t*)> fill;
    std::optional<int32_t> state;
  };
  const Case cases[] = {
      {"completed", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9); }, 9},
      {"canceled", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 7); }, 7},
      {"unknown value 42", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-state", 42); }, 42},
      {"text first, then enum",
       [](ipp_t* r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "job-state", nullptr, "pending");
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
       },
       5},
      {"a list first, then one enum",
       [](ipp_t* r) {
         const int states[] = {3, 9};
         ippAddIntegers(r, IPP_TAG_OPERATION, IPP_TAG_ENUM, "job-state", 2, states);
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 7);
       },
       7},
      {"keyword only", [](ipp_t* r) { add_keyword(r, IPP_TAG_JOB, "job-state", "completed"); }, std::nullopt},
      {"absent", [](ipp_t*) {}, std::nullopt},
  };
  IppPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, c.fill));
    auto state = ipp::query_job_state(peer.uri(), 3);
    if (c.state) {
      EXPECT_EQ(state.value_or(-999), *c.state);
    } else {
      EXPECT_EQ(error_of(state), "Printer did not report job-state");
    }
  }
}

TEST(IppJobs, RejectionsNameTheStatus) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0x0406));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0x0406));
  EXPECT_EQ(error_of(ipp::query_job_state(peer.uri(), 3)),
            "Printer rejected job status request (ClientErrorNotFound)");
  EXPECT_EQ(error_of(ipp::cancel_job(peer.uri(), 3)), "Printer rejected cancel (ClientErrorNotFound)");
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0x0001));
  EXPECT_TRUE(ipp::cancel_job(peer.uri(), 3).has_value());
}

// One job group of a Get-Jobs answer.
void add_job(ipp_t* r, std::optional<int> id, std::optional<int> state, const char* name) {
  ippAddSeparator(r);
  if (id) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", *id);
  if (name) ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, name);
  if (state) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", *state);
}

TEST(IppJobs, GetJobsAsksForAllOfTheAgentsJobsAndReadsEachGroup) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOBS, ipp_response(0, [](ipp_t* r) {
                add_job(r, 3, 9, "A17-0");
                add_job(r, 4, 5, "A17-1");
                add_job(r, 5, 7, nullptr);           // no name: read as ""
                add_job(r, std::nullopt, 5, "A17-2");  // no id: left out
                add_job(r, 6, std::nullopt, "A17-3");  // no state: left out
                ippAddSeparator(r);
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 8);
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 3);
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-name", 12);  // not a name: ""
              }));
  auto jobs = ipp::get_jobs(peer.uri());
  ASSERT_TRUE(jobs) << error_of(jobs);
  ASSERT_EQ(jobs->size(), 4u);
  const std::tuple<int, int, std::string> expected[] = {{3, 9, "A17-0"}, {4, 5, "A17-1"}, {5, 7, ""}, {8, 3, ""}};
  for (size_t i = 0; i < jobs->size(); ++i)
    EXPECT_EQ(std::tuple((*jobs)[i].id, (*jobs)[i].state, (*jobs)[i].name), expected[i]) << i;

  ipp_t* sent = peer.last(IPP_OP_GET_JOBS);
  ASSERT_TRUE(sent);
  EXPECT_EQ(ippGetVersion(sent, nullptr), 1);
  EXPECT_EQ(string_of(sent, "requesting-user-name"), "tolvaske");
  EXPECT_EQ(ippGetValueTag(find(sent, "which-jobs")), IPP_TAG_KEYWORD);
  EXPECT_EQ(string_of(sent, "which-jobs"), "all");
  EXPECT_EQ(ippGetBoolean(ippFindAttribute(sent, "my-jobs", IPP_TAG_BOOLEAN), 0), 1);
  ipp_attribute_t* requested = find(sent, "requested-attributes");
  ASSERT_TRUE(requested);
  std::vector<std::string> names;
  for (int i = 0; i < ippGetCount(requested); ++i) names.push_back(ippGetString(requested, i, nullptr));
  EXPECT_EQ(names, (std::vector<std::string>{"job-id", "job-name", "job-state"}));

  peer.answer(IPP_OP_GET_JOBS, ipp_response(0));
  EXPECT_EQ(ipp::get_jobs(peer.uri()).value_or(std::vector<ipp::JobInfo>(1)).size(), 0u) << "no job at all";
}

TEST(IppJobs, GetJobsFailuresNameTheStep) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOBS, ipp_response(0x040B));
  EXPECT_EQ(error_of(ipp::get_jobs(peer.uri())),
            "Printer rejected job list request (ClientErrorAttributesOrValuesNotSupported)");
  peer.answer(IPP_OP_GET_JOBS, testing_support::Answer{500, ""});
  EXPECT_EQ(error_of(ipp::get_jobs(peer.uri())), "Job list request failed: HTTP request error: 500");
  EXPECT_EQ(error_of(ipp::get_jobs("ipp://exa mple/")), "Invalid printer URI 'ipp://exa mple/': invalid uri character");
  EXPECT_EQ(error_of(ipp::get_jobs("ipp://h/" + std::string(1100, 'p'))),
            "Failed to build Get-Jobs: invalid string length: 1108, max: 1023");
}

// ---- Print-Job ------------------------------------------------------------------------------

class IppPrintJob : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf = dir / "doc.pdf";
    testing_support::write_text(pdf, "%PDF-1.4 not really a pdf, but the printer takes it as it is\n");
    printer_lists({"application/pdf"});
    peer.answer(IPP_OP_PRINT_JOB, ipp_response(0, [](ipp_t* r) {
                  ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 17);
                }));
  }
  void printer_lists(std::vector<const char*> formats) {
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, [formats](ipp_t* r) {
                  ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported",
                                static_cast<int>(formats.size()), nullptr, formats.data());
                }));
  }
  ipp_t* sent(testing_support::ReceivedRequest** full = nullptr) { return peer.last(IPP_OP_PRINT_JOB, full); }

  testing_support::TempDir dir;
  fs::path pdf;
  IppPeer peer;
};

TEST_F(IppPrintJob, SendsExactlyTheAskedAttributesAndTheDocument) {
  auto result = ipp::print_document(peer.uri(), pdf.string(), "Quarterly report", 2, true, false, true);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(result->job_id, 17);
  EXPECT_EQ(result->printer_uri, peer.uri());
  EXPECT_EQ(result->document_format, "application/pdf");
  EXPECT_FALSE(result->converted);
  EXPECT_EQ(result->status, "submitted");
  EXPECT_EQ(result->message, "Job 17 submitted (2 copies, sent as-is)");

  testing_support::ReceivedRequest* full = nullptr;
  ipp_t* m = sent(&full);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ippGetRequestId(m), 1);
  EXPECT_EQ(testing_support::attribute_names(m, IPP_TAG_OPERATION),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language", "printer-uri",
                                      "requesting-user-name", "document-format", "job-name"}));
  EXPECT_EQ(string_of(m, "requesting-user-name"), "tolvaske");
  EXPECT_EQ(ippGetValueTag(find(m, "requesting-user-name")), IPP_TAG_NAME);
  EXPECT_EQ(string_of(m, "document-format"), "application/pdf");
  EXPECT_EQ(ippGetValueTag(find(m, "document-format")), IPP_TAG_MIMETYPE);
  EXPECT_EQ(string_of(m, "job-name"), "Quarterly report");
  EXPECT_EQ(ippGetValueTag(find(m, "job-name")), IPP_TAG_NAME);
  auto job = testing_support::attribute_names(m, IPP_TAG_JOB);
  std::sort(job.begin(), job.end());
  EXPECT_EQ(job, (std::vector<std::string>{"copies", "orientation-requested", "print-color-mode", "sides"}));
  EXPECT_EQ(ippGetValueTag(find(m, "copies")), IPP_TAG_INTEGER);
  EXPECT_EQ(ippGetInteger(find(m, "copies"), 0), 2);
  EXPECT_EQ(ippGetValueTag(find(m, "sides")), IPP_TAG_KEYWORD);
  EXPECT_EQ(string_of(m, "sides"), "two-sided-long-edge");
  EXPECT_EQ(string_of(m, "print-color-mode"), "monochrome");
  EXPECT_EQ(ippGetValueTag(find(m, "orientation-requested")), IPP_TAG_ENUM);
  EXPECT_EQ(ippGetInteger(find(m, "orientation-requested"), 0), 4);
  EXPECT_EQ(full->document, testing_support::read_text(pdf));
}

TEST_F(IppPrintJob, DefaultsLeaveOptionalAttributesOut) {
  auto result = ipp::print_document(peer.uri(), pdf.string(), "", 0, false, true, false);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(result->message, "Job 17 submitted (1 copies, sent as-is)");
  ipp_t* m = sent();
  EXPECT_EQ(find(m, "job-name"), nullptr);
  EXPECT_EQ(find(m, "sides"), nullptr);
  EXPECT_EQ(find(m, "orientation-requested"), nullptr);
  EXPECT_EQ(ippGetInteger(find(m, "copies"), 0), 1);
  EXPECT_EQ(string_of(m, "print-color-mode"), "color");
}

TEST_F(IppPrintJob, AnswerWithoutJobIdAndWithJobIdAsText) {
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0x0001));
  auto none = ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false);
  ASSERT_TRUE(none.has_value()) << error_of(none);
  EXPECT_EQ(none->job_id, 0);
  EXPECT_EQ(none->message, "Job 0 submitted (1 copies, sent as-is)");

  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0, [](ipp_t* r) {
                ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "job-id", nullptr, "5");
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 6);
              }));
  EXPECT_EQ(ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false)->job_id, 6);
}

TEST_F(IppPrintJob, RejectionCarriesTheStatusNameAndOneLinePerGroup) {
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0x040A, [](ipp_t* r) {
                ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "bad format");
                const char* formats[] = {"application/pdf", "image/urf"};
                ippAddStrings(r, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_MIMETYPE, "document-format", 2, nullptr,
                              formats);
              }));
  auto result = ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false);
  EXPECT_EQ(error_of(result),
            "Printer rejected the job (ClientErrorDocumentFormatNotSupported): "
            "attributes-charset=utf-8; attributes-natural-language=en; status-message=bad format\n"
            "document-format=[application/pdf, image/urf]");
}

TEST_F(IppPrintJob, FailuresBeforeTheJobIsSent) {
  EXPECT_EQ(error_of(ipp::print_document(peer.uri(), (dir / "missing.pdf").string(), "t", 1, false, false, false)),
            "File not found: " + (dir / "missing.pdf").string());

  auto title = ipp::print_document(peer.uri(), pdf.string(), std::string(256, 't'), 1, false, false, false);
  EXPECT_EQ(error_of(title), "Failed to build Print-Job: invalid string length: 256, max: 255");
  EXPECT_TRUE(ipp::print_document(peer.uri(), pdf.string(), std::string(255, 't'), 1, false, false, false));

  auto copies = ipp::print_document(peer.uri(), pdf.string(), "t", uint32_t{INT32_MAX} + 1, false, false, false);
  EXPECT_TRUE(error_of(copies).starts_with("Failed to build Print-Job: copies 2147483648 ")) << error_of(copies);
  EXPECT_TRUE(ipp::print_document(peer.uri(), pdf.string(), "t", INT32_MAX, false, false, false));

  size_t before = peer.request_count();
  auto unreachable = ipp::print_document(
      fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port()), pdf.string(), "t", 1,
      false, false, false);
  EXPECT_TRUE(error_of(unreachable).starts_with("Could not reach printer: IPP request failed: "))
      << error_of(unreachable);
  EXPECT_EQ(peer.request_count(), before);

  fs::create_directory(dir / "folder.pdf");
  auto directory = ipp::print_document(peer.uri(), (dir / "folder.pdf").string(), "t", 1, false, false, false);
  EXPECT_TRUE(error_of(directory).starts_with("Failed to open print data ")) << error_of(directory);

  fs::path pipe = dir / "pipe.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto call = std::async(std::launch::async, [&] {
    return ipp::print_document(peer.uri(), pipe.string(), "t", 1, false, false, false);
  });
  if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck call go on
    ADD_FAILURE() << "waited for a writer on a named pipe";
  }
  EXPECT_TRUE(error_of(call.get()).starts_with("Failed to open print data ")) << "named pipe";
}

TEST_F(IppPrintJob, APrinterThatStopsAnsweringEndsTheSubmissionAfterTheStallTime) {
  // The answer would come after a minute; the stall bound of a second ends
  // the submission long before, however slow the machine.
  peer.answer(IPP_OP_PRINT_JOB, testing_support::Answer{200, ipp_response(0), 60'000});
  auto started = std::chrono::steady_clock::now();
  auto result = ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false,
                                    ipp::Limits{std::chrono::seconds(2), std::chrono::seconds(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(error_of(result).starts_with("Print submission failed: ")) << error_of(result);
}

TEST_F(IppPrintJob, HttpFailureOfTheSubmission) {
  peer.answer(IPP_OP_PRINT_JOB, testing_support::Answer{503, ""});
  EXPECT_EQ(error_of(ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false)),
            "Print submission failed: HTTP request error: 503");
}

TEST_F(IppPrintJob, ConvertedDocumentIsSentAsTheTargetTypeAndRemovedAfterwards) {
  ASSERT_EQ(std::system(fmt::format("gs -q -sDEVICE=pdfwrite -o '{}' -c 'showpage'", pdf.string()).c_str()), 0);
  printer_lists({"image/urf", "image/pwg-raster"});
  auto before = testing_support::conversion_outputs();
  auto result = ipp::print_document(peer.uri(), pdf.string(), "t", 1, false, false, false);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_TRUE(result->converted);
  EXPECT_EQ(result->document_format, "image/pwg-raster");
  EXPECT_EQ(result->message, "Job 17 submitted (1 copies, rendered via cupsfilter)");
  testing_support::ReceivedRequest* full = nullptr;
  ipp_t* m = sent(&full);
  EXPECT_EQ(string_of(m, "document-format"), "image/pwg-raster");
  EXPECT_TRUE(full->document.starts_with("RaS2"));
  for (const fs::path& p : testing_support::conversion_outputs())
    EXPECT_TRUE(before.contains(p)) << "left behind: " << p;
}

}  // namespace
}  // namespace tolvaske
