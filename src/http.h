// The HTTP transport under the service link and the IPP exchange: one
// libcurl easy handle per client, http and https only (redirects too), a
// bound on the whole exchange, and error texts that never carry a query
// string or credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaske::http {

struct Client {
  std::shared_ptr<void> handle;  // the CURL easy handle
  std::chrono::milliseconds timeout{30000};
};

// A handle with the overall time-out `timeout` (from connecting until the
// body has been read; 0: none). The error is libcurl's text.
std::expected<Client, std::string> make_client(std::chrono::milliseconds timeout);

// Fills `buffer` with at most `room` next bytes of a streamed body and says
// how many; 0 at its end. An error ends the transfer as a send failure with
// that text.
using BodySource = std::function<std::expected<size_t, std::string>(char* buffer, size_t room)>;

// A body read while it is sent, `size` bytes in all, never held whole.
struct Upload {
  uint64_t size = 0;
  BodySource read;
};

struct Request {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;                // sent as is; none sends no body
  std::optional<Upload> upload;                   // streamed instead of `body`
  std::string content_type = "application/json";  // of the body or upload
  uint64_t max_body = 0;                          // answer bodies beyond this fail; 0: no bound
  // Peers on the local network are reached straight, whatever http_proxy
  // and the like say; services go through the proxy those name.
  bool use_proxy = true;
  bool allow_https = true;  // false: plain http only
  bool follow_redirects = true;
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  // Below 1 KiB/s for this long ends the transfer, so a slow link still gets
  // through and a peer that trickles bytes does not hold us; 0: no bound.
  std::chrono::seconds stall{0};
};

struct Answer {
  uint16_t status = 0;
  std::string content_type;
};

// Where a request failed: before the answer's head (send), while its body
// was read (read), or because the body sink refused a chunk (sink).
enum class Stage { send, read, sink };

struct Failure {
  Stage stage = Stage::send;
  std::string text;
  uint16_t status = 0;  // the final answer's status when its head arrived, else 0
};

// Receives the body of the final answer chunk by chunk; an error ends the
// transfer with that text as a sink failure.
using BodySink = std::function<std::expected<void, std::string>(uint16_t status, std::string_view chunk)>;

// Sends one request on `client` and streams the answer's body to `sink`.
// A header name or value holding CR or LF is refused before anything is sent.
// A body beyond `request.max_body` fails as a read failure "answer larger
// than N bytes", early when the answer declares its length.
std::expected<Answer, Failure> perform(Client& client, const Request& request, const BodySink& sink);

struct TextAnswer {
  uint16_t status = 0;
  std::string content_type;
  std::string body;
};

// perform() with the body kept in memory.
std::expected<TextAnswer, Failure> fetch(Client& client, const Request& request);

// "scheme://host[:port]/path" of `url`: no user, password, query or fragment.
std::string redact_url(std::string_view url);
// `text` with every URL in it reduced by redact_url.
std::string redact_urls(std::string_view text);

// application/x-www-form-urlencoded form of one value (blank as "+").
std::string form_encode(std::string_view value);

// Standard reason phrase of an HTTP status; empty when it has none.
std::string_view reason_phrase(uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_text(uint16_t status);

// An answer's body as UTF-8 text, decoded from the charset its content type
// declares (UTF-8 when none; ISO-8859-1 too); invalid bytes become U+FFFD.
std::string decode_text(std::string_view body, std::string_view content_type);

}  // namespace tolvaske::http
