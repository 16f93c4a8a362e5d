/*
 * Covers the ledger that keeps one JSON array of texts per date, named after the date inside its
 * directory. An append reads the day's file, adds the text if it is new and replaces the file,
 * under a lock that holds between threads and processes. Damaged content is moved aside before the
 * write, but a file that merely cannot be opened is left in place and the append fails.
 */
#include "storage/dated_array.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/file_faults.h"
#include "test_support.h"

namespace tolvaske::storage {
namespace {

namespace fs = std::filesystem;
using testing_faults::corrupt_copies;
using testing_faults::run_two_writers;
using testing_faults::ScopedNoMoreFiles;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

TEST(DatedArray, AppendKeepsDistinctTextsInOrder) {
  TempDir dir;
  const fs::path ledger = dir / "x/claimed_orders";
  ASSERT_TRUE(append_to_dated_array(ledger, "2024-03-07", "a"));
  EXPECT_EQ(read_text(ledger / "2024-03-07.json"), R"(["a"])");
  auto before = fs::last_write_time(ledger / "2024-03-07.json");
  ASSERT_TRUE(append_to_dated_array(ledger, "2024-03-07", "a"));
  // An unchanged modification time shows that a duplicate append does not rewrite the file.
  EXPECT_EQ(fs::last_write_time(ledger / "2024-03-07.json"), before);
  ASSERT_TRUE(append_to_dated_array(ledger, "2024-03-07", "b"));
  ASSERT_TRUE(append_to_dated_array(ledger, "2024-03-07", "a"));
  EXPECT_EQ(read_dated_array(ledger, "2024-03-07"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(ledger / "2024-03-07.tmp"));
}

TEST(DatedArray, ContentThatIsNotAnArrayOfTexts) {
  // One number among the texts makes the whole array unusable: the "a" beside it is not rescued,
  // and the append starts again from an empty list.
  for (std::string content : {"{}", "3", "[\"a\",1]", "[\"a\""}) {
    TempDir dir;
    write_text(dir / "d.json", content);
    EXPECT_TRUE(read_dated_array(dir.path(), "d").empty()) << content;
    ASSERT_TRUE(append_to_dated_array(dir.path(), "d", "z"));
    EXPECT_EQ(read_text(dir / "d.json"), R"(["z"])");
    ASSERT_EQ(corrupt_copies(dir.path()).size(), 1u) << content;
  }
  TempDir dir;
  write_text(dir / "d.json", "[ \"a\" ,\n \"b\" ]\n");
  EXPECT_EQ(read_dated_array(dir.path(), "d"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(append_to_dated_array(dir.path(), "d", "c"));
  // Spacing in a hand-edited file is accepted and goes away with the next append.
  EXPECT_EQ(read_text(dir / "d.json"), R"(["a","b","c"])");
}

TEST(DatedArray, FileThatCannotBeReadNowIsLeftAlone) {
  TempDir dir;
  ASSERT_TRUE(append_to_dated_array(dir.path(), "d", "a"));
  {
    // One descriptor lets the lock file open, so the failure falls on reading the ledger. With
    // none, taking the lock would fail first.
    ScopedNoMoreFiles no_more_files(1);  // the lock file
    auto result = append_to_dated_array(dir.path(), "d", "b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read '" + (dir / "d.json").string() + "': Too many open files");
  }
  // The limit ended with the block, so the file can be opened again and its content compared.
  EXPECT_EQ(read_dated_array(dir.path(), "d"), std::vector<std::string>{"a"});
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(DatedArray, ConcurrentAppendsAllSurvive) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The texts differ by thread and round, so none is dropped as a duplicate: 8 threads times
      // 25 appends make 200, and a lost update would show as a smaller count.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(append_to_dated_array(dir.path(), "day", fmt::format("{}-{}", t, i)));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_dated_array(dir.path(), "day").size(), 200u);
}

TEST(DatedArray, TwoProcessesAppendingLoseNothing) {
  TempDir dir;
  run_two_writers({"ledger", dir.path().string(), "2024-03-07"}, 200);
  // Two writers with 200 appends each must leave 400 entries, which needs their texts to differ by
  // prefix.
  EXPECT_EQ(read_dated_array(dir.path(), "2024-03-07").size(), 400u);
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(DatedArray, DirectoryThatCannotBeMade) {
  TempDir dir;
  // A regular file as a parent makes creating the ledger directory fail, and the append reports
  // that before any data is written.
  write_text(dir / "file", "x");
  auto result = append_to_dated_array(dir / "file/ledger", "d", "a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not create ledger dir: Not a directory");
}

}  // namespace
}  // namespace tolvaske::storage
