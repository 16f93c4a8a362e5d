#include "platform/dirs.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tolvaske::platform {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a directory for the life of the object.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(PrivateTempDir, CreatedPrivateAndReused) {
  testing_support::TempDir base;
  ScopedTmpDir scoped(base.path());
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base / ("tolvaske-" + std::to_string(getuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0777);
  EXPECT_EQ(private_temp_dir(), dir);
  ::lstat(dir->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// /tmp is shared: a name planted by someone else must not be used.
TEST(PrivateTempDir, RefusesASymlinkOrAFile) {
  testing_support::TempDir base;
  ScopedTmpDir scoped(base.path());
  const fs::path name = base / ("tolvaske-" + std::to_string(getuid()));
  fs::create_directory(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", name);
  EXPECT_FALSE(private_temp_dir());
  fs::remove(name);
  testing_support::write_text(name, "x");
  EXPECT_FALSE(private_temp_dir());
}

TEST(CreateDirs, NewDirectoriesArePrivate) {
  testing_support::TempDir base;
  ASSERT_TRUE(create_dirs(base / "a/b/c"));
  struct stat st {};
  ::stat((base / "a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_dirs(base / "a/b/c"));
}

// Callers put the error behind their own words: it is the system's text alone.
TEST(CreateDirs, ErrorIsTheSystemText) {
  testing_support::TempDir base;
  testing_support::write_text(base / "file", "x");
  EXPECT_EQ(create_dirs(base / "file").error(), "Not a directory");
  EXPECT_EQ(create_dirs(base / "file/sub/deeper").error(), "Not a directory");
}

}  // namespace
}  // namespace tolvaske::platform
