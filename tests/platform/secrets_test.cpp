#include "platform/secrets.h"

#include <sys/resource.h>
#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tolvaske::platform {
namespace {

namespace fs = std::filesystem;

// The first protections race to create the user's key: every thread must end
// up with the one key on disk, or its value could never be read back.
TEST(Secrets, FirstUsesRacingForTheKeyShareOneKey) {
  testing_support::TestApp app;
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto made = protect(app.context, fmt::format("secret-{}", t));
      if (made) sealed[t] = *made;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    auto plain = unprotect(app.context, sealed[t]);
    ASSERT_TRUE(plain) << t << ": " << plain.error();
    EXPECT_EQ(*plain, fmt::format("secret-{}", t));
  }
  for (auto& entry : fs::directory_iterator(app.root / "config"))
    EXPECT_EQ(entry.path().filename(), "secret.key") << "left behind: " << entry.path();
}

// Caps the size of files this process writes while it lives.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a dead process
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(Secrets, KeyThatCannotBeWrittenLeavesNothingBehind) {
  testing_support::TestApp app;
  {
    ScopedFileSizeLimit limit(8);  // the key is longer
    auto made = protect(app.context, "secret");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "File too large");
  }
  EXPECT_TRUE(fs::is_empty(app.root / "config"));
  auto sealed = protect(app.context, "secret");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(unprotect(app.context, *sealed).value(), "secret");
}

}  // namespace
}  // namespace tolvaske::platform
