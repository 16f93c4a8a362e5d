/*
 * Checks where an order's files are spooled and what cleaning up removes, how page lists are read,
 * and how pages are selected or reversed with qpdf. The spool tests build real directories and
 * links under a temporary root, so that a removal which followed a link would show. The
 * preparation tests run preprocess_pdf() either with the installed qpdf, on PDFs that gs writes
 * and reads back, or with a shell script in its place that records its words. The script path and
 * the remembered answer on whether qpdf exists are shared by the whole process, so ScopedTools has
 * to be in place before a preparation is run.
 */
#include "backend/downloader.h"

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/dirs.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske::backend::downloader {
namespace {

namespace fs = std::filesystem;
using orders::FileOptions;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_text;

// ---------------------------------------------------------------- spool directories

TEST(SpoolDirectories, OrderIdsBecomeOneSafeComponent) {
  // Ids of letters, digits, "-" and "_" keep the names they always had.
  const std::pair<std::string, std::string> plain[] = {
      {"A1", "A1"}, {"Ok-_9z", "Ok-_9z"}, {"", "_"}, {std::string(200, 'x'), std::string(200, 'x')}};
  for (const auto& [id, name] : plain) EXPECT_EQ(order_dir_name(id), name) << id;
  // Others read alike, so their digest keeps them apart.
  const std::pair<std::string, std::string> changed[] = {
      {".", "_"},         {"..", "__"},
      {"../x", "___x"},   {"a/b\\c:d", "a_b_c_d"},
      {"a.b", "a_b"},     {"ord\xC3\xA9", "ord_"},
      {"\xFF\xFE", "__"}, {"a b", "a_b"},
  };
  // Each character outside the plain set becomes one "_": the two bytes of é give one, while two
  // stray bytes give two. "a.b" and "a b" both read "a_b", and the digest of the original id tells
  // them apart. A plain id cannot contain "~", so it cannot take the name of a changed one.
  for (const auto& [id, readable] : changed) EXPECT_EQ(order_dir_name(id), readable + "~" + id_digest(id)) << id;
  EXPECT_EQ(id_digest("a.b").size(), 32u);
  EXPECT_EQ(id_digest("a.b").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id_digest("a.b"), id_digest("a:b"));
}

TEST(SpoolDirectories, LongIdsGetANameOfBoundedLengthOfTheirOwn) {
  TestApp app;
  const std::string long_id(5000, 'x');
  std::set<std::string> names;
  // The ids come in near pairs: 5000 letters and one more, 201 letters with and without a dot, and
  // four that all read "a_b". 201 is one more than the longest plain id kept as it is.
  for (const std::string& id :
       {long_id, long_id + "y", std::string(201, 'x'), std::string(201, 'x') + ".", std::string(3000, '/'),
        std::string("a\0b", 3), std::string("a_b"), std::string("a.b"), std::string("a:b")}) {
    const std::string name = order_dir_name(id);
    EXPECT_LE(name.size(), 200u) << id.size();
    // The length 2 keeps the NUL in the set of characters searched for; a plain literal would end
    // before it.
    EXPECT_EQ(name.find_first_of(std::string("/\0", 2)), std::string::npos);
    // insert() reports false for a name already in the set, that is, when two ids would share a
    // directory.
    EXPECT_TRUE(names.insert(name).second) << name;
    // Made on disk, as the download makes it.
    const fs::path dir = spool_dir(app.context, id);
    // The parent must be the spool directory itself: a separator left in the name would put the
    // order one level deeper.
    EXPECT_EQ(dir.parent_path(), app.root / "data/agent/spool");
    std::error_code ec;
    fs::create_directories(dir, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // A name that is too long is cut to its first 64 characters. With "~" and a digest of 32 that
  // makes 97, within the bound of 200 whatever the id's length.
  EXPECT_TRUE(order_dir_name(long_id).starts_with(std::string(64, 'x') + "~"));
}

TEST(SpoolDirectories, InsideTheSpoolDirectoryElsePrivateTemp) {
  TestApp app;
  const fs::path spool = app.root / "data/agent/spool";
  // Ids that would climb out, nest or look like a drive path all end directly below the spool
  // directory, and so does the empty id.
  for (const char* id : {"A1", "../../escape", "a/b", "C:\\x", ""}) {
    EXPECT_EQ(spool_dir(app.context, id).parent_path(), spool) << id;
  }
  EXPECT_EQ(spool_dir(app.context, "A1"), spool / "A1");
  // With no data directory to be had, the spool moves below the private temporary directory, and
  // the order's name stays the same.
  app.context.app_data_dir = testing_support::no_home_dir();
  EXPECT_EQ(spool_dir(app.context, "A1"), platform::private_temp_dir().value() / "tolvaske_spool/A1");
}

TEST(SpoolDirectories, CleanupRemovesTheOrderAndNothingOutsideIt) {
  TestApp app;
  cleanup_order(app.context, "never-had-one");  // nothing to remove, nothing reported

  const fs::path outside = app.root / "outside";
  write_text(outside / "keep.pdf", "keep");
  const fs::path order = spool_dir(app.context, "A1");
  write_text(order / "0_flyer.pdf", "pdf");
  write_text(order / "nested/1_menu.pdf", "pdf");
  // Links inside an order's directory: cleaning up must remove the links themselves and leave what
  // they lead to.
  fs::create_directory_symlink(outside, order / "link-to-dir");
  fs::create_symlink(outside / "keep.pdf", order / "link-to-file");
  const fs::path linked_order = spool_dir(app.context, "B1");
  // Here the order's directory is itself a link, so removing its contents through it would empty
  // the directory outside.
  fs::create_directory_symlink(outside, linked_order);

  cleanup_order(app.context, "A1");
  cleanup_order(app.context, "B1");
  // symlink_status() looks at the entry itself. exists() on the plain path would follow a link,
  // and would call a link left behind missing if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(order)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked_order)));
  EXPECT_EQ(read_text(outside / "keep.pdf"), "keep");
  EXPECT_TRUE(fs::is_directory(order.parent_path()));
}

TEST(SpoolDirectories, RemovingWhatEndedOrdersLeftKeepsTheGivenOrdersAndNothingOutside) {
  TestApp app;
  remove_spool_dirs_except(app.context, {});  // no spool directory yet: nothing to do

  const fs::path outside = app.root / "outside";
  write_text(outside / "keep.pdf", "keep");
  for (const char* id : {"KEEP", "a/b", "GONE"}) write_text(spool_dir(app.context, id) / "0_doc.pdf", "pdf");
  fs::create_directory_symlink(outside, spool_dir(app.context, "GONE") / "link");
  fs::create_directory_symlink(outside, spool_dir(app.context, "LINKED"));
  const fs::path spool = spool_dir(app.context, "KEEP").parent_path();
  write_text(spool / "stray", "x");

  // The list holds order ids, not directory names. "a/b" lies in a directory named "a_b~" and a
  // digest, so it is kept only if the ids go through the same naming as in spool_dir().
  remove_spool_dirs_except(app.context, {"KEEP", "a/b"});
  EXPECT_EQ(read_text(spool_dir(app.context, "KEEP") / "0_doc.pdf"), "pdf");
  EXPECT_EQ(read_text(spool_dir(app.context, "a/b") / "0_doc.pdf"), "pdf");
  // Whatever is not kept goes, be it a directory, a link or a plain file.
  for (const fs::path& gone : {spool_dir(app.context, "GONE"), spool_dir(app.context, "LINKED"), spool / "stray"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_EQ(read_text(outside / "keep.pdf"), "keep");

  // A spool directory that is itself a link is not gone through.
  TestApp linked;
  const fs::path elsewhere = linked.root / "elsewhere";
  write_text(elsewhere / "X/0_doc.pdf", "pdf");
  const fs::path linked_spool = spool_dir(linked.context, "X").parent_path();
  // create_directory_symlink() makes only the link, so the directory it goes into must exist
  // first.
  fs::create_directories(linked_spool.parent_path());
  fs::create_directory_symlink(elsewhere, linked_spool);
  // Nothing is to be kept, so X would be removed if the link were followed.
  remove_spool_dirs_except(linked.context, {});
  EXPECT_EQ(read_text(elsewhere / "X/0_doc.pdf"), "pdf");
}

// ---------------------------------------------------------------- page lists

TEST(PageLists, ExpandByTheGrammar) {
  struct Case {
    const char* list;
    uint32_t page_count;
    std::vector<uint32_t> pages;
  };
  // A blank list means all pages, up to the page count. Otherwise the result is sorted without
  // duplicates, and a range may run backwards: "3-1" gives 1, 2, 3. The count is no limit, so page
  // 9 of 4 stays. An entry whose first number is missing or beyond 32 bits is dropped; if only the
  // second cannot be read, the first stands alone, as in "7-x". In "1-3-9" the third number is
  // ignored. The largest 32-bit page is included without wrapping round to 0.
  const Case cases[] = {
      {"", 4, {1, 2, 3, 4}},
      {" \t ", 4, {1, 2, 3, 4}},
      {"", 0, {}},
      {"5,1-3,2", 9, {1, 2, 3, 5}},
      {"3-1", 0, {1, 2, 3}},
      {"0", 4, {0}},
      {"9", 4, {9}},
      {"-5", 4, {}},
      {"4294967296", 4, {}},
      {"2-4294967296", 4, {2}},
      {"2-,4", 4, {2, 4}},
      {"7-x", 4, {7}},
      {"1-3-9", 4, {1, 2, 3}},
      {" +2 - 3 , 007", 4, {2, 3, 7}},
      {"+-2,+", 4, {}},
      {"-", 5, {}},
      {",,", 5, {}},
      {"1,,2", 5, {1, 2}},
      {"4294967295", 0, {4294967295u}},
      {"4294967294-4294967295,4294967295", 0, {4294967294u, 4294967295u}},
      {"1-2,2-3,5-6,4", 0, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto pages = expand_page_list(c.list, c.page_count);
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(*pages, c.pages);
    // The count is found by its own function, so the two must agree on every list here.
    EXPECT_EQ(count_pages_in_range(c.list, c.page_count), c.pages.size());
  }
}

TEST(PageLists, HugeSelectionsAreCountedNotExpanded) {
  EXPECT_EQ(count_pages_in_range("1-4294967295", 0), 4'294'967'295u);
  // 0 to 4294967295 is 4294967296 values, one more than a 32-bit count can hold; the 5 is already
  // among them.
  EXPECT_EQ(count_pages_in_range("0-4294967295,5", 0), 4'294'967'296u);  // beyond 32 bits
  // The two ranges have 60000 and 60001 pages and share 20001, which leaves 100000. The single
  // page at the end is already in the second range.
  EXPECT_EQ(count_pages_in_range("1-60000,40000-100000,100000", 0), 100'000u);
  EXPECT_EQ(count_pages_in_range("", 4'294'967'295u), 4'294'967'295u);

  // Exactly 100000 pages are still expanded, and one more is refused with the exact count in the
  // message.
  EXPECT_EQ(expand_page_list("1-60000,40000-100000", 0)->size(), 100'000u);
  EXPECT_EQ(expand_page_list("1-100001", 0).error(),
            "page range selects 100001 pages, more than the 100000 that can be printed at once");
  EXPECT_EQ(expand_page_list("0-4294967295", 0).error(),
            "page range selects 4294967296 pages, more than the 100000 that can be printed at once");
  // The limit holds for a blank list too, where the number of pages comes from the page count.
  EXPECT_FALSE(expand_page_list("", 4'294'967'295u));
}

// ---------------------------------------------------------------- PDF preparation

// Scripts run by the preparation see exactly `path` while this lives, and the
// qpdf check runs afresh in it.
struct ScopedTools {
  // The remembered answer is cleared with the path, or one found under another path in an earlier
  // test would still stand.
  explicit ScopedTools(std::optional<std::string> path) {
    system::set_script_path_override(std::move(path));
    set_qpdf_available_for_tests(std::nullopt);
  }
  // Done in the destructor so that both are reset even when an ASSERT leaves the test early.
  ~ScopedTools() {
    system::set_script_path_override(std::nullopt);
    set_qpdf_available_for_tests(std::nullopt);
  }
};

// A stand-in qpdf that logs its words one per line and writes `output` to
// its last word (nothing at all when `output` is absent).
fs::path stand_in_qpdf(const fs::path& dir, std::optional<std::string> output) {
  const fs::path script = dir / "qpdf";
  // The log is appended to, so a test with several runs has to remove it in between. The empty
  // loop leaves the last word in $last, which is where qpdf's output file stands. `output` and the
  // directory are put between single quotes, so neither may contain one.
  write_text(script, fmt::format("#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\" >> '{}/qpdf.log'; done\n"
                                 "for last; do :; done\n{}",
                                 dir.string(), output ? fmt::format("printf '%s' '{}' > \"$last\"\n", *output) : ""));
  // The script needs the execute bit to be run by its name.
  fs::permissions(script, fs::perms::owner_all);
  // The log does not exist until the script has run, so its absence shows that qpdf was not
  // started.
  return dir / "qpdf.log";
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A real PDF whose page n reads "page n".
fs::path numbered_pdf(const fs::path& path, int pages) {
  // The doubled braces are one brace each after fmt::format. The page number is turned into text
  // in a string of 3 characters, so `pages` may be at most 999.
  auto made = system::run_cmd(
      "gs", {"-q", "-sDEVICE=pdfwrite", "-o", path.string(), "-c",
             fmt::format("/Helvetica findfont 24 scalefont setfont 1 1 {} {{ 72 700 moveto (page ) show 3 string cvs "
                         "show showpage }} for",
                         pages)});
  // ADD_FAILURE and not ASSERT, which cannot be used in a function that returns a value.
  if (!made) ADD_FAILURE() << made.error();
  return path;
}

// The page numbers of a PDF in page order, read back from its text.
std::vector<int> page_numbers(const fs::path& pdf) {
  auto text = system::run_cmd("gs", {"-q", "-sDEVICE=txtwrite", "-o", "-", pdf.string()});
  if (!text) ADD_FAILURE() << text.error();
  std::vector<int> numbers;
  std::istringstream in(text.value_or(""));
  for (std::string word; in >> word;) {
    // Each page reads "page n", so any word other than "page" is taken as a number, and stoi()
    // throws on anything else.
    if (word != "page") numbers.push_back(std::stoi(word));
  }
  return numbers;
}

constexpr const char* kNoQpdf =
    "qpdf is not installed — page ranges/reverse order require it. Install with: sudo apt-get install -y qpdf";

TEST(PdfPreparation, NothingAskedGivesTheFileItselfAndRunsNothing) {
  ScopedTools tools(std::nullopt);
  // Set after ScopedTools, whose constructor clears the answer. With qpdf marked as missing and a
  // path to no real file, a result without an error shows that neither was needed.
  set_qpdf_available_for_tests(false);
  auto prepared = preprocess_pdf("/spool/A1/0_flyer.pdf", FileOptions{}, 3);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->path, "/spool/A1/0_flyer.pdf");
  EXPECT_FALSE(prepared->page_list);
}

TEST(PdfPreparation, SelectsAndReversesPagesWithQpdf) {
  ScopedTools tools(std::nullopt);
  TempDir dir;
  const fs::path pdf = numbered_pdf(dir / "0_five.pdf", 5);
  ASSERT_EQ(page_numbers(pdf), (std::vector<int>{1, 2, 3, 4, 5}));
  struct Case {
    const char* page_list;  // none when null
    bool reverse;
    uint32_t page_count;
    std::vector<int> pages;
  };
  // The pages come out ascending, and reversing turns round that order, not the order written:
  // "4,1-2" gives 4, 2, 1. Reversing without a list goes by the page count given, so a count of 3
  // yields 3, 2, 1 from a PDF of five pages.
  const Case cases[] = {
      {"4,1-2", false, 5, {1, 2, 4}},
      {"4,1-2", true, 5, {4, 2, 1}},
      {nullptr, true, 5, {5, 4, 3, 2, 1}},
      {nullptr, true, 3, {3, 2, 1}},
      // page count unknown: every page, last first
      {nullptr, true, 0, {5, 4, 3, 2, 1}},
      {"2-3", true, 0, {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.page_list ? c.page_list : "-", c.reverse, c.page_count));
    FileOptions options;
    if (c.page_list) options.page_list = c.page_list;
    options.reverse = c.reverse;
    auto prepared = preprocess_pdf(pdf, options, c.page_count);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->path, dir / "0_five_prep.pdf");
    EXPECT_EQ(prepared->page_list, options.page_list);
    // Every case writes to the same prepared path, so the pages are read back before the next case
    // replaces the file.
    EXPECT_EQ(page_numbers(prepared->path), c.pages);
  }
}

TEST(PdfPreparation, QpdfFailuresGiveTheRunnersText) {
  ScopedTools tools(std::nullopt);
  TempDir dir;
  write_text(dir / "0_damaged.pdf", "this is not a PDF");
  auto damaged = preprocess_pdf(dir / "0_damaged.pdf", {"1"}, 1);
  ASSERT_FALSE(damaged);
  // The error starts with the command as it was run, each word quoted, followed by how it ended.
  EXPECT_TRUE(damaged.error().starts_with(fmt::format("`sh -c qpdf '{}/0_damaged.pdf' '--pages'", dir.path().string())))
      << damaged.error();
  EXPECT_NE(damaged.error().find("exited with code"), std::string::npos) << damaged.error();

  const fs::path pdf = numbered_pdf(dir / "0_two.pdf", 2);
  // The page list alone does not refuse page 5 of 2, so here it is qpdf that finds it out of
  // range.
  auto beyond = preprocess_pdf(pdf, {"5"}, 2);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().find("out of range"), std::string::npos) << beyond.error();
}

TEST(PdfPreparation, WordsAreQuotedSoAnyPathReachesQpdfUnchanged) {
  TempDir tools_dir;
  const fs::path log = stand_in_qpdf(tools_dir.path(), "%PDF-stand-in");
  ScopedTools tools(tools_dir.path().string());
  TempDir dir;
  // A space, both kinds of quotes, $( ) and backticks: each would split the word or be expanded if
  // the shell saw it unquoted.
  const fs::path spool = dir / "it's a \"spool\" $(dir) `x`";
  // "_prep" goes before the last dot, even when nothing follows that dot. A name without a dot, or
  // with only a leading one, has no extension and gets it at the end.
  const std::pair<std::string, std::string> names[] = {
      {"0_flyer.pdf", "0_flyer_prep.pdf"}, {"1_report.final.pdf", "1_report.final_prep.pdf"},
      {"2_scan", "2_scan_prep"},           {"3_memo.", "3_memo_prep."},
      {".hidden", ".hidden_prep"},
  };
  for (const auto& [name, prepared_name] : names) {
    SCOPED_TRACE(name);
    // Without this the words of the previous name would still be in the log. On the first pass
    // there is no log yet, which remove() does not treat as an error.
    fs::remove(log);
    write_text(spool / name, "%PDF");
    auto prepared = preprocess_pdf(spool / name, {"2"}, 4);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->path, spool / prepared_name);
    // In qpdf's --pages the "." stands for the input file already named, and "--" ends the page
    // selection; the output file comes last.
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{(spool / name).string(), "--pages", ".", "2", "--",
                                                       (spool / prepared_name).string()}));
    EXPECT_EQ(read_text(prepared->path), "%PDF-stand-in");
  }
}

// A downloaded name may already take the 255 bytes a file system allows: the
// prepared copy's name still fits, keeps the start that tells the order's
// files apart and, where it can, the extension.
TEST(PdfPreparation, APreparedCopyOfALongNameHasANameTheFileSystemTakes) {
  TempDir tools_dir;
  stand_in_qpdf(tools_dir.path(), "%PDF-stand-in");
  ScopedTools tools(tools_dir.path().string());
  TempDir dir;
  const std::string long_stem = "4_" + std::string(249, 'a');
  const std::string long_extension(253, 'p');
  std::string accented = "5_x";
  for (int i = 0; i < 124; ++i) accented += "\xc3\xa9";  // "é"
  // Each name given has 255 bytes, and "_prep" needs 5 more, so something must be cut. First the
  // stem: 2 + 244 + 5 + 4 = 255. With an over-long extension it is the extension: 7 + 248 = 255.
  // In the last case 246 bytes are left for the stem, but that would end in half an é, so 245 are
  // kept and the name has 254.
  const std::pair<std::string, std::string> names[] = {
      {long_stem + ".pdf", "4_" + std::string(244, 'a') + "_prep.pdf"},
      {long_stem + "bbbb", "4_" + std::string(248, 'a') + "_prep"},
      {"6." + long_extension, "6_prep." + std::string(248, 'p')},
      {accented + ".pdf", accented.substr(0, 245) + "_prep.pdf"},
  };
  for (const auto& [name, prepared_name] : names) {
    SCOPED_TRACE(name);
    ASSERT_LE(name.size(), 255u);
    write_text(dir / name, "%PDF");
    auto prepared = preprocess_pdf(dir / name, {"1"}, 2);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->path, dir / prepared_name);
    EXPECT_EQ(read_text(prepared->path), "%PDF-stand-in");
  }
}

// A backslash is an ordinary character in a Linux file name: "0_a\b.pdf" is
// one file, and "0_a/b.pdf" beside it another.
TEST(PdfPreparation, AFileNameWithABackslashIsSelectedFromAsItIs) {
  ScopedTools tools(std::nullopt);
  TempDir dir;
  const fs::path pdf = numbered_pdf(dir / "0_a\\b.pdf", 5);
  fs::create_directory(dir / "0_a");
  // The file that would be read if the backslash were taken for a separator. It has only 4 pages,
  // so selecting page 5 from it could not succeed.
  const fs::path other = numbered_pdf(dir / "0_a" / "b.pdf", 4);
  auto prepared = preprocess_pdf(pdf, {"5,2"}, 5);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->path, dir / "0_a\\b_prep.pdf");
  EXPECT_EQ(page_numbers(prepared->path), (std::vector<int>{2, 5}));
  // The neighbouring file keeps its pages, and no prepared copy appears beside it.
  EXPECT_EQ(page_numbers(other), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(fs::exists(dir / "0_a" / "b_prep.pdf"));
}

TEST(PdfPreparation, AMissingOrEmptyOutputIsAnError) {
  // The first script writes no file and the second an empty one. Both exit with 0, so only a look
  // at the output can tell that the run gave nothing.
  for (std::optional<std::string> output : {std::optional<std::string>(), std::optional<std::string>("")}) {
    TempDir tools_dir;
    stand_in_qpdf(tools_dir.path(), output);
    ScopedTools tools(tools_dir.path().string());
    TempDir dir;
    write_text(dir / "0_a.pdf", "%PDF");
    EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {std::nullopt, true}, 2).error(), "qpdf produced no output");
  }
}

TEST(PdfPreparation, SelectionsOfNoPagesOrTooManyFailBeforeQpdfRuns) {
  TempDir tools_dir;
  const fs::path log = stand_in_qpdf(tools_dir.path(), "%PDF");
  ScopedTools tools(tools_dir.path().string());
  TempDir dir;
  write_text(dir / "0_a.pdf", "%PDF");
  // "-" and "," are not blank, so they do not mean all pages; they name none, with the page count
  // known or not.
  EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {"-"}, 5).error(), "page range selected 0 pages");
  EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {",", true}, 0).error(), "page range selected 0 pages");
  EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {"1-4294967295"}, 5).error(),
            "page range selects 4294967295 pages, more than the 100000 that can be printed at once");
  EXPECT_FALSE(fs::exists(log));
}

// The check runs once per process: qpdf installed later is not noticed.
TEST(PdfPreparation, MissingQpdfIsReportedAndRemembered) {
  TempDir empty, tools_dir;
  stand_in_qpdf(tools_dir.path(), "%PDF");
  TempDir dir;
  write_text(dir / "0_a.pdf", "%PDF");
  {
    ScopedTools tools(empty.path().string());
    // This call makes the check, with an empty directory as the path, and the answer "missing" is
    // remembered.
    EXPECT_FALSE(qpdf_available_cached());
    EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {"1"}, 1).error(), kNoQpdf);
    system::set_script_path_override(tools_dir.path().string());
    EXPECT_EQ(preprocess_pdf(dir / "0_a.pdf", {std::nullopt, true}, 1).error(), kNoQpdf);
    EXPECT_FALSE(fs::exists(tools_dir / "qpdf.log"));
  }
  ScopedTools tools(tools_dir.path().string());
  EXPECT_TRUE(qpdf_available_cached());
}

}  // namespace
}  // namespace tolvaske::backend::downloader
