// Print-Job: the printer's status first, the document converted when the
// printer needs another format, then the job with the document streamed
// from its file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ipp/types.h"
#include "models.h"

namespace tolvaske::ipp {

std::expected<models::PrintResult, std::string> print_document(std::string_view uri, std::string_view path,
                                                               const PrintOptions& options, const Limits& limits = {});

}  // namespace tolvaske::ipp
