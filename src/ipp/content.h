// What a document holds, read before anything of it is sent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvaske::ipp {

// A file whose name makes it a PDF (source_type) must hold "%PDF-" within its
// first 1024 bytes, where PDF readers and qpdf look for it too, so a PDF
// behind a byte-order mark or a printer-language preamble still passes. The
// error says so in plain words and names the file. Files of other types, and
// files that cannot be read (the print itself then says why), pass.
std::expected<void, std::string> check_pdf_content(std::string_view path);

}  // namespace tolvaske::ipp
