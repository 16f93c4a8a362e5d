#include "ipp/exchange.h"

#include <cups/cups.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvaske::ipp::exchange {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
// A printer's answer to our requests is a few kilobytes; anything far beyond
// that is not a printer we can talk to.
constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

bool is_uri_byte(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}", c);
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// host[:port] after any user information has been cut off.
std::expected<void, std::string> parse_host_port(std::string_view hostport, Uri& uri) {
  std::string_view port_text;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid format");
    uri.host = std::string(hostport.substr(0, close + 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("invalid format");
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    uri.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (uri.host.empty() || (uri.host.find(':') != std::string::npos && !uri.host.starts_with('[')))
    return std::unexpected("invalid format");
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected("invalid port");
    uri.port = static_cast<uint16_t>(value);
  }
  return {};
}

void split_path_query(std::string_view rest, Uri& uri) {
  size_t q = rest.find('?');
  uri.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) uri.query = std::string(rest.substr(q + 1));
}

}  // namespace

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_uri_byte(c); }))
    return std::unexpected("invalid uri character");
  text = text.substr(0, text.find('#'));
  Uri uri;
  if (text.starts_with('/')) {
    split_path_query(text, uri);
    return uri;
  }
  size_t sep = text.find("://");
  std::string_view authority_and_rest = text;
  if (sep != std::string_view::npos) {
    uri.scheme = std::string(text.substr(0, sep));
    if (!is_scheme(uri.scheme)) return std::unexpected("invalid scheme");
    authority_and_rest = text.substr(sep + 3);
  }
  size_t end = authority_and_rest.find_first_of("/?");
  std::string_view authority = authority_and_rest.substr(0, end);
  if (sep == std::string_view::npos && end != std::string_view::npos)
    return std::unexpected("invalid format");
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto ok = parse_host_port(authority, uri); !ok) return std::unexpected(ok.error());
  uri.has_authority = true;
  if (end != std::string_view::npos) split_path_query(authority_and_rest.substr(end), uri);
  return uri;
}

std::string printer_uri_value(const Uri& uri) {
  std::string out = "ipp://" + uri.host;
  if (uri.port) out += fmt::format(":{}", *uri.port);
  out += uri.path.empty() ? "/" : uri.path;
  if (uri.query) out += "?" + *uri.query;
  return out;
}

std::expected<std::string, std::string> target_url(const Uri& uri, std::string_view text) {
  if (uri.scheme.empty() || !uri.has_authority)
    return std::unexpected(curl_easy_strerror(CURLE_URL_MALFORMAT));
  std::string scheme = utf8::lower_ascii(uri.scheme);
  auto rewritten = [&](std::string_view http_scheme, uint16_t default_port) {
    std::string out = fmt::format("{}://{}:{}", http_scheme, uri.host, uri.port.value_or(default_port));
    out += uri.path.empty() ? "/" : uri.path;
    if (uri.query) out += "?" + *uri.query;
    return out;
  };
  if (scheme == "ipp") return rewritten("http", 631);
  if (scheme == "ipps") return rewritten("https", 443);
  return std::string(text.substr(0, text.find('#')));
}

// ---- Building -------------------------------------------------------------------

namespace {

size_t length_limit(ipp_tag_t type) {
  switch (type) {
    case IPP_TAG_URI:
    case IPP_TAG_TEXT:
    case IPP_TAG_TEXTLANG:
      return 1023;
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
      return 63;
    default:
      return 255;
  }
}

ssize_t append_to_string(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

struct Reader {
  std::string_view bytes;
  size_t offset = 0;
};

ssize_t read_from_view(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* reader = static_cast<Reader*>(context);
  size_t n = std::min(bytes, reader->bytes.size() - reader->offset);
  std::memcpy(buffer, reader->bytes.data() + reader->offset, n);
  reader->offset += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::expected<void, std::string> add_string(ipp_t* request, ipp_tag_t group, ipp_tag_t type,
                                            const char* name, std::string_view value) {
  size_t limit = length_limit(type);
  if (value.size() > limit)
    return std::unexpected(fmt::format("invalid string length: {}, max: {}", value.size(), limit));
  std::string copy(value);
  if (!ippAddString(request, group, type, name, nullptr, copy.c_str()))
    return std::unexpected(fmt::format("cannot add attribute {}", name));
  return {};
}

std::expected<Request, std::string> new_request(ipp_op_t operation, const Uri& uri) {
  Request request(ippNew());
  if (!request) return std::unexpected("out of memory");
  ippSetVersion(request.get(), 1, 1);
  ippSetOperation(request.get(), operation);
  ippSetRequestId(request.get(), 1);
  auto ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", "utf-8");
  if (ok) ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", "en");
  if (ok) ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", printer_uri_value(uri));
  if (!ok) return std::unexpected(ok.error());
  return request;
}

std::expected<std::string, std::string> encode(ipp_t* request) {
  std::string out;
  ippSetState(request, IPP_STATE_IDLE);
  ipp_state_t state;
  do {
    state = ippWriteIO(&out, append_to_string, 1, nullptr, request);
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  if (state == IPP_STATE_ERROR) return std::unexpected("cannot encode the IPP request");
  return out;
}

// ---- Decoding -------------------------------------------------------------------

namespace {

std::string iso_date(const ipp_uchar_t* date) {
  if (!date) return "";
  time_t t = ippDateToTime(date);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Value element_of(ipp_attribute_t* attr, int i);

std::string collection_text(ipp_t* collection) {
  std::string out = "{";
  bool first = true;
  for (ipp_attribute_t* a = ippFirstAttribute(collection); a; a = ippNextAttribute(collection)) {
    if (!ippGetName(a)) continue;
    std::vector<std::string> texts;
    for (int i = 0; i < ippGetCount(a); ++i) texts.push_back(element_of(a, i).text);
    out += fmt::format("{}{}={}", first ? "" : " ", ippGetName(a), fmt::join(texts, ","));
    first = false;
  }
  return out + "}";
}

Value string_value(ValueType type, ipp_attribute_t* attr, int i) {
  const char* s = ippGetString(attr, i, nullptr);
  return Value{type, 0, 0, utf8::to_valid(s ? s : "")};
}

Value element_of(ipp_attribute_t* attr, int i) {
  ipp_tag_t tag = ippGetValueTag(attr);
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM: {
      int n = ippGetInteger(attr, i);
      return {tag == IPP_TAG_ENUM ? ValueType::enumeration : ValueType::integer, n, 0,
              std::to_string(n)};
    }
    case IPP_TAG_BOOLEAN: {
      bool b = ippGetBoolean(attr, i) != 0;
      return {ValueType::boolean, b ? 1 : 0, 0, b ? "true" : "false"};
    }
    case IPP_TAG_RANGE: {
      int upper = 0;
      int lower = ippGetRange(attr, i, &upper);
      return {ValueType::range, lower, upper, fmt::format("{}..{}", lower, upper)};
    }
    case IPP_TAG_RESOLUTION: {
      int y = 0;
      ipp_res_t units = IPP_RES_PER_INCH;
      int x = ippGetResolution(attr, i, &y, &units);
      // libcups stores the printer's unit byte as it came, often no valid
      // ipp_res_t: its bytes are compared, never loaded as the enum.
      std::underlying_type_t<ipp_res_t> unit_byte;
      std::memcpy(&unit_byte, &units, sizeof unit_byte);
      return {ValueType::resolution, 0, 0,
              fmt::format("{}x{}{}", x, y, unit_byte == IPP_RES_PER_INCH ? "dpi" : "dpcm")};
    }
    case IPP_TAG_DATE:
      return {ValueType::date_time, 0, 0, iso_date(ippGetDate(attr, i))};
    case IPP_TAG_BEGIN_COLLECTION:
      return {ValueType::collection, 0, 0, collection_text(ippGetCollection(attr, i))};
    case IPP_TAG_STRING: {
      int length = 0;
      auto* bytes = static_cast<const char*>(ippGetOctetString(attr, i, &length));
      return {ValueType::octet_string, 0, 0,
              utf8::to_valid(bytes ? std::string_view(bytes, static_cast<size_t>(length)) : "")};
    }
    case IPP_TAG_KEYWORD: return string_value(ValueType::keyword, attr, i);
    case IPP_TAG_NAME: return string_value(ValueType::name, attr, i);
    case IPP_TAG_TEXT: return string_value(ValueType::text, attr, i);
    case IPP_TAG_URI: return string_value(ValueType::uri, attr, i);
    case IPP_TAG_URISCHEME: return string_value(ValueType::uri_scheme, attr, i);
    case IPP_TAG_CHARSET: return string_value(ValueType::charset, attr, i);
    case IPP_TAG_LANGUAGE: return string_value(ValueType::natural_language, attr, i);
    case IPP_TAG_MIMETYPE: return string_value(ValueType::mime_media_type, attr, i);
    case IPP_TAG_MEMBERNAME: return string_value(ValueType::member_name, attr, i);
    case IPP_TAG_NAMELANG: return string_value(ValueType::name_with_language, attr, i);
    case IPP_TAG_TEXTLANG: return string_value(ValueType::text_with_language, attr, i);
    case IPP_TAG_NOVALUE: return {ValueType::no_value, 0, 0, ""};
    case IPP_TAG_UNSUPPORTED_VALUE:
    case IPP_TAG_DEFAULT:
    case IPP_TAG_UNKNOWN:
    case IPP_TAG_NOTSETTABLE:
    case IPP_TAG_DELETEATTR:
    case IPP_TAG_ADMINDEFINE:
      return {ValueType::other_out_of_band, 0, 0, ippTagString(tag)};
    default:
      return {ValueType::unknown, 0, 0, ""};
  }
}

Attribute attribute_of(ipp_attribute_t* attr) {
  Attribute out{utf8::to_valid(ippGetName(attr)), {}};
  int count = std::max(ippGetCount(attr), 1);
  for (int i = 0; i < count; ++i) out.values.push_back(element_of(attr, i));
  return out;
}

// A group being filled, with the place of each name in it, so that a large
// answer is read in linear time.
struct GroupBuilder {
  Group group;
  std::unordered_map<std::string, size_t> places;

  void put(Attribute attribute) {
    auto [place, added] = places.try_emplace(attribute.name, group.attributes.size());
    if (added) {
      group.attributes.push_back(std::move(attribute));
    } else {
      group.attributes[place->second] = std::move(attribute);
    }
  }
};

// libcups reads nested collections by recursion without a limit, so a
// peer could overflow our stack; real printers nest a few levels.
constexpr int kMaxCollectionDepth = 32;

// What follows the 0x7F tag: libcups 2.4 reads four more bytes as the real
// tag; Debian's security update of it reads none, 0x7F being a value tag
// like any other.
enum class ExtensionTag { four_bytes, none };

// How deep ippReadIO would recurse into collections reading `bytes`, the
// tags walked as it walks them up to where it stops: the end of the
// message, or a fault it refuses. Where it refuses a fault this walk does
// not model, the walk reads on, so it may only count too deep, never too
// shallow.
int collection_depth(std::string_view bytes, ExtensionTag extension) {
  constexpr size_t kHeader = 8;
  constexpr size_t kLongest = 32768;  // name and value lengths beyond fail
  auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])); };
  auto u16 = [&](size_t at) { return byte(at) << 8 | byte(at + 1); };
  int depth = 0, deepest = 0;  // depth 0: the message itself
  for (size_t at = kHeader; at < bytes.size();) {
    uint32_t tag = byte(at++);
    if (tag == IPP_TAG_EXTENSION && extension == ExtensionTag::four_bytes) {
      if (at + 4 > bytes.size()) break;
      tag = u16(at) << 16 | u16(at + 2);
      at += 4;
      if (tag & 0x80000000u) break;
    }
    if (tag == IPP_TAG_END) {  // ends a collection as well as the message
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (tag < IPP_TAG_UNSUPPORTED_VALUE) {  // a group tag: refused in a collection
      if (tag == IPP_TAG_ZERO || depth > 0) break;
      continue;
    }
    if (at + 2 > bytes.size()) break;
    const size_t name_length = u16(at);
    at += 2;
    if (name_length > kLongest || (name_length > 0 && depth > 0)) break;
    // The names of member-name and end-collection tags are never read; an
    // end-collection outside any collection ends the message.
    if (tag == IPP_TAG_MEMBERNAME && (name_length > 0 || depth == 0)) break;
    if (tag == IPP_TAG_END_COLLECTION && depth == 0) break;
    if (tag != IPP_TAG_MEMBERNAME && tag != IPP_TAG_END_COLLECTION) at += name_length;
    if (at + 2 > bytes.size()) break;
    const size_t value_length = u16(at);
    at += 2;
    if (value_length > kLongest) break;
    if (tag == IPP_TAG_BEGIN_COLLECTION || tag == IPP_TAG_END_COLLECTION) {
      if (value_length > 0) break;
      depth += tag == IPP_TAG_BEGIN_COLLECTION ? 1 : -1;
      deepest = std::max(deepest, depth);
      continue;
    }
    at += value_length;
  }
  return deepest;
}

// Both readings of the extension tag are walked: either libcups may be the
// one loaded.
bool nests_too_deep(std::string_view bytes) {
  return collection_depth(bytes, ExtensionTag::four_bytes) > kMaxCollectionDepth ||
         collection_depth(bytes, ExtensionTag::none) > kMaxCollectionDepth;
}

}  // namespace

std::expected<Response, std::string> decode(std::string_view bytes) {
  if (nests_too_deep(bytes))
    return std::unexpected(
        fmt::format("Invalid IPP response (collections nested deeper than {})", kMaxCollectionDepth));
  Request message(ippNew());
  Reader reader{bytes};
  ipp_state_t state;
  do {
    state = ippReadIO(&reader, read_from_view, 1, nullptr, message.get());
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  if (state == IPP_STATE_ERROR)
    return std::unexpected(fmt::format("Invalid IPP response ({} bytes)", bytes.size()));

  Response response;
  response.status = static_cast<uint16_t>(ippGetStatusCode(message.get()));
  std::optional<GroupBuilder> current;
  auto close_group = [&] {
    if (current) response.groups.push_back(std::move(current->group));
    current.reset();
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(message.get()); attr;
       attr = ippNextAttribute(message.get())) {
    if (!ippGetName(attr)) {  // separator between two groups with the same tag
      close_group();
      continue;
    }
    int tag = ippGetGroupTag(attr);
    if (current && current->group.tag != tag) close_group();
    if (!current) current.emplace().group.tag = tag;
    current->put(attribute_of(attr));
  }
  close_group();
  return response;
}

// ---- Transport ------------------------------------------------------------------

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string bytes;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  size_t n = size * count;
  if (sink->bytes.size() + n > kMaxResponseBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->bytes.append(data, n);
  return n;
}

// The encoded request from memory, then the document straight from its file.
struct Source {
  std::string_view header;
  size_t header_sent = 0;
  int fd = -1;
  int read_errno = 0;
};

size_t feed(char* buffer, size_t size, size_t count, void* context) {
  auto* source = static_cast<Source*>(context);
  size_t room = size * count;
  if (source->header_sent < source->header.size()) {
    size_t n = std::min(room, source->header.size() - source->header_sent);
    std::memcpy(buffer, source->header.data() + source->header_sent, n);
    source->header_sent += n;
    return n;
  }
  for (;;) {
    ssize_t n = ::read(source->fd, buffer, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    source->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
}

void ensure_curl_initialised() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct Transfer {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;
};

std::expected<void, std::string> prepare(Transfer& t, const std::string& url) {
  ensure_curl_initialised();
  t.curl.reset(curl_easy_init());
  if (!t.curl) return std::unexpected("cannot create an HTTP client");
  CURL* c = t.curl.get();
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/ipp");
  if (list) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  t.headers.reset(list);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Printers are on the local network: IPP never goes through a web proxy,
  // whatever http_proxy and the like say.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, cupsUserAgent());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.sink);
  return {};
}

std::expected<Response, std::string> finish(Transfer& t, CURLcode code) {
  if (t.sink.too_large)
    return std::unexpected(fmt::format("IPP response larger than {} bytes", kMaxResponseBytes));
  if (code != CURLE_OK) return std::unexpected(t.error[0] ? t.error : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("HTTP request error: {}", status));
  return decode(t.sink.bytes);
}

}  // namespace

std::expected<Response, std::string> post(const Uri& uri, std::string_view uri_text,
                                           ipp_t* request, const Limits& limits) {
  auto url = target_url(uri, uri_text);
  if (!url) return std::unexpected(url.error());
  auto body = encode(request);
  if (!body) return std::unexpected(body.error());
  Transfer t;
  if (auto ok = prepare(t, *url); !ok) return std::unexpected(ok.error());
  CURL* c = t.curl.get();
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  return finish(t, curl_easy_perform(c));
}

std::expected<Response, std::string> post_with_document(const Uri& uri, std::string_view uri_text,
                                                        ipp_t* request, int document_fd,
                                                        uint64_t document_size,
                                                        const Limits& limits) {
  auto url = target_url(uri, uri_text);
  if (!url) return std::unexpected(url.error());
  auto header = encode(request);
  if (!header) return std::unexpected(header.error());
  Transfer t;
  if (auto ok = prepare(t, *url); !ok) return std::unexpected(ok.error());
  Source source{*header, 0, document_fd, 0};
  CURL* c = t.curl.get();
  curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(header->size() + document_size));
  // Below 1 KiB/s for the whole stall time counts as no progress: a slow
  // link still gets through, a peer that trickles bytes does not hold us.
  long stall_seconds = std::max<long>(1, static_cast<long>((limits.stall.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  CURLcode code = curl_easy_perform(c);
  if (source.read_errno != 0)
    return std::unexpected(fmt::format("cannot read the document: {}", std::strerror(source.read_errno)));
  return finish(t, code);
}

}  // namespace tolvaske::ipp::exchange
