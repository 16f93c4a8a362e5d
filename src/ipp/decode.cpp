#include "ipp/decode.h"

#include <cups/ipp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "ipp/request.h"
#include "utf8.h"

namespace tolvaske::ipp::exchange {

namespace {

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
      return {tag == IPP_TAG_ENUM ? ValueType::enumeration : ValueType::integer, n, 0, std::to_string(n)};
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
    case IPP_TAG_DATE: return {ValueType::date_time, 0, 0, iso_date(ippGetDate(attr, i))};
    case IPP_TAG_BEGIN_COLLECTION: return {ValueType::collection, 0, 0, collection_text(ippGetCollection(attr, i))};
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
    case IPP_TAG_ADMINDEFINE: return {ValueType::other_out_of_band, 0, 0, ippTagString(tag)};
    default: return {ValueType::unknown, 0, 0, ""};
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
  if (state == IPP_STATE_ERROR) return std::unexpected(fmt::format("Invalid IPP response ({} bytes)", bytes.size()));

  Response response;
  response.status = static_cast<uint16_t>(ippGetStatusCode(message.get()));
  std::optional<GroupBuilder> current;
  auto close_group = [&] {
    if (current) response.groups.push_back(std::move(current->group));
    current.reset();
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(message.get()); attr; attr = ippNextAttribute(message.get())) {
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

}  // namespace tolvaske::ipp::exchange
