// Decoding an IPP answer into an ipp::Response, refusing collections nested
// deeper than libcups can read safely.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ipp/types.h"

namespace tolvaske::ipp::exchange {

std::expected<Response, std::string> decode(std::string_view bytes);

}  // namespace tolvaske::ipp::exchange
