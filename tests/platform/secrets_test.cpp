#include "platform/secrets.h"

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

}  // namespace
}  // namespace tolvaske::platform
