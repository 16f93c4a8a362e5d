// The PPD handed to cupsfilter: a generic printer of Letter, A4 and Legal
// pages whose filters make PDF, PostScript and PWG raster.
#pragma once

#include <string_view>

namespace tolvaske::ipp {

std::string_view generic_ppd();

}  // namespace tolvaske::ipp
