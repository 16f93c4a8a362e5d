// What every IPP operation shares: the printer URI and its two rewritten
// forms, request building with libcups (IPP/1.1, request id 1, the three
// leading operation attributes), the HTTP POST through libcurl (straight to
// the printer, never through a proxy) and the decoding of the answer into an
// ipp::Response.
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipp/ipp.h"

namespace tolvaske::ipp::exchange {

struct Uri {
  std::string scheme;     // as written; empty for a bare path
  std::string host;       // IPv6 literals keep their brackets
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  bool has_authority = false;
};

std::expected<Uri, std::string> parse_uri(std::string_view text);
// The "printer-uri" value: scheme ipp, same host, port only when named,
// path "/" when none, same query; user information dropped.
std::string printer_uri_value(const Uri& uri);
// Where the request is posted; an error text (the HTTP client's) when the URI
// cannot name an absolute URL.
std::expected<std::string, std::string> target_url(const Uri& uri, std::string_view text);

struct RequestDeleter {
  void operator()(ipp_t* request) const { ippDelete(request); }
};
using Request = std::unique_ptr<ipp_t, RequestDeleter>;

// A request holding the three leading operation attributes.
std::expected<Request, std::string> new_request(ipp_op_t operation, const Uri& uri);
// Adds one string value, refusing values over their IPP length limit.
std::expected<void, std::string> add_string(ipp_t* request, ipp_tag_t group, ipp_tag_t type,
                                            const char* name, std::string_view value);
// The encoded message up to and including the end-of-attributes tag.
std::expected<std::string, std::string> encode(ipp_t* request);
std::expected<Response, std::string> decode(std::string_view bytes);

// A small request: the whole exchange is bounded by limits.request.
std::expected<Response, std::string> post(const Uri& uri, std::string_view uri_text,
                                           ipp_t* request, const Limits& limits);
// Print-Job: the encoded request followed by the document read in chunks
// from `document_fd` (`document_size` bytes); bounded by limits.stall.
std::expected<Response, std::string> post_with_document(const Uri& uri, std::string_view uri_text,
                                                        ipp_t* request, int document_fd,
                                                        uint64_t document_size,
                                                        const Limits& limits);


}  // namespace tolvaske::ipp::exchange
