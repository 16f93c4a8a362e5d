/*
 * Builds IPP messages and turns them into bytes. new_request hands out an owned message that
 * already starts with the attributes every operation needs, callers append theirs in group order,
 * and encode serialises the result. Strings of variable length go through add_string, which
 * reports an oversized value as an error instead of sending it.
 */
#include "ipp/request.h"

#include <fmt/format.h>

namespace tolvaske::ipp::exchange {

namespace {

// The limits count bytes, not characters: a name of 200 two-byte UTF-8 letters is 400 bytes and is
// refused at 255.
size_t length_limit(ipp_tag_t type) {
  switch (type) {
    case IPP_TAG_URI:
    case IPP_TAG_TEXT:
    case IPP_TAG_TEXTLANG: return 1023;
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE: return 63;
    default: return 255;
  }
}

ssize_t append_to_string(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  // Reporting the full count tells libcups that nothing is left over to write again.
  return static_cast<ssize_t>(bytes);
}

}  // namespace

std::expected<void, std::string> add_string(ipp_t* request, ipp_tag_t group, ipp_tag_t type, const char* name,
                                            std::string_view value) {
  size_t limit = length_limit(type);
  if (value.size() > limit)
    return std::unexpected(fmt::format("invalid string length: {}, max: {}", value.size(), limit));
  // libcups reads up to a terminating null, which a string_view need not have.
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
  // IPP requires the charset first and the natural language second, so nothing may be added ahead
  // of these two.
  auto ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", "utf-8");
  if (ok) ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", "en");
  if (ok) ok = add_string(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", printer_uri_value(uri));
  if (!ok) return std::unexpected(ok.error());
  return request;
}

std::expected<std::string, std::string> encode(ipp_t* request) {
  std::string out;
  // Resetting the state makes libcups write from the message header again, whatever was done with
  // the request before.
  ippSetState(request, IPP_STATE_IDLE);
  ipp_state_t state;
  do {
    state = ippWriteIO(&out, append_to_string, 1, nullptr, request);
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  if (state == IPP_STATE_ERROR) return std::unexpected("cannot encode the IPP request");
  return out;
}

}  // namespace tolvaske::ipp::exchange
