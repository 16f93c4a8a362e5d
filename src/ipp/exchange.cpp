#include "ipp/exchange.h"

#include <cups/cups.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ipp/decode.h"
#include "ipp/request.h"

namespace tolvaske::ipp::exchange {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
// A printer's answer to our requests is a few kilobytes; anything far beyond
// that is not a printer we can talk to.
constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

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
