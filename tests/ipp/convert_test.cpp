// Document format choice and conversion with the real cupsfilter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ipp/ipp.h"
#include "ipp_peer.h"
#include "platform/dirs.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::error_of;
namespace fs = std::filesystem;
using testing_support::conversion_outputs;
using testing_support::conversion_prefix;
using testing_support::read_text;
using testing_support::write_text;

// Sets the accepted formats alone; the other fields keep their defaults, so the format list is
// what decides the conversion in these tests.
models::PrinterInfo printer_with(std::vector<std::string> formats) {
  models::PrinterInfo info;
  info.document_formats = std::move(formats);
  return info;
}

// Removes the conversion outputs a test made.
struct OutputSweeper {
  // The snapshot is taken when the object is made, so a test must declare its sweeper before the
  // first conversion. Tests also compare against it to show that no output was left behind.
  std::set<fs::path> before = conversion_outputs();
  // Runs on an early return from a failed ASSERT too. Outputs that were there before the test are
  // kept.
  ~OutputSweeper() {
    for (const auto& p : conversion_outputs())
      if (!before.contains(p)) fs::remove(p);
  }
};

// Has Ghostscript draw the same page `pages` times: for 2 the program ends in "2 { ... showpage }
// repeat". The doubled braces are fmt's escape for single ones. A failed ASSERT here returns from
// this helper alone; the calling test is marked failed but goes on.
void make_pdf(const fs::path& path, int pages = 1) {
  std::string cmd = fmt::format(
      "gs -q -sDEVICE=pdfwrite -o {} -c '/Helvetica findfont 24 scalefont setfont {} {{ 72 700 moveto (page) show "
      "showpage }} repeat'",
      system::shell_quote(path.string()), pages);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The last suffix alone decides, whatever its case: a.pdf.zip counts as .zip, which has no type of
// its own here and so gets application/octet-stream, just as a name without a suffix or an empty
// path does.
TEST(IppFormat, SourceTypeFromTheLowerCasedSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.pdf", "application/pdf"},
      {"/x/REPORT.PDF", "application/pdf"},
      {"a.ps", "application/postscript"},
      {"a.eps", "application/postscript"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"PHOTO.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.tif", "image/tiff"},
      {"a.TIFF", "image/tiff"},
      {"notes.txt", "text/plain"},
      {"a.pcl", "application/vnd.hp-PCL"},
      {"a.pjl", "application/vnd.hp-PCL"},
      {"README", "application/octet-stream"},
      {"a.pdf.zip", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(ipp::source_type(path), type) << path;
}

// The order of the printer's list does not settle the choice: PostScript wins over
// image/pwg-raster even when listed second. Formats are matched without regard to case and
// returned in their usual spelling. When nothing listed can be made, as with image/urf alone, the
// target falls back to application/pdf.
TEST(IppFormat, TargetTypeByPreferenceAmongWhatCupsfilterCanMake) {
  struct Case {
    std::vector<std::string> formats;
    std::string source, target;
  };
  const Case cases[] = {
      {{"image/pwg-raster", "application/postscript"}, "application/pdf", "application/postscript"},
      {{"APPLICATION/PDF"}, "application/pdf", "application/pdf"},
      {{"image/urf"}, "image/png", "application/pdf"},
      {{"image/urf", "image/pwg-raster"}, "application/pdf", "image/pwg-raster"},
      {{"application/octet-stream", "application/postscript"}, "text/plain", "application/postscript"},
      // cupsfilter cannot make PCL or application/pwg-raster: the next listed format is taken...
      {{"application/vnd.hp-PCL", "image/pwg-raster"}, "application/pdf", "image/pwg-raster"},
      {{"application/pwg-raster", "image/pwg-raster"}, "application/pdf", "image/pwg-raster"},
      {{"application/vnd.hp-pcl"}, "application/pdf", "application/pdf"},
      // ...unless the file already is of that type.
      {{"application/vnd.hp-PCL", "image/pwg-raster"}, "application/vnd.hp-PCL", "application/vnd.hp-PCL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ipp::target_type(c.formats, c.source), c.target) << fmt::format("{}", fmt::join(c.formats, ","));
}

// The desktop shell takes the user's locale; a Turkish one must change nothing.
TEST(IppFormat, CaseFoldingIgnoresTheLocale) {
  testing_support::TempDir locales;
  std::string build = fmt::format("localedef -i tr_TR -f UTF-8 {} >/dev/null 2>&1",
                                  system::shell_quote((locales / "tr_TR.UTF-8").string()));
  // A machine without localedef or its source files skips the test instead of failing it.
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build the tr_TR.UTF-8 locale";
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  std::string tif = ipp::source_type("SCAN.TIF");
  std::string gif = ipp::source_type("LOGO.GIF");
  std::string target = ipp::target_type({"IMAGE/PWG-RASTER", "APPLICATION/POSTSCRIPT"}, "image/png");
  // The results are held in variables and checked after the locale is put back, because setlocale
  // acts on the whole process and the checks and later tests should run under "C".
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_EQ(tif, "image/tiff");
  EXPECT_EQ(gif, "image/gif");
  EXPECT_EQ(target, "application/postscript");
}

TEST(IppFormat, GenericPpdIsTheFixedText) {
  std::string_view ppd = ipp::generic_ppd();
  // Size, line count, start and end together pin the text, so an edit to the PPD that changes its
  // length must update these numbers as well.
  EXPECT_EQ(ppd.size(), 1438u);
  EXPECT_EQ(std::count(ppd.begin(), ppd.end(), '\n'), 37);
  EXPECT_TRUE(ppd.starts_with("*PPD-Adobe: \"4.3\"\n*%!PS-Adobe-3.0\n"));
  EXPECT_TRUE(ppd.ends_with("*cupsFilter2: \"text/plain application/pdf 10 texttopdf\"\n*End\n"));
}

TEST(IppConvert, NothingIsRunWhenNoConversionIsNeeded) {
  OutputSweeper sweeper;
  // None of these files exists, so a conversion that was really tried could not succeed. With no
  // formats known for the printer, each document keeps its path and the type its suffix gives,
  // octet-stream for the last one.
  for (const char* path : {"/nowhere/a.pdf", "/nowhere/b.png", "/nowhere/c"}) {
    auto doc = ipp::convert_for_printer(path, printer_with({}));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->path, path);
    EXPECT_EQ(doc->document_format, ipp::source_type(path));
    EXPECT_FALSE(doc->converted);
  }
  // Both the suffix and the printer's format are in capitals and must still be seen as the same
  // type, which makes a conversion needless.
  auto same = ipp::convert_for_printer("/nowhere/x.PDF", printer_with({"APPLICATION/PDF"}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->path, "/nowhere/x.PDF");
  EXPECT_EQ(same->document_format, "application/pdf");
  EXPECT_FALSE(same->converted);
  EXPECT_EQ(conversion_outputs(), sweeper.before);
}

TEST(IppConvert, RealConversionsToEachTarget) {
  OutputSweeper sweeper;
  testing_support::TempDir dir;
  // The quotes, spaces and "$HOME" would break or change the command line if the path were not
  // quoted for the shell on its way to gs and to cupsfilter.
  fs::path pdf = dir / "it's a \"report\" $HOME.pdf";
  make_pdf(pdf, 2);
  fs::path txt = dir / "notes.txt";
  write_text(txt, "hello printer\n");

  struct Case {
    fs::path input;
    std::vector<std::string> formats;
    std::string target, magic;
  };
  // Each magic is the start of a file of the target type, so the test sees what the output really
  // holds and not just its label. The first two lists open with a format that must be passed over.
  const Case cases[] = {
      {pdf, {"image/urf", "image/pwg-raster"}, "image/pwg-raster", "RaS2"},
      {pdf, {"application/octet-stream", "application/postscript"}, "application/postscript", "%!PS"},
      {txt, {"application/pdf"}, "application/pdf", "%PDF"},
  };
  for (const Case& c : cases) {
    auto doc = ipp::convert_for_printer(c.input.string(), printer_with(c.formats));
    ASSERT_TRUE(doc.has_value()) << c.target << ": " << error_of(doc);
    EXPECT_TRUE(doc->converted);
    EXPECT_EQ(doc->document_format, c.target);
    fs::path out = doc->path;
    EXPECT_EQ(out.parent_path(), *platform::private_temp_dir());
    EXPECT_TRUE(out.filename().string().starts_with(conversion_prefix())) << out;
    std::string expected_suffix = c.target;
    // A type's slash cannot stand in a file name, so an output for image/pwg-raster has to end in
    // "image_pwg-raster".
    std::replace(expected_suffix.begin(), expected_suffix.end(), '/', '_');
    EXPECT_TRUE(out.filename().string().ends_with(expected_suffix)) << out;
    EXPECT_TRUE(read_text(out).starts_with(c.magic)) << c.target;
  }
  // The PPD handed to cupsfilter stays in the private directory under a fixed name, shared by all
  // conversions, and must hold exactly the built-in text.
  EXPECT_EQ(read_text(*platform::private_temp_dir() / "tolvaske_generic.ppd"), ipp::generic_ppd());
}

TEST(IppConvert, ConsecutiveConversionsKeepTheirOwnOutputs) {
  OutputSweeper sweeper;
  testing_support::TempDir dir;
  write_text(dir / "a.txt", "first\n");
  write_text(dir / "b.txt", std::string(2000, 'b') + "\n");
  auto a = ipp::convert_for_printer((dir / "a.txt").string(), printer_with({"application/pdf"}));
  ASSERT_TRUE(a.has_value()) << error_of(a);
  // Read before the second conversion runs, so that an overwritten first output shows up in the
  // comparison at the end. The second text is far longer, which keeps the two documents from
  // looking alike.
  std::string a_bytes = read_text(a->path);
  auto b = ipp::convert_for_printer((dir / "b.txt").string(), printer_with({"application/pdf"}));
  ASSERT_TRUE(b.has_value()) << error_of(b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(read_text(a->path), a_bytes);
}

TEST(IppConvert, ConcurrentConversionsNeverShareAnOutputOrAHalfWrittenPpd) {
  OutputSweeper sweeper;
  testing_support::TempDir dir;
  constexpr int kThreads = 6;
  std::vector<fs::path> inputs;
  for (int i = 0; i < kThreads; ++i) {
    inputs.push_back(dir / fmt::format("doc{}.pdf", i));
    // Document i has i + 1 pages, from 1 to 6, so the page count of an output tells which input it
    // was made from.
    make_pdf(inputs.back(), i + 1);
  }
  // Sized in advance and never resized while the threads run: each thread writes its own element,
  // so no lock is needed.
  std::vector<std::expected<ipp::ConvertedDocument, std::string>> results(kThreads);
  // Holds the threads back until all six have started, so that the conversions, and their writes
  // of the shared PPD, overlap as far as possible.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing its own i while the threads
    // run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = ipp::convert_for_printer(inputs[i].string(), printer_with({"image/pwg-raster"}));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << error_of(results[i]);
    paths.insert(results[i]->path);
    std::string raster = read_text(results[i]->path);
    EXPECT_TRUE(raster.starts_with("RaS2"));
    // One page header per page of its own input.
    size_t pages = 0;
    // Each page header of a PWG raster file begins with the text "PwgRaster"; searching on from at
    // + 1 finds the next one and does not stop at the same place for ever.
    for (size_t at = raster.find("PwgRaster"); at != std::string::npos; at = raster.find("PwgRaster", at + 1)) ++pages;
    EXPECT_EQ(pages, static_cast<size_t>(i + 1)) << results[i]->path;
  }
  // The set merges equal paths, so a smaller size means that two conversions were given the same
  // output file.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(read_text(*platform::private_temp_dir() / "tolvaske_generic.ppd"), ipp::generic_ppd());
}

// What a failed conversion says: the program and its exit code, then only
// the lines that say what went wrong; never the shell's command line with its
// temporary paths, nor the DEBUG lines with cupsfilter's environment.
void expect_only_error_lines(const std::string& error) {
  SCOPED_TRACE(error);
  ASSERT_TRUE(error.starts_with("`cupsfilter` exited with code 1: "));
  for (const char* leak : {"sh -c", "-P ", "tolvaske_generic.ppd", "DEBUG", "INFO:", "envp", "PATH=", "argv"})
    EXPECT_EQ(error.find(leak), std::string::npos) << leak;
  EXPECT_EQ(error.find(platform::private_temp_dir()->string()), std::string::npos);
}

TEST(IppConvert, CupsfilterFailureKeepsOnlyItsErrorLinesAndLeavesNoOutput) {
  OutputSweeper sweeper;
  testing_support::TempDir dir;
  // The PDF signature is there but no document behind it, so cupsfilter does start its filters and
  // the failure comes from within the conversion.
  write_text(dir / "broken.pdf", "%PDF-1.4\nthis is not a pdf at all\n");
  auto doc = ipp::convert_for_printer((dir / "broken.pdf").string(), printer_with({"image/pwg-raster"}));
  ASSERT_FALSE(doc.has_value());
  expect_only_error_lines(error_of(doc));
  // The first ": " is the one after the exit code, so cutting there removes just the prefix and
  // leaves the "ERROR: " of each line whole.
  const std::string lines = error_of(doc).substr(error_of(doc).find(": ") + 2);
  for (const auto line : std::views::split(lines, '\n'))
    EXPECT_TRUE(std::string_view(line.begin(), line.end()).starts_with("ERROR: ")) << lines;
  // The failed run must also remove the output file it had begun.
  EXPECT_EQ(conversion_outputs(), sweeper.before);

  // A document cupsfilter has no filter for: its own line is the whole story.
  write_text(dir / "letter.docx", std::string("PK\x03\x04 not really a word document"));
  doc = ipp::convert_for_printer((dir / "letter.docx").string(), printer_with({"application/pdf"}));
  ASSERT_FALSE(doc.has_value());
  expect_only_error_lines(error_of(doc));
  EXPECT_TRUE(error_of(doc).starts_with("`cupsfilter` exited with code 1: cupsfilter: No filter to convert from "));
  EXPECT_TRUE(error_of(doc).ends_with(" to application/pdf.")) << error_of(doc);
  EXPECT_EQ(conversion_outputs(), sweeper.before);
}

// A stand-in cupsfilter on the script PATH: records its arguments, writes nothing.
class FakeCupsfilter : public ::testing::Test {
 protected:
  // The script writes one argument per line, replacing the file on each run, and exits with 0
  // without printing a document. It uses shell built-ins only, so it needs no other program on the
  // PATH.
  void SetUp() override {
    args = bin / "args";
    write_text(bin / "cupsfilter",
               fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > {}\nexit 0\n",
                           system::shell_quote(args.string())));
    fs::permissions(bin / "cupsfilter", fs::perms::owner_all);
    system::set_script_path_override(bin.path().string());
  }
  // The override outlasts a single test; unless it is cleared, later tests would look for
  // cupsfilter in this fixture's directory instead of finding the real one.
  void TearDown() override { system::set_script_path_override(std::nullopt); }
  testing_support::TempDir bin;
  fs::path args;
};

TEST_F(FakeCupsfilter, EveryArgumentArrivesUnchangedAndEmptyOutputFails) {
  OutputSweeper sweeper;
  // If the shell saw this unquoted, it would run the touch and the backticks, expand the asterisk
  // and split at the spaces; the recorded arguments below would then differ.
  const std::string tricky = "/in/it's \"a\" $(touch x) `y` *.txt";
  auto doc = ipp::convert_for_printer(tricky, printer_with({"application/postscript"}));
  // Exit code 0 is not enough: an empty output counts as a failure.
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(error_of(doc),
            fmt::format("cupsfilter produced no output when rendering '{}' to application/postscript", tricky));
  std::string ppd = (*platform::private_temp_dir() / "tolvaske_generic.ppd").string();
  // cupsfilter is asked for application/vnd.cups-postscript, while the message above names the
  // printer's own type, application/postscript.
  EXPECT_EQ(read_text(args), fmt::format("-P\n{}\n-m\napplication/vnd.cups-postscript\n{}\n", ppd, tricky));
  EXPECT_EQ(conversion_outputs(), sweeper.before);

  // A relative name that looks like an option is passed as a path.
  ASSERT_FALSE(ipp::convert_for_printer("-n.txt", printer_with({"application/pdf"})).has_value());
  EXPECT_EQ(read_text(args), fmt::format("-P\n{}\n-m\napplication/pdf\n./-n.txt\n", ppd));
}

// A stand-in cupsfilter that logs as the real one does and then fails.
TEST_F(FakeCupsfilter, AFailureKeepsTheErrorLinesAndTheLinesWithoutALevel) {
  OutputSweeper sweeper;
  // Replaces the script from SetUp under the same name. Its mode is not set again here, so the
  // execute permission given there has to survive the rewrite.
  write_text(bin / "cupsfilter",
             "#!/bin/sh\n"
             "echo 'DEBUG: argv[3]=\"/tmp/secret-path/x.txt\"' >&2\n"
             "echo 'DEBUG: envp[6]=\"TOLVASKE_CENTRAL_SECRET=s3cret\"' >&2\n"
             "echo 'DEBUG2: more' >&2\n"
             "echo 'INFO: texttopdf (PID 12) started.' >&2\n"
             "echo 'WARNING: odd font' >&2\n"
             "echo '  ERROR: texttopdf: cannot read the input  ' >&2\n"
             "echo 'PAGE: 1 1' >&2\n"
             "echo '' >&2\n"
             "echo 'cupsfilter: job stopped.' >&2\n"
             "echo 'ERROR: texttopdf (PID 12) stopped with status 3' >&2\n"
             "exit 3\n");
  auto doc = ipp::convert_for_printer("/in/notes.txt", printer_with({"application/pdf"}));
  // Three of the ten lines remain, in their order: the two errors, the first with its outer spaces
  // trimmed, and the line that carries no level. The empty line goes, and so do the DEBUG, DEBUG2,
  // INFO, WARNING and PAGE lines.
  EXPECT_EQ(error_of(doc),
            "`cupsfilter` exited with code 3: ERROR: texttopdf: cannot read the input\ncupsfilter: job stopped.\n"
            "ERROR: texttopdf (PID 12) stopped with status 3");
  EXPECT_EQ(conversion_outputs(), sweeper.before);

  // Nothing worth showing: the exit code alone.
  write_text(bin / "cupsfilter", "#!/bin/sh\necho 'DEBUG: envp[0]=\"A=b\"' >&2\nexit 1\n");
  // With no line left, the colon after the code goes as well.
  EXPECT_EQ(error_of(ipp::convert_for_printer("/in/notes.txt", printer_with({"application/pdf"}))),
            "`cupsfilter` exited with code 1");
}

TEST(IppConvert, AMissingCupsfilterIsTheShellsOwnLine) {
  testing_support::TempDir empty;
  // The directory is empty, so the shell itself starts but finds no cupsfilter; 127 is the shell's
  // exit code for that.
  system::set_script_path_override(empty.path().string());
  auto doc = ipp::convert_for_printer("/in/notes.txt", printer_with({"application/pdf"}));
  system::set_script_path_override(std::nullopt);
  // The wording "sh: 1: ..." is dash's. On a system where sh is another shell, the text after the
  // code differs.
  EXPECT_EQ(error_of(doc), "`cupsfilter` exited with code 127: sh: 1: cupsfilter: not found");
}

}  // namespace
}  // namespace tolvaske
