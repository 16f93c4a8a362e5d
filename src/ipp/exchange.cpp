#include "ipp/exchange.h"

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "http.h"
#include "ipp/decode.h"
#include "ipp/request.h"

namespace tolvaske::ipp::exchange {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A printer's answer to our requests is a few kilobytes; anything far beyond
// that is not a printer we can talk to.
constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

// Printers are on the local network: IPP never goes through a web proxy,
// whatever http_proxy and the like say. Plain HTTP, no redirects.
http::Request ipp_post(std::string url) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"User-Agent", cupsUserAgent()}};
  request.content_type = "application/ipp";
  request.use_proxy = false;
  request.allow_https = false;
  request.follow_redirects = false;
  request.connect_timeout = kConnectTimeout;
  return request;
}

// Sends the request bounded by `timeout` (0: none) and decodes a 2xx answer.
std::expected<Response, std::string> send(const http::Request& request, std::chrono::milliseconds timeout) {
  auto client = http::make_client(timeout);
  if (!client) return std::unexpected(client.error());
  std::string answer;
  const http::BodySink keep = [&answer](uint16_t, std::string_view chunk) -> std::expected<void, std::string> {
    if (answer.size() + chunk.size() > kMaxResponseBytes)
      return std::unexpected(fmt::format("IPP response larger than {} bytes", kMaxResponseBytes));
    answer.append(chunk);
    return {};
  };
  auto sent = http::perform(*client, request, keep);
  if (!sent) return std::unexpected(sent.error().text);
  if (sent->status < 200 || sent->status > 299)
    return std::unexpected(fmt::format("HTTP request error: {}", sent->status));
  return decode(answer);
}

// The encoded request from memory, then the document straight from its file.
struct Source {
  std::string_view header;
  size_t header_sent = 0;
  int fd = -1;
};

std::expected<size_t, std::string> feed(Source& source, char* buffer, size_t room) {
  if (source.header_sent < source.header.size()) {
    size_t n = std::min(room, source.header.size() - source.header_sent);
    std::memcpy(buffer, source.header.data() + source.header_sent, n);
    source.header_sent += n;
    return n;
  }
  for (;;) {
    ssize_t n = ::read(source.fd, buffer, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(fmt::format("cannot read the document: {}", std::strerror(errno)));
  }
}

}  // namespace

std::expected<Response, std::string> post(const Uri& uri, std::string_view uri_text, ipp_t* request,
                                          const Limits& limits) {
  auto url = target_url(uri, uri_text);
  if (!url) return std::unexpected(url.error());
  auto body = encode(request);
  if (!body) return std::unexpected(body.error());
  http::Request post = ipp_post(std::move(*url));
  post.body = std::move(*body);
  return send(post, limits.request);
}

std::expected<Response, std::string> post_with_document(const Uri& uri, std::string_view uri_text, ipp_t* request,
                                                        int document_fd, uint64_t document_size, const Limits& limits) {
  auto url = target_url(uri, uri_text);
  if (!url) return std::unexpected(url.error());
  auto header = encode(request);
  if (!header) return std::unexpected(header.error());
  Source source{*header, 0, document_fd};
  http::Request post = ipp_post(std::move(*url));
  post.upload = http::Upload{header->size() + document_size,
                             [&source](char* buffer, size_t room) { return feed(source, buffer, room); }};
  // No bound on the whole: a large document over a slow link takes its time.
  post.stall = std::chrono::seconds(std::max<int64_t>(1, (limits.stall.count() + 999) / 1000));
  return send(post, std::chrono::milliseconds(0));
}

}  // namespace tolvaske::ipp::exchange
