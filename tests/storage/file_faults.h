// Faults a store test sets up: a process out of descriptors, a disk that
// fills up, another copy of the program writing the same files.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system.h"

namespace tolvaske::storage::testing_faults {

// No new file but the first `still_allowed` can be opened while it lives,
// as when the process has run out of descriptors.
class ScopedNoMoreFiles {
 public:
  explicit ScopedNoMoreFiles(int still_allowed = 0) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free + still_allowed);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~ScopedNoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Every write past `bytes` into a file fails (EFBIG) while it lives, as on a
// disk that fills up part-way through a write.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// The copies of damaged files moved aside in `dir`.
inline std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) found.push_back(entry.path());
  return found;
}

// Runs two store_writer processes at once, as two copies of the program
// would change the same files: `args` then the prefix "A" or "B" and `count`.
inline void run_two_writers(const std::vector<std::string>& args, int count) {
  const auto run = [&](std::string prefix) {
    std::vector<std::string> all = args;
    all.push_back(std::move(prefix));
    all.push_back(std::to_string(count));
    return system::run_cmd(TOLVASKE_STORE_WRITER, all);
  };
  auto first = std::async(std::launch::async, run, "A");
  auto second = std::async(std::launch::async, run, "B");
  for (auto* writer : {&first, &second}) {
    auto done = writer->get();
    EXPECT_TRUE(done) << done.error();
  }
}

}  // namespace tolvaske::storage::testing_faults
