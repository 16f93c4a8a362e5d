/*
 * Performs HTTP requests over libcurl and holds the text helpers around them. A Client carries one
 * curl handle; perform resets it, applies the base settings and then the request's own, runs the
 * transfer and hands body chunks to the caller's sink, while fetch supplies a sink that collects
 * them. The curl callbacks report back through a Transfer on perform's stack. A failure carries
 * its stage and the final status if one was known; a status such as 404 is an answer, not a
 * failure. One client must not run two requests at once, as both would use the same handle.
 */
#include "http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "utf8.h"

namespace tolvaske::http {

namespace {

// curl's global setup has to be done before the first handle is made, and not by two threads at a
// time; call_once gives both.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* raw(Client& client) { return static_cast<CURL*>(client.handle.get()); }

// The settings every request starts from. Verbose output would print the
// Authorization header, so it stays off.
std::expected<void, std::string> apply_base_options(CURL* curl, std::chrono::milliseconds timeout) {
  // Turns curl's code into an error text, so that the first option refused ends the setup.
  const auto check = [](CURLcode code) -> std::expected<void, std::string> {
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return {};
  };
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)); !r) return r;
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L)); !r) return r;
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")); !r) return r;
  // Redirects have a protocol list of their own; without it a redirect could lead to a scheme the
  // first URL may not use.
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")); !r) return r;
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)); !r) return r;
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L)); !r) return r;
  // Larger receive chunks than curl's 16 KiB default: fewer writes for big files.
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024)); !r) return r;
  // Limits the whole transfer, body included, not just the wait for an answer. curl reads 0 as no
  // limit.
  if (auto r = check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()))); !r) return r;
  return {};
}

bool has_line_break(std::string_view text) {
  // The length 3 is needed: built from the bare literal, the view would end before the NUL. A line
  // break would start a new header line, and a NUL would cut the text short where it is passed on
  // as a C string.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Builds the header list for one request. curl does not copy the list, so the caller has to keep
// the result alive until the transfer is over.
std::expected<Slist, std::string> build_headers(const Request& request) {
  Slist list;
  const auto append = [&list](const std::string& line) {
    // On failure curl returns null and leaves the old list alone, so it stays owned here and is
    // freed on return.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    // Appending to a list that is not empty returns the same head. Without the release, reset
    // would free the very list it is about to hold.
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.empty())
      return std::unexpected(std::string("header refused: it holds a line break"));
    if (!append(name + ": " + value)) return std::unexpected(std::string("out of memory"));
  }
  // A bodiless POST or PUT would otherwise get curl's form content type.
  const bool has_body = request.body || request.upload;
  // A line with nothing after the colon makes curl drop its own header of that name; "Expect:"
  // below works the same way.
  const std::string content_type = has_body ? "Content-Type: " + request.content_type : "Content-Type:";
  if (!append(content_type)) return std::unexpected(std::string("out of memory"));
  // Without this curl waits for "100 Continue" before sending larger bodies.
  if (!append("Expect:")) return std::unexpected(std::string("out of memory"));
  return list;
}

// What perform and the curl callbacks share during one transfer. A callback can only return a byte
// count to curl, so the real reason for a stop is kept here and read after the transfer. perform
// fills it by position: a new field or another order must be matched there.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  uint64_t max_body = 0;
  uint64_t received = 0;
  bool too_large = false;
  std::optional<std::string> sink_error;
  const Upload* upload = nullptr;
  std::optional<std::string> upload_error;
};

// Fills curl's buffer with at most size * count bytes of the upload. Returning 0 tells curl that
// the body has ended, so an error must use the abort code instead.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto read = transfer->upload->read(buffer, size * count);
  if (!read) {
    transfer->upload_error = read.error();
    return CURL_READFUNC_ABORT;
  }
  return *read;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Counted before the sink sees the chunk, so the sink gets no byte of a chunk that crosses the
  // limit. With max_body 10, chunks of 6 and 4 pass; 6 and 5 stop at the second with 11.
  transfer->received += size * count;
  if (transfer->max_body != 0 && transfer->received > transfer->max_body) {
    transfer->too_large = true;
    // Any count other than the one offered makes curl end the transfer with a write error.
    return 0;
  }
  long code = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &code);
  // The status goes along with each chunk, so a sink can treat the body of an error answer
  // differently.
  auto accepted = (*transfer->sink)(static_cast<uint16_t>(code), std::string_view(data, size * count));
  if (!accepted) {
    transfer->sink_error = accepted.error();
    return 0;
  }
  return size * count;
}

// Chooses verb and body source. Names are compared exactly, so "post" is refused, and a GET sends
// no body even if the request holds one.
std::expected<void, std::string> set_method_and_body(CURL* curl, const Request& request) {
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The body travels the POST way; only the verb on the request line is replaced.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  } else {
    return std::unexpected(fmt::format("unsupported method {}", request.method));
  }
  if (request.method != "GET" && request.upload) {
    // The length is given up front. Since perform has reset the handle, no POSTFIELDS is set, and
    // that makes curl ask on_upload for the body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.upload->size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
  } else if (request.method != "GET") {
    // curl reads the body during the transfer: point it at the request's own text.
    const size_t size = request.body ? request.body->size() : 0;
    // The explicit size lets a body with NUL bytes go out whole; curl would otherwise measure it
    // with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // An empty body needs "" and not null, because null would send curl to the read callback.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  }
  return {};
}

// How the request reaches its peer, where it asks for other than the base
// settings.
void set_reach(CURL* curl, const Request& request) {
  // "*" matches every host, so proxies named in the environment are bypassed too.
  if (!request.use_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.allow_https) {
    // Both lists are narrowed, otherwise a redirect could still move the request to https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  }
  if (!request.follow_redirects) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Gives up when the speed stays below 1024 bytes a second for the stall time, which curl counts
  // in seconds. A slow but steady download can thus go on up to the overall timeout.
  if (request.stall.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall.count()));
  }
}

// The status of the final answer once its head has arrived, else 0 (the
// head of a redirect being followed is not final).
uint16_t final_status(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // 200 and 404 are returned as they are; 100 and 302 give 0.
  const bool final_head = code >= 200 && !(code >= 300 && code < 400);
  return final_head ? static_cast<uint16_t>(code) : 0;
}

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::expected<Client, std::string> make_client(std::chrono::milliseconds timeout) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  // The handle is owned from here on, so the early return below frees it as well. Copies of a
  // Client share the one handle.
  Client client{std::shared_ptr<void>(curl, [](void* h) { curl_easy_cleanup(static_cast<CURL*>(h)); }), timeout};
  if (auto applied = apply_base_options(curl, timeout); !applied) return std::unexpected(applied.error());
  return client;
}

// Runs one request and blocks until it ends, calling the sink on this thread. The request and the
// sink are used by pointer during the transfer and must stay unchanged until it returns.
std::expected<Answer, Failure> perform(Client& client, const Request& request, const BodySink& sink) {
  CURL* curl = raw(client);
  // Clears the options of the previous request, such as a custom verb or a size limit, but keeps
  // open connections for reuse. The base settings are lost as well and have to be applied again.
  curl_easy_reset(curl);
  if (auto applied = apply_base_options(curl, client.timeout); !applied)
    return std::unexpected(Failure{Stage::send, applied.error()});
  auto headers = build_headers(request);
  if (!headers) return std::unexpected(Failure{Stage::send, headers.error()});
  if (has_line_break(request.url)) return std::unexpected(Failure{Stage::send, "URL refused: it holds a line break"});
  if (auto set = set_method_and_body(curl, request); !set) return std::unexpected(Failure{Stage::send, set.error()});

  // Must come after the base options, as it overrides some of them.
  set_reach(curl, request);
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{
      curl, &sink, request.max_body, 0, false, std::nullopt, request.upload ? &*request.upload : nullptr, std::nullopt};
  // Set only for uploads: on_upload follows the upload pointer without a check.
  if (transfer.upload) curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  // Lets curl refuse at once an answer whose announced length is too large; on_body catches those
  // that announce none. 0 means no limit in both places.
  if (request.max_body != 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  // The handle may be used again: it must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  const uint16_t status = final_status(curl);
  // The callbacks' own reasons come first, because curl would report them only as a general abort
  // or write error.
  if (transfer.upload_error) return std::unexpected(Failure{Stage::send, *transfer.upload_error, status});
  if (transfer.sink_error) return std::unexpected(Failure{Stage::sink, *transfer.sink_error, status});
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Failure{Stage::read, fmt::format("answer larger than {} bytes", request.max_body), status});
  if (code != CURLE_OK) {
    // The buffer was zeroed, so an empty first byte means that curl left no detail and its general
    // text is used.
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    // A known final status means the answer had begun, hence Stage::read. curl's text may quote
    // the URL, so it is redacted before it leaves.
    return std::unexpected(Failure{status != 0 ? Stage::read : Stage::send, redact_urls(text), status});
  }
  Answer answer;
  long answered = 0;  // also a 3xx that was not followed
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
  answer.status = static_cast<uint16_t>(answered);
  // Stays null when the answer had no Content-Type; the string belongs to the handle.
  const char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    answer.content_type = content_type;
  return answer;
}

// Holds the whole body in memory, bounded only by request.max_body. Bodies of error statuses are
// kept too, which login needs to show a refusal; a failed transfer drops what had arrived.
std::expected<TextAnswer, Failure> fetch(Client& client, const Request& request) {
  std::string body;
  const BodySink keep = [&body](uint16_t, std::string_view chunk) -> std::expected<void, std::string> {
    body.append(chunk);
    return {};
  };
  auto answer = perform(client, request, keep);
  if (!answer) return std::unexpected(answer.error());
  return TextAnswer{answer->status, answer->content_type, std::move(body)};
}

std::string redact_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last "@" counts, as the user info may hold one itself.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view path;
  // Where "?" or "#" directly follows the host, the path stays empty and the rest is dropped.
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  return fmt::format("{}://{}{}", scheme, authority, path);
}

std::string redact_urls(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", done)) {
    // The walk back over the scheme stops at done, so text already copied is not taken twice.
    size_t start = mark;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out.append(redact_url(text.substr(start, end - start)));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

// Encodes a value for a form body, byte by byte: "a b&" becomes "a+b%26", where "&" is 0x26 and
// its two halves pick the digits 2 and 6. Characters beyond ASCII give one %XX for each UTF-8
// byte.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string status_text(uint16_t status) {
  const std::string_view reason = reason_phrase(status);
  // 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// Turns a body into UTF-8 by the charset its content type names. Only Latin-1 is converted; any
// other or absent charset goes to utf8::to_valid.
std::string decode_text(std::string_view body, std::string_view content_type) {
  const std::string type = utf8::lower_ascii(content_type);
  const size_t at = type.find("charset=");
  std::string charset;
  if (at != std::string::npos) {
    // 8 is the length of "charset=". The name ends at ";" or a blank, and quotes around it are
    // dropped.
    charset = type.substr(at + 8);
    charset = charset.substr(0, charset.find_first_of("; "));
    if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1") {
    // Every Latin-1 byte is the code point of the same number.
    std::string out;
    // The cast matters where char is signed: 0xE9 has to arrive as 233, not as a negative number.
    for (const char c : body) utf8::append(out, static_cast<unsigned char>(c));
    return out;
  }
  return utf8::to_valid(body);
}

// The views point at string literals and stay valid for good. A status not listed gives an empty
// view, which status_text replaces with its own wording.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace tolvaske::http
