#include "storage/shared_read.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaske::storage {
namespace {

using namespace std::chrono_literals;

// Counts shared by the threads of a test, with a wait for a count to reach
// a mark; a wait that runs out is recorded, so a thread that waits where it
// should not fails the test instead of hanging it.
class Counts {
 public:
  int add(int& count) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
    return ++count;
  }
  void wait_until(const int& count, int mark) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return count >= mark; })) timed_out = true;
  }
  int finds = 0;
  int reads = 0;
  bool timed_out = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Three threads need the same file at once: the first to read it leads, and
// its read lasts until the other two have looked and found nothing. Then
// the two either take what it kept, or (it kept nothing, or failed) each
// read the file themselves at the same time, neither waiting for the other.
TEST(SharedReads, ThreadsThatMissTogetherWaitForOneRead) {
  enum class Outcome { keeps, keeps_nothing, throws };
  struct Case {
    const char* name;
    Outcome outcome;
    int reads;
  };
  const Case cases[] = {
      {"the read keeps its version", Outcome::keeps, 1},
      {"the read keeps nothing", Outcome::keeps_nothing, 3},
      {"the read throws", Outcome::throws, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedReads shared;
    Counts counts;
    std::atomic<bool> kept{false};
    const auto find = [&] {
      const bool found = kept;  // before it counts: the read may go on at once
      counts.add(counts.finds);
      return found;
    };
    const auto read = [&] {
      if (counts.add(counts.reads) > 1) return counts.wait_until(counts.reads, 3);
      counts.wait_until(counts.finds, 3);
      if (c.outcome == Outcome::throws) throw std::runtime_error("unreadable");
      if (c.outcome == Outcome::keeps) kept = true;
    };
    int thrown = 0;
    std::mutex thrown_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        try {
          shared.find_or_read("orders.json", find, read);
        } catch (const std::runtime_error&) {
          std::lock_guard lock(thrown_mutex);
          ++thrown;
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counts.reads, c.reads);
    EXPECT_EQ(counts.finds, 5);  // each looked once, the two that waited once more
    EXPECT_EQ(thrown, c.outcome == Outcome::throws ? 1 : 0);
    EXPECT_FALSE(counts.timed_out);
  }
}

// Only a read of the same file is waited for, and only while it lasts.
TEST(SharedReads, NoWaitForAnotherFileOrAReadThatHasEnded) {
  SharedReads shared;
  Counts counts;
  const auto never_found = [] { return false; };
  std::thread first([&] {
    shared.find_or_read("orders.json", never_found, [&] {
      counts.add(counts.reads);
      counts.wait_until(counts.reads, 2);  // until machines.json has been read meanwhile
    });
  });
  counts.wait_until(counts.reads, 1);
  shared.find_or_read("machines.json", never_found, [&] { counts.add(counts.reads); });
  first.join();
  shared.find_or_read("orders.json", never_found, [&] { counts.add(counts.reads); });
  EXPECT_EQ(counts.reads, 3);
  EXPECT_FALSE(counts.timed_out);
}

}  // namespace
}  // namespace tolvaske::storage
