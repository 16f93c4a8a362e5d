// The document format to send a printer, from the file's name and the
// formats the printer lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvaske::ipp {

// The MIME type of a file by the end of its lower-cased path.
std::string source_type(std::string_view path);
// The format to send: the printer's preferred listed format that is the
// source type or one cupsfilter can make; "application/pdf" when none.
std::string target_type(const std::vector<std::string>& document_formats, std::string_view source);
// The type cupsfilter is asked for to make `target`; empty when it cannot
// make it, `target` itself for a type we never choose.
std::string_view cupsfilter_type(std::string_view target);

}  // namespace tolvaske::ipp
