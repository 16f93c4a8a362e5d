// The HTTP POST of an IPP request to a printer (straight to it, never
// through a proxy) and the decoded answer.
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ipp/types.h"
#include "ipp/uri.h"

namespace tolvaske::ipp::exchange {

// A small request: the whole exchange is bounded by limits.request.
std::expected<Response, std::string> post(const Uri& uri, std::string_view uri_text, ipp_t* request,
                                          const Limits& limits);
// Print-Job: the encoded request followed by the document read in chunks
// from `document_fd` (`document_size` bytes); bounded by limits.stall.
std::expected<Response, std::string> post_with_document(const Uri& uri, std::string_view uri_text, ipp_t* request,
                                                        int document_fd, uint64_t document_size, const Limits& limits);

}  // namespace tolvaske::ipp::exchange
