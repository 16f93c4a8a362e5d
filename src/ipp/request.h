// Building an IPP request with libcups: IPP/1.1, request id 1, the three
// leading operation attributes, string values within their length limits,
// and the encoded message.
#pragma once

#include <cups/ipp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ipp/uri.h"

namespace tolvaske::ipp::exchange {

struct RequestDeleter {
  void operator()(ipp_t* request) const { ippDelete(request); }
};
using Request = std::unique_ptr<ipp_t, RequestDeleter>;

// A request holding the three leading operation attributes.
std::expected<Request, std::string> new_request(ipp_op_t operation, const Uri& uri);
// Adds one string value, refusing values over their IPP length limit.
std::expected<void, std::string> add_string(ipp_t* request, ipp_tag_t group, ipp_tag_t type, const char* name,
                                            std::string_view value);
// The encoded message up to and including the end-of-attributes tag.
std::expected<std::string, std::string> encode(ipp_t* request);

}  // namespace tolvaske::ipp::exchange
