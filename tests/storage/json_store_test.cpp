#include "storage/json_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/dirs.h"
#include "platform/files.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/dated_array.h"
#include "storage/file_faults.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske::storage {
namespace {

namespace fs = std::filesystem;
using models::OrderRecord;
using models::PrinterProfile;
using testing_faults::corrupt_copies;
using testing_faults::run_two_writers;
using testing_faults::ScopedFileSizeLimit;
using testing_faults::ScopedNoMoreFiles;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

OrderRecord order(std::string id) {
  OrderRecord o;
  o.order_id = std::move(id);
  o.status = "queued";
  return o;
}

std::vector<std::string> keys_of(const JsonStore& store) {
  std::vector<std::string> keys;
  for (auto& [key, record] : store.entries<OrderRecord>()) keys.push_back(key);
  return keys;
}

// While it lives, no file change watch can be had, as on a file system that
// another machine shares: the store falls back on the age of a version.
class ScopedNoChangeWatches {
 public:
  explicit ScopedNoChangeWatches(bool none = true) { platform::set_change_watches_for_tests(!none); }
  ~ScopedNoChangeWatches() { platform::set_change_watches_for_tests(true); }
};

// What another process finds in an order store: "<key> <status>" per order.
std::vector<std::string> read_by_another_process(const fs::path& store) {
  auto out = system::run_cmd(TOLVASKE_STORE_WRITER, {"read", store.string()});
  EXPECT_TRUE(out) << out.error();
  std::vector<std::string> lines;
  std::istringstream in(out.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JsonStore, MissingFileThenFirstSetCreatesIt) {
  TempDir dir;
  JsonStore store(dir / "a/b/orders.json");
  EXPECT_FALSE(store.get<OrderRecord>("order:1"));
  EXPECT_TRUE(store.entries<OrderRecord>().empty());
  ASSERT_TRUE(store.set("order:1", order("1")));
  EXPECT_EQ(store.get<OrderRecord>("order:1").value(), order("1"));
  std::string text = read_text(store.path());
  EXPECT_TRUE(text.starts_with(R"({"order:1":{"accepted_at":null,"claimed_at":null,"configuration":null,)")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(fs::exists(dir / "a/b/orders.tmp"));
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
}

TEST(JsonStore, UnreadableFilesReadEmptyAndAreKeptAsideBeforeAWrite) {
  for (std::string content : {"[]", "null", "\"s\"", "{\"a\":", "{\"k\": \"\xff\"}", "\xEF\xBB\xBF{}", "{} {}"}) {
    TempDir dir;
    JsonStore store(dir / "orders.json");
    write_text(store.path(), content);
    EXPECT_TRUE(store.entries<OrderRecord>().empty()) << content;
    EXPECT_TRUE(JsonStore::load_raw(store.path()).empty()) << content;
    ASSERT_TRUE(store.set("order:1", order("1"))) << content;
    EXPECT_EQ(keys_of(store), std::vector<std::string>{"order:1"});
    auto aside = corrupt_copies(dir.path());
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(read_text(aside[0]), content);
  }
}

TEST(JsonStore, IndentedFileIsReadAndRewrittenCompactInByteOrder) {
  TempDir dir;
  JsonStore store(dir / "machines.json");
  write_text(store.path(), "{\n  \"b\": {\"name\": \"b\"},\n  \"b\": {\"name\": \"later\"},\n  \"a\": {}\n}\n");
  EXPECT_EQ(store.get<PrinterProfile>("b")->name, "later");
  PrinterProfile p;
  p.name = "B";
  ASSERT_TRUE(store.set("B", p));
  std::string text = read_text(store.path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  std::vector<std::string> keys;
  for (auto& [key, profile] : store.entries<PrinterProfile>()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(JsonStore, KeysAreExactAndInByteOrder) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  for (const char* key : {"ab", "a", "Z", "b", "\xc3\xa9"}) ASSERT_TRUE(store.set(key, order(key)));
  EXPECT_EQ(keys_of(store), (std::vector<std::string>{"Z", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_FALSE(store.get<OrderRecord>("A"));
}

TEST(JsonStore, UndecodableValueIsSkippedButKept) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  write_text(store.path(), R"({"order:bad":"just text","order:worse":{"files":null}})");
  EXPECT_FALSE(store.get<OrderRecord>("order:bad"));
  ASSERT_TRUE(store.set("order:1", order("1")));
  EXPECT_EQ(keys_of(store), std::vector<std::string>{"order:1"});
  auto raw = JsonStore::load_raw(store.path());
  EXPECT_EQ(raw["order:bad"], "just text");
  EXPECT_EQ(raw["order:worse"], models::Json::parse(R"({"files":null})"));
}

// A value nested too deep to copy, decode or write out safely (in a damaged
// or hand-edited file) is kept as it stands: undecodable, written back byte
// for byte, while the other keys read and set as usual.
TEST(JsonStore, ValueNestedTooDeeplyIsKeptAsItsText) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + " 1 " + std::string(depth, ']'); };
  const std::string deep = R"({ "configuration" : )" + nested(100'000) + " }";
  OrderRecord edge = order("edge");  // as deep as an order may be
  edge.configuration = models::Json::parse(nested(511));
  const auto text_of = [](const OrderRecord& o) { return models::dump_compact(models::to_value(o)); };
  TempDir dir;
  JsonStore store(dir / "orders.json");
  write_text(store.path(), "{\n  \"order:deep\": " + deep + ",\n  \"order:1\": " + text_of(order("1")) +
                               ",\n  \"order:edge\": " + text_of(edge) + "\n}\n");
  EXPECT_FALSE(store.get<OrderRecord>("order:deep"));
  EXPECT_EQ(store.get<OrderRecord>("order:edge"), edge);
  EXPECT_EQ(keys_of(store), (std::vector<std::string>{"order:1", "order:edge"}));
  ASSERT_TRUE(store.set("order:2", order("2")));
  EXPECT_EQ(read_text(store.path()), "{\"order:1\":" + text_of(order("1")) + ",\"order:2\":" + text_of(order("2")) +
                                         ",\"order:deep\":" + deep + ",\"order:edge\":" + text_of(edge) + "}");
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());

  auto replaced = store.update<OrderRecord>("order:deep", [](std::optional<OrderRecord> stored) {
    EXPECT_FALSE(stored);
    return std::optional(order("deep"));
  });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(store.get<OrderRecord>("order:deep"), order("deep"));
  EXPECT_EQ(read_text(store.path()), "{\"order:1\":" + text_of(order("1")) + ",\"order:2\":" + text_of(order("2")) +
                                         ",\"order:deep\":" + text_of(order("deep")) +
                                         ",\"order:edge\":" + text_of(edge) + "}");

  // Nothing but an object of values is a store, however deep.
  write_text(store.path(), nested(100'000));
  EXPECT_TRUE(store.entries<OrderRecord>().empty());
  ASSERT_TRUE(store.set("order:1", order("1")));
  EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
}

TEST(JsonStore, FailedReplacementKeepsOldContent) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(store.set("order:1", order("1")));
  fs::create_directory(dir / "orders.tmp");  // the temporary file cannot be written
  auto result = store.set("order:2", order("2"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_EQ(keys_of(store), std::vector<std::string>{"order:1"});
}

// A file that cannot be opened for the moment is not damaged: setting aside a
// good store would empty it.
TEST(JsonStore, FileThatCannotBeReadNowIsLeftAlone) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(store.set("order:1", order("1")));
  write_text(store.path(), read_text(store.path()));  // changed behind the store's back: it must be read
  {
    ScopedNoMoreFiles no_more_files(1);  // the lock file
    auto result = store.set("order:2", order("2"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read '" + store.path().string() + "': Too many open files");
  }
  EXPECT_EQ(keys_of(store), std::vector<std::string>{"order:1"});
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

// A named pipe in place of the file is unreadable at once, not waited on
// for a writer that never comes, and is left where it is.
TEST(JsonStore, NamedPipeInPlaceOfTheFile) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0);
  EXPECT_FALSE(store.get<OrderRecord>("order:1"));
  EXPECT_TRUE(store.entries<OrderRecord>().empty());
  EXPECT_EQ(store.set("order:1", order("1")).error(),
            "Could not read '" + store.path().string() + "': not a regular file");
  EXPECT_TRUE(fs::is_fifo(store.path()));

  ASSERT_EQ(::mkfifo((dir / "2024-03-07.json").c_str(), 0600), 0);
  EXPECT_TRUE(read_dated_array(dir.path(), "2024-03-07").empty());
  EXPECT_EQ(append_to_dated_array(dir.path(), "2024-03-07", "a").error(),
            "Could not read '" + (dir / "2024-03-07.json").string() + "': not a regular file");
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(JsonStore, FlushReportsADirectoryThatCannotBeMade) {
  TempDir dir;
  write_text(dir / "file", "x");
  auto result = JsonStore::flush(dir / "file/sub/orders.json", models::Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not create '" + (dir / "file/sub").string() + "': Not a directory");
}

// Without the per-path lock, concurrent read-modify-writes lose entries.
TEST(JsonStore, ConcurrentSetsOfDifferentKeysAllSurvive) {
  TempDir dir;
  const fs::path path = dir / "orders.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      JsonStore store(path);  // every task opens its own handle
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(store.set(fmt::format("order:{}-{}", t, i), order("x")));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(JsonStore(path).entries<OrderRecord>().size(), 200u);
}

// Without a lock shared between processes, the two truncate and rename each
// other's half-written temporary file: keys are lost and good files are
// taken for damaged.
TEST(JsonStore, TwoProcessesSettingKeysLoseNothing) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  run_two_writers({"store", store.path().string()}, 200);
  EXPECT_EQ(store.entries<OrderRecord>().size(), 400u);
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir / "orders.tmp"));
}

TEST(JsonStore, LockFileThatCannotBeOpened) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  fs::create_directory(dir / "orders.json.lock");
  auto result = store.set("order:1", order("1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not lock '" + (dir / "orders.json.lock").string() + "': Is a directory");
  EXPECT_FALSE(fs::exists(store.path()));
}

TEST(JsonStore, UpdateIsALockedReadModifyWrite) {
  TempDir dir;
  const fs::path path = dir / "machines.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      JsonStore store(path);
      for (int i = 0; i < 25; ++i) {
        auto stored = store.update<PrinterProfile>("P", [](std::optional<PrinterProfile> p) {
          PrinterProfile next = p.value_or(PrinterProfile{});
          ++next.successful_jobs;
          return std::optional(next);
        });
        ASSERT_TRUE(stored);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(JsonStore(path).get<PrinterProfile>("P")->successful_jobs, 200u);

  JsonStore store(path);
  auto untouched = store.update<PrinterProfile>("Q", [](std::optional<PrinterProfile> p) {
    EXPECT_FALSE(p);
    return std::optional<PrinterProfile>{};
  });
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  EXPECT_FALSE(store.get<PrinterProfile>("Q"));
}

// Rewrites the file in place with text of the same length and puts its
// modification time back: only the change time shows that it changed.
void rewrite_in_place_keeping_size_and_mtime(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text = read_text(path);
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), to);
  {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out << text;
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Reads share a process-wide cache of the decoded file; whoever changes the
// file, and however, the next read sees the change.
TEST(JsonStore, ReadsNeverServeAnOlderVersion) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(store.set("order:1", order("1")));
  auto status = [&] { return store.get<OrderRecord>("order:1").value().status; };

  // Changed within the tick of the clock in which it was read: a young file
  // is never trusted to the cache.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(status(), "queued");
    rewrite_in_place_keeping_size_and_mtime(store.path(), "queued", "failed");
    EXPECT_EQ(status(), "failed");
    rewrite_in_place_keeping_size_and_mtime(store.path(), "failed", "queued");
  }

  // A settled file is kept; any change still shows in its identity.
  std::this_thread::sleep_for(std::chrono::milliseconds(3'200));
  EXPECT_EQ(status(), "queued");
  EXPECT_EQ(store.entries<OrderRecord>().size(), 1u);
  rewrite_in_place_keeping_size_and_mtime(store.path(), "queued", "failed");
  EXPECT_EQ(status(), "failed");

  const fs::path other = dir / "other.json";
  write_text(other, read_text(store.path()));
  rewrite_in_place_keeping_size_and_mtime(other, "failed", "queued");
  fs::rename(other, store.path());
  EXPECT_EQ(status(), "queued");

  OrderRecord printing = order("1");
  printing.status = "printing";
  ASSERT_TRUE(store.set("order:1", printing));
  EXPECT_EQ(status(), "printing");
  fs::remove(store.path());
  EXPECT_FALSE(store.get<OrderRecord>("order:1"));
}

// The version a store wrote is known without reading it back; a change
// made right after by anyone else (within the same tick of the file
// system's clock, the size kept) still shows at the next read, whether the
// kernel's change notices can be had or not.
TEST(JsonStore, AChangeRightAfterItsOwnWriteIsNeverMissed) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  const std::string path = store.path().string();
  const auto in_place_by_another_process = [&] {
    auto poked = system::run_cmd(TOLVASKE_STORE_WRITER, {"poke", path, "queued", "failed"});
    ASSERT_TRUE(poked) << poked.error();
  };
  const auto renamed_in = [&] {
    std::string text = read_text(store.path());
    text.replace(text.find("queued"), 6, "failed");
    write_text(dir / "copy.json", text);
    fs::rename(dir / "copy.json", store.path());
  };
  const auto set_by_another_process = [&] {
    auto set = system::run_cmd(TOLVASKE_STORE_WRITER, {"status", path, "order:1", "failed"});
    ASSERT_TRUE(set) << set.error();
  };
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"in place, modification time put back",
       [&] { rewrite_in_place_keeping_size_and_mtime(store.path(), "queued", "failed"); }},
      {"in place by another process, modification time put back", in_place_by_another_process},
      {"a copy renamed in", renamed_in},
      {"another process's store", set_by_another_process},
  };
  auto status = [&] { return store.get<OrderRecord>("order:1").value().status; };
  for (bool watches : {true, false}) {
    ScopedNoChangeWatches no_watches(!watches);
    for (const auto& [way, change] : ways) {
      SCOPED_TRACE(fmt::format("{}, watches {}", way, watches));
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(store.set("order:1", order("1")));
        EXPECT_EQ(status(), "queued");
        EXPECT_EQ(status(), "queued");
        change();
        EXPECT_EQ(status(), "failed");
        EXPECT_EQ(store.entries<OrderRecord>().at(0).second.status, "failed");
      }
    }
  }
}

// A window of the entries in creation order, whether the store knows them
// from its own writes or from a file it read: a changed creation time moves
// an order, ties stay in key order, undecodable values are not counted.
TEST(JsonStore, AWindowFollowsCreationTimesAsTheyChange) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  auto created = [](std::string id, int64_t at) {
    OrderRecord o = order(std::move(id));
    o.created_at = at;
    return o;
  };
  auto ids = [&](size_t offset, std::optional<size_t> limit) {
    auto window = store.window<OrderRecord>(offset, limit);
    std::vector<std::string> out{std::to_string(window.total)};
    for (auto& [key, record] : window.entries) out.push_back(record.order_id);
    return out;
  };
  for (const auto& [id, at] : std::vector<std::pair<std::string, int64_t>>{{"c", 30}, {"b", 10}, {"a", 20}, {"d", 20}})
    ASSERT_TRUE(store.set("order:" + id, created(id, at)));
  EXPECT_EQ(ids(0, {}), (std::vector<std::string>{"4", "b", "a", "d", "c"}));
  EXPECT_EQ(ids(1, 2), (std::vector<std::string>{"4", "a", "d"}));
  EXPECT_EQ(ids(3, 5), (std::vector<std::string>{"4", "c"}));
  EXPECT_EQ(ids(9, 1), (std::vector<std::string>{"4"}));

  ASSERT_TRUE(store.set("order:b", created("b", 40)));
  EXPECT_EQ(ids(0, {}), (std::vector<std::string>{"4", "a", "d", "c", "b"}));

  // The same store as another process left it, with a value that does not decode.
  std::string text = read_text(store.path());
  text.replace(text.find("\"created_at\":30"), 16, "\"created_at\":5,");
  text.replace(text.rfind('}'), 1, ",\"order:e\":{\"order_id\":7}}");
  write_text(dir / "copy.json", text);
  fs::rename(dir / "copy.json", store.path());
  EXPECT_EQ(ids(0, {}), (std::vector<std::string>{"4", "c", "a", "d", "b"}));
  EXPECT_EQ(ids(0, 1), (std::vector<std::string>{"4", "c"}));
}

// Runs `on_read` on the reading thread each time a store file is read from
// disk, while it lives.
class OnStoreRead {
 public:
  explicit OnStoreRead(std::function<void()> on_read) {
    action() = std::move(on_read);
    set_store_read_hook_for_tests(&run);
  }
  ~OnStoreRead() {
    set_store_read_hook_for_tests(nullptr);
    action() = nullptr;
  }

 private:
  static std::function<void()>& action() {
    static std::function<void()> on_read;
    return on_read;
  }
  static void run() { action()(); }
};

// The tasks that find a store unknown to the cache at the same moment (at
// start: the page's first call, the worker, the sync loop) read and parse
// it once between them, a change's read under the file's lock included:
// each parse of a large store holds a copy of it in memory.
TEST(JsonStore, TasksMissingTheCacheTogetherReadTheFileOnce) {
  TempDir dir;
  const fs::path path = dir / "orders.json";
  models::Json map = models::Json::object();
  for (int i = 0; i < 100; ++i) map[fmt::format("order:{}", i)] = models::to_value(order(std::to_string(i)));
  ASSERT_TRUE(JsonStore::flush(path, map));  // as another process would: not known to this one's cache
  std::atomic<int> reads = 0;
  // Long enough for every task to come to the file while it is being read.
  OnStoreRead counted([&] {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });

  std::latch start(4);
  std::vector<size_t> seen(3);
  std::vector<std::thread> tasks;
  for (size_t t = 0; t < seen.size(); ++t)
    tasks.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = JsonStore(path).entries<OrderRecord>().size();
    });
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    auto unchanged = JsonStore(path).update<OrderRecord>("order:7", [](std::optional<OrderRecord> stored) {
      EXPECT_EQ(stored, order("7"));
      return std::optional<OrderRecord>{};
    });
    EXPECT_TRUE(unchanged);
  });
  for (auto& task : tasks) task.join();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(seen, std::vector<size_t>(3, 100));
}

// A task that waited for another's read of the file takes that version only
// when it is still the file's content: a change made meanwhile is seen.
TEST(JsonStore, AReadWaitedForIsNotTakenOnceTheFileHasChanged) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(JsonStore::flush(store.path(), {{"order:1", models::to_value(order("1"))}}));
  OrderRecord failed = order("1");
  failed.status = "failed";
  std::thread later;
  std::string later_saw;
  std::atomic<int> reads = 0;
  OnStoreRead change_then_read([&] {
    if (reads++ > 0) return;
    write_text(dir / "copy.json", models::dump_compact(models::Json{{"order:1", models::to_value(failed)}}));
    fs::rename(dir / "copy.json", store.path());
    later = std::thread([&] { later_saw = JsonStore(store.path()).get<OrderRecord>("order:1").value().status; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the later task waits for this read
  });
  EXPECT_EQ(store.get<OrderRecord>("order:1").value().status, "queued");  // opened before the change
  later.join();
  EXPECT_EQ(later_saw, "failed");
  EXPECT_EQ(reads, 2);
}

// Another process reads what this one wrote, at once.
TEST(JsonStore, ItsOwnWriteIsSeenAtOnceByAnotherProcess) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(store.set("order:1", order("1")));
  EXPECT_EQ(read_by_another_process(store.path()), std::vector<std::string>{"order:1 queued"});
  OrderRecord printing = order("1");
  printing.status = "printing";
  ASSERT_TRUE(store.set("order:1", printing));
  ASSERT_TRUE(store.set("order:2", order("2")));
  EXPECT_EQ(read_by_another_process(store.path()), (std::vector<std::string>{"order:1 printing", "order:2 queued"}));
}

// A write that fails (here part-way, as on a full disk) changes nothing this
// process knows of the file: what did not reach the file is not read, nor
// carried into the next write.
TEST(JsonStore, AFailedWriteLeavesWhatTheStoreKnowsAsTheFileHoldsIt) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  ASSERT_TRUE(store.set("order:1", order("1")));
  ASSERT_EQ(store.get<OrderRecord>("order:1").value().status, "queued");
  OrderRecord big = order("2");
  big.location_id = std::string(8192, 'x');
  {
    ScopedFileSizeLimit full(2048);
    EXPECT_FALSE(store.set("order:2", big));
    auto failed = store.update<OrderRecord>("order:1", [&](std::optional<OrderRecord> stored) {
      stored->status = "failed";
      stored->location_id = big.location_id;
      return stored;
    });
    EXPECT_FALSE(failed);
  }
  EXPECT_FALSE(store.get<OrderRecord>("order:2"));
  EXPECT_EQ(store.get<OrderRecord>("order:1").value().status, "queued");
  EXPECT_EQ(keys_of(store), std::vector<std::string>{"order:1"});

  ASSERT_TRUE(store.set("order:3", order("3")));
  EXPECT_EQ(keys_of(store), (std::vector<std::string>{"order:1", "order:3"}));
  EXPECT_EQ(read_by_another_process(store.path()), (std::vector<std::string>{"order:1 queued", "order:3 queued"}));
  EXPECT_FALSE(fs::exists(dir / "orders.tmp"));
}

// What the store writes is the written form whatever form the file was read
// in: each value compact with its object keys in byte order, numbers and
// texts as the JSON writer writes them, and a repeated key once.
TEST(JsonStore, ValuesReadInAnotherFormAreWrittenInTheWrittenForm) {
  TempDir dir;
  JsonStore store(dir / "orders.json");
  const std::string hand_made =
      "{\"order:b\":{\"status\":\"queued\",\"order_id\":\"b\",\"created_at\":1.5e3},"
      "\"order:a\":{\"order_id\":\"\\u0061\",\"status\":\"queued\"},"
      "\"order:\\u0063\":{\"order_id\":\"c\"},\"other\":[1,\n2,\"\\/\"],\"order:a\":{\"order_id\":\"a2\"}}";
  write_text(store.path(), hand_made);
  EXPECT_EQ(store.get<OrderRecord>("order:a").value().order_id, "a2");
  EXPECT_EQ(store.get<OrderRecord>("order:c").value().order_id, "c");
  ASSERT_TRUE(store.set("order:d", order("d")));
  models::Json expected = models::Json::parse(hand_made);
  expected["order:d"] = models::to_value(order("d"));
  EXPECT_EQ(read_text(store.path()), models::dump_compact(expected));
}

// A write that fails part-way (past a file size limit, as on a full disk) or
// at its rename leaves the old file as it was and nothing beside it: a
// part-written temporary file would hold on to the disk's last free space.
TEST(FailedWrites, LeaveNoTemporaryFileBehind) {
  testing_support::TestApp app;
  const fs::path dir = app.root.path();
  JsonStore store(dir / "orders.json");
  const std::string big(8192, 'x');
  OrderRecord big_order = order("2");
  big_order.location_id = big;
  models::AuthState session;
  session.is_logged_in = true;
  session.user_id = big;
  struct Case {
    const char* what;
    fs::path file;
    fs::path tmp;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"JsonStore::set", store.path(), dir / "orders.tmp", [&] { return bool(store.set("order:2", big_order)); }},
      {"JsonStore::update", store.path(), dir / "orders.tmp",
       [&] {
         return bool(store.update<OrderRecord>("order:1",
                                               [&](std::optional<OrderRecord>) { return std::optional(big_order); }));
       }},
      {"JsonStore::flush", store.path(), dir / "orders.tmp",
       [&] {
         return bool(JsonStore::flush(store.path(), models::Json{{"order:2", big}}));
       }},
      {"append_to_dated_array", dir / "ledger/2024-03-07.json", dir / "ledger/2024-03-07.tmp",
       [&] { return bool(append_to_dated_array(dir / "ledger", "2024-03-07", big)); }},
      {"platform::replace_file", dir / "plain", dir / "plain.tmp",
       [&] { return bool(platform::replace_file(dir / "plain", dir / "plain.tmp", big)); }},
      {"session file", dir / "data/auth_state.json", dir / "data/auth_state.tmp",
       [&] { return bool(storage::auth::write_auth_state(app.context, session)); }},
  };
  ASSERT_TRUE(store.set("order:1", order("1")));
  ASSERT_TRUE(append_to_dated_array(dir / "ledger", "2024-03-07", "a"));
  write_text(dir / "plain", "old");
  models::AuthState old_session;
  old_session.user_id = "old";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, old_session));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::exists(c.file));
    const std::string before = read_text(c.file);
    {
      ScopedFileSizeLimit full(4096);
      EXPECT_FALSE(c.write());
    }
    EXPECT_FALSE(fs::exists(c.tmp));
    EXPECT_EQ(read_text(c.file), before);
  }

  // The rename fails: a directory that is not empty stands at the path.
  fs::create_directories(dir / "taken/inside");
  EXPECT_FALSE(platform::replace_file(dir / "taken", dir / "taken.tmp", "new"));
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));
}

}  // namespace
}  // namespace tolvaske::storage
