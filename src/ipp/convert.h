// Conversion of a document into a format the printer takes, with
// cupsfilter and the built-in PPD.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "models.h"

namespace tolvaske::ipp {

struct ConvertedDocument {
  std::string path;
  std::string document_format;
  bool converted = false;
};

// Converts with cupsfilter when the printer needs another format. The output
// gets a name of its own in the private temporary directory. A failed run is
// "`cupsfilter` exited with code N: " and only the lines that say what went
// wrong (no command line, no DEBUG or INFO lines).
std::expected<ConvertedDocument, std::string> convert_for_printer(std::string_view path,
                                                                  const models::PrinterInfo& printer);

}  // namespace tolvaske::ipp
