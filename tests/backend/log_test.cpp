// The agent log: what it keeps, how outside text shows, when it emits.
#include "backend/log.h"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "agent_support.h"

namespace tolvaske {
namespace {

using namespace testing_support;

TEST(AgentLog, KeepsTheNewest400) {
  TestApp app;
  for (int i = 1; i <= 401; ++i) backend::log(app.context, "info", fmt::format("[AGENT] entry {}", i));
  const auto entries = backend::recent_logs();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().message, "[AGENT] entry 2");
  EXPECT_EQ(entries.back().message, "[AGENT] entry 401");
  EXPECT_EQ(entries.back().level, "info");
  // Each line was also emitted, in the same form.
  const auto emitted = log_lines(app);
  ASSERT_EQ(emitted.size(), 401u);
  EXPECT_EQ(emitted.back(), entries.back());
}

TEST(AgentLog, OutsideTextCannotForgeLinesOrFloodThePage) {
  TestApp app;
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"[SYNC] failed: a\nb\r\tc", "[SYNC] failed: a\\nb\\r\\tc"},
      {std::string("[ORDERS] x\x01y\x7f\0z", 15), "[ORDERS] x\\x01y\\x7f\\x00z"},
      {"[ORDERS] next\xc2\x85line", "[ORDERS] next\\x85line"},       // C1 control U+0085
      {"[ORDERS] bad \xff byte", "[ORDERS] bad \xef\xbf\xbd byte"},  // invalid UTF-8
      {"[ORDERS] keeps ünïcode — and … as they are", "[ORDERS] keeps ünïcode — and … as they are"},
  };
  for (const Case& c : cases) {
    backend::log(app.context, "error", c.given);
    EXPECT_EQ(backend::recent_logs().back().message, c.kept);
    EXPECT_EQ(log_lines(app).back().message, c.kept);
  }

  // A flood is cut at a code point boundary, marked with an ellipsis.
  std::string huge = "[SYNC] failed: ";
  for (int i = 0; i < 5000; ++i) huge += "é";
  backend::log(app.context, "error", huge);
  const std::string kept = backend::recent_logs().back().message;
  EXPECT_LE(kept.size(), 4096u + 3);
  EXPECT_TRUE(kept.ends_with("é…"));
  EXPECT_TRUE(kept.starts_with("[SYNC] failed: éé"));
}

TEST(AgentLog, AnIdIsShownUpTo200Characters) {
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A17", "A17"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "…"},
      {std::string(5000, 'x'), std::string(200, 'x') + "…"},
      {e200, e200},  // characters, not bytes
      {e200 + "é", e200 + "…"},
      {std::string(199, 'x') + "\xff\xfe", std::string(199, 'x') + "\xff…"},  // a stray byte is one
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(backend::log_id(id), shown) << id.size();
}

TEST(AgentLog, EmitsAfterTheBufferIsUnlocked) {
  // A sink that reads the buffer from another thread: it would wait for ever
  // if the buffer's lock were held while the event is emitted.
  std::atomic<int> blocked{0};
  std::atomic<int> seen{0};
  platform::AppContext app = platform::context_in("/nonexistent", [&](std::string_view, std::string_view payload) {
    auto copy = std::async(std::launch::async, [] { return backend::recent_logs(); });
    if (copy.wait_for(5s) != std::future_status::ready) {
      ++blocked;
      return;
    }
    const auto entries = copy.get();
    if (!entries.empty() && payload.find(entries.back().message) != std::string_view::npos) ++seen;
  });
  backend::log(app, "ok", "[AGENT] probe");
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_EQ(seen.load(), 1);
}

TEST(AgentLog, AFailingSinkIsIgnored) {
  platform::AppContext app =
      platform::context_in("/nonexistent", [](std::string_view, std::string_view) { throw std::runtime_error("x"); });
  backend::log(app, "warn", "[AGENT] still kept");
  EXPECT_EQ(backend::recent_logs().back().message, "[AGENT] still kept");
}

}  // namespace
}  // namespace tolvaske
