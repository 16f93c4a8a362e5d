// Calls commands through the dispatcher as the shell does, and waits for
// their answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "models.h"
#include "test_support.h"

namespace tolvaske::testing_support {

using CommandAnswer = std::expected<std::string, std::string>;

// One dispatched call: whether it was taken, and every reply it got.
class Call {
 public:
  Call(const platform::AppContext& app, std::string_view name, const models::Json& args = models::Json::object())
      : state_(std::make_shared<State>()) {
    auto state = state_;
    taken_ = commands::dispatch(app, name, args, [state](CommandAnswer answer) {
      std::lock_guard lock(state->mutex);
      state->answers.push_back(std::move(answer));
      state->threads.push_back(std::this_thread::get_id());
      state->changed.notify_all();
    });
  }

  bool taken() const { return taken_; }

  bool answered() {
    std::lock_guard lock(state_->mutex);
    return !state_->answers.empty();
  }

  // The first answer; a call left unanswered for a minute fails the test.
  CommandAnswer wait() {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !state_->answers.empty(); })) {
      ADD_FAILURE() << "the call was not answered";
      return std::unexpected(std::string("<no answer>"));
    }
    return state_->answers.front();
  }

  size_t reply_count() {
    std::lock_guard lock(state_->mutex);
    return state_->answers.size();
  }

  std::thread::id answered_on() {
    wait();
    std::lock_guard lock(state_->mutex);
    return state_->threads.front();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommandAnswer> answers;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<State> state_;
  bool taken_ = false;
};

// Dispatches and waits for the answer.
inline CommandAnswer call(const platform::AppContext& app, std::string_view name,
                          const models::Json& args = models::Json::object()) {
  Call pending(app, name, args);
  EXPECT_TRUE(pending.taken()) << name;
  CommandAnswer answer = pending.wait();
  EXPECT_EQ(pending.reply_count(), 1u) << name;
  return answer;
}

// The answer's JSON text, or a marker naming the error.
inline std::string text_of(const CommandAnswer& answer) { return answer ? *answer : "<error: " + answer.error() + ">"; }

// The error text, or a marker when the call succeeded.
inline std::string error_text(const CommandAnswer& answer) {
  return answer ? "<succeeded: " + *answer + ">" : answer.error();
}

// The messages of the "agent-log" events a context emitted that begin with
// `tag`: the running agent's own rounds log beside what a test looks at.
inline std::vector<std::string> log_lines(EventLog& log, std::string_view tag) {
  std::vector<std::string> out;
  for (const auto& event : log.snapshot()) {
    if (event.name != "agent-log") continue;
    const auto message = models::Json::parse(event.payload).at("message").get<std::string>();
    if (message.starts_with(tag)) out.push_back(message);
  }
  return out;
}

// An environment variable set for the life of the object, then restored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tolvaske::testing_support
