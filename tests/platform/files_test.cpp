#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "system.h"
#include "test_support.h"

namespace tolvaske::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

UniqueFd open_to_read(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Rewrites the start of the file in place, as long as it was.
void overwrite_start(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
}

// The stores trust a version they know while the kernel reports no change
// to its file: every write to that file counts, whoever makes it and
// whatever its times then say; reading it, or moving it, does not.
TEST(ChangeWatch, ReportsEveryWriteToTheFileAndNothingElse) {
  TempDir dir;
  write_text(dir / "f", "one");
  const UniqueFd fd = open_to_read(dir / "f");
  ASSERT_GE(fd.get(), 0);
  const ChangeWatch watch = ChangeWatch::start(fd.get());
  if (!watch.active()) GTEST_SKIP() << "no change notices for the file system of " << dir.path();
  EXPECT_FALSE(watch.changed());
  EXPECT_EQ(read_text(dir / "f"), "one");
  fs::rename(dir / "f", dir / "g");
  EXPECT_FALSE(watch.changed());

  const auto poked = system::run_cmd(TOLVASKE_STORE_WRITER, {"poke", (dir / "g").string(), "one", "two"});
  ASSERT_TRUE(poked) << poked.error();
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());  // and stays so

  // A watch begun later counts from then; the kernel keeps one watch for
  // both, and letting one go leaves the other working.
  ChangeWatch later = ChangeWatch::start(fd.get());
  ChangeWatch third = ChangeWatch::start(fd.get());
  EXPECT_FALSE(later.changed());
  { const ChangeWatch gone = std::move(third); }
  EXPECT_FALSE(later.changed());
  overwrite_start(dir / "g", "six");
  EXPECT_TRUE(later.changed());

  ChangeWatch after_truncation = ChangeWatch::start(fd.get());
  fs::resize_file(dir / "g", 0);
  EXPECT_TRUE(after_truncation.changed());
}

TEST(ChangeWatch, InactiveWhereNoticesCannotBeHad) {
  TempDir dir;
  write_text(dir / "f", "one");
  const UniqueFd fd = open_to_read(dir / "f");
  set_change_watches_for_tests(false);
  const ChangeWatch watch = ChangeWatch::start(fd.get());
  set_change_watches_for_tests(true);
  EXPECT_FALSE(watch.active());
  EXPECT_TRUE(watch.changed());
  const ChangeWatch none;
  EXPECT_TRUE(none.changed());
}

}  // namespace
}  // namespace tolvaske::platform
