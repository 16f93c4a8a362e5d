/*
 * Keeps the PPD text as a compile-time constant and hands out a view of it, so the view stays
 * valid for the whole run.
 */
#include "ipp/generic_ppd.h"

namespace tolvaske::ipp {

namespace {

// Sizes are in points, 72 to the inch: Letter is 612 by 792, or 8.5 by 11 inches, and its
// imageable area 18 18 594 774 leaves a quarter inch on each side. Each cupsFilter2 line gives
// source type, made type, cost and program. Text reaches PWG raster by texttopdf (10), pdftopdf
// (0) and gstoraster (50), 60 in total.
constexpr std::string_view kGenericPpd =
    "*PPD-Adobe: \"4.3\"\n"
    "*%!PS-Adobe-3.0\n"
    "*LanguageLevel: \"3\"\n"
    "*FileVersion: \"1.0\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*Manufacturer: \"Generic\"\n"
    "*Product: \"(Tolvaske Generic)\"\n"
    "*PCFileName: \"tolvaske-generic.ppd\"\n"
    "*PSVersion: \"(3010.000) 0\"\n"
    "*ModelName: \"Tolvaske Generic\"\n"
    "*NickName: \"Tolvaske Generic\"\n"
    "*DefaultPageSize: Letter\n"
    "*PageSize Letter/Letter: \"0 0 612 792\"\n"
    "*PageSize A4/A4: \"0 0 595 842\"\n"
    "*PageSize Legal/Legal: \"0 0 612 1008\"\n"
    "*PageRegion Letter/Letter: \"0 0 612 792\"\n"
    "*PageRegion A4/A4: \"0 0 595 842\"\n"
    "*PageRegion Legal/Legal: \"0 0 612 1008\"\n"
    "*ImageableArea Letter/Letter: \"18 18 594 774\"\n"
    "*ImageableArea A4/A4: \"17 17 578 825\"\n"
    "*ImageableArea Legal/Legal: \"18 18 594 990\"\n"
    "*DefaultImageableArea: Letter\n"
    "*PaperDimension Letter/Letter: \"612 792\"\n"
    "*PaperDimension A4/A4: \"595 842\"\n"
    "*PaperDimension Legal/Legal: \"612 1008\"\n"
    "*DefaultPaperDimension: Letter\n"
    "*Throughput: \"1\"\n"
    "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 pdftopdf\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 pdftopdf\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf application/postscript 0 pdftops\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf image/pwg-raster 50 gstoraster\"\n"
    "*cupsFilter2: \"application/postscript image/pwg-raster 50 gstoraster\"\n"
    "*cupsFilter2: \"image/png image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"image/jpeg image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"image/tiff image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"text/plain application/pdf 10 texttopdf\"\n"
    "*End\n";

}  // namespace

std::string_view generic_ppd() { return kGenericPpd; }

}  // namespace tolvaske::ipp
