// Reading the IPP requests a test peer received, and a printer's full
// status answer, for the IPP tests.
#pragma once

#include <cups/ipp.h>

#include <string>

#include "ipp_peer.h"

namespace tolvaske::testing_support {

// Shortens the building and reading of IPP messages through libcups. string_of gives "" both for a
// missing attribute and for one whose value is no string, so tests that care about absence use
// find, which gives null. full_printer builds on ipp_response to make a complete printer answer
// under a chosen status code.
inline std::string string_of(ipp_t* message, const char* name, int i = 0) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a && ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "";
}

// The pointer belongs to the message and is valid only as long as the message lives.
inline ipp_attribute_t* find(ipp_t* message, const char* name) { return ippFindAttribute(message, name, IPP_TAG_ZERO); }

inline void add_keyword(ipp_t* r, ipp_tag_t group, const char* name, const char* value) {
  ippAddString(r, group, IPP_TAG_KEYWORD, name, nullptr, value);
}

inline std::string full_printer(uint16_t status = 0) {
  return ipp_response(status, [](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 4);
    const char* reasons[] = {"media-low", "toner-low"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", 2, nullptr, reasons);
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 3);
    const char* names[] = {"Black", "Cyan"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "marker-names", 2, nullptr, names);
    // The levels pair with the names above by index: Black 85, Cyan -1. The negative value shows
    // that signs survive.
    const int levels[] = {85, -1};
    ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "marker-levels", 2, levels);
    const char* formats[] = {"application/pdf", "image/urf"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 2, nullptr, formats);
  });
}

}  // namespace tolvaske::testing_support
