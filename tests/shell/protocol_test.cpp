/*
 * Pins the text layer of the shell's message protocol: a JSON call is parsed into cmd and args,
 * platform arguments are checked and converted, and replies leave as {"ok":...} or {"err":...}
 * envelopes. The Answer tests gather envelopes in a vector through a callback and look at it after
 * the inner scope closes, because the end of an Answer can itself deliver one. Error texts are
 * compared whole, so rewording one in the protocol code means changing it here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/protocol.h"

namespace tolvaske::shell::protocol {
namespace {

using models::Json;

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto call = parse_call(R"({"cmd":"set_paused","args":{"paused":true}})");
  // gtest evaluates the streamed message on failure alone, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->cmd, "set_paused");
  EXPECT_EQ(call->args, Json({{"paused", true}}));

  // Left-out args read as an empty object, while the next test has an explicit null refused.
  call = parse_call(R"({"cmd":"get_logs"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, Json::object());

  call = parse_call(R"({"cmd":" Login ","args":{},"extra":1})");  // names are matched later, exactly
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, " Login ");
}

// Comparing the whole error shows that nothing of the input, such as the password in some cases,
// is echoed back.
TEST(BridgeMessage, RefusesMalformedMessagesWithoutQuotingThem) {
  struct Case {
    std::string text, error;
  };
  // The brackets balance, so the text is well-formed JSON and depth is the one reason to refuse
  // it. The 200 levels lie past the limit but do not pin where it is.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The fourth text lacks its last brace: broken JSON gives the same error as valid JSON that is
  // not an object.
  const Case cases[] = {
      {"", "invalid message: not a JSON object"},
      {"null", "invalid message: not a JSON object"},
      {"[\"login\"]", "invalid message: not a JSON object"},
      {R"({"cmd":"login","args":{"password":"hunter2"})", "invalid message: not a JSON object"},
      {"{}", "invalid message: cmd must be a text"},
      {R"({"cmd":7,"args":{}})", "invalid message: cmd must be a text"},
      {R"({"cmd":"login","args":"hunter2"})", "invalid message: args must be an object"},
      {R"({"cmd":"login","args":null})", "invalid message: args must be an object"},
      {R"({"cmd":"login","args":["hunter2"]})", "invalid message: args must be an object"},
      {R"({"cmd":"login","args":{"x":)" + deep + "}}", "invalid message: nested too deeply"},
  };
  for (const Case& c : cases) {
    auto call = parse_call(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.error) << c.text;
  }
}

// ok() takes text that is JSON already and inserts it as it stands, so "null" becomes a bare null.
// err() takes plain text and must quote and escape it.
TEST(BridgeMessage, AnswerEnvelopes) {
  EXPECT_EQ(ok("null"), R"({"ok":null})");
  EXPECT_EQ(ok(R"({"running":true})"), R"({"ok":{"running":true}})");
  EXPECT_EQ(err(""), R"({"err":""})");
  const std::string awkward = "line \"one\"\nback\\slash </script> ₹";
  // Parsing the envelope back checks that the text survives without fixing which escapes the
  // writer chooses.
  EXPECT_EQ(Json::parse(err(awkward))["err"], awkward);
  // Invalid UTF-8 in an error text still makes valid JSON.
  EXPECT_TRUE(Json::accept(err("bad \xff byte")));
}

// Copies share one answered state: once copy has answered, the original's error and a second call
// through copy are both dropped.
TEST(BridgeAnswer, TheFirstAnswerIsTheOnlyOne) {
  std::vector<std::string> delivered;
  {
    // The callback holds delivered by reference, so the vector is declared outside the block and
    // outlives both copies.
    Answer answer([&](std::string envelope) { delivered.push_back(std::move(envelope)); });
    Answer copy = answer;
    copy(std::string("true"));
    answer(std::unexpected(std::string("late")));
    copy(std::string("false"));
  }
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"ok":true})"});
}

// Two copies go away unanswered, yet one error envelope arrives: the fallback belongs to the
// shared state, not to each copy.
TEST(BridgeAnswer, ACallLeftUnansweredIsAnsweredWhenItGoesAway) {
  std::vector<std::string> delivered;
  {
    Answer answer([&](std::string envelope) { delivered.push_back(std::move(envelope)); });
    Answer kept = answer;
  }
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"err":"the call ended without an answer"})"});
}

TEST(BridgeAnswer, RacingAnswersFromManyThreadsDeliverOnce) {
  std::mutex mutex;
  std::vector<std::string> delivered;
  {
    Answer answer([&](std::string envelope) {
      std::lock_guard lock(mutex);
      delivered.push_back(std::move(envelope));
    });
    // Declared after answer, the jthreads are destroyed first, and their destructors join. The
    // eight calls are therefore finished before the block ends and delivered is read without the
    // lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([answer, i] { answer(std::to_string(i)); });
  }
  ASSERT_EQ(delivered.size(), 1u);
  // Which thread wins is left open, so just the start of the envelope is checked.
  EXPECT_TRUE(delivered[0].starts_with(R"({"ok":)"));
}

// A missing name, an unlisted one, a number and a wrong letter case share one message. The command
// passed first becomes the prefix of the error.
TEST(PlatformArguments, EventNames) {
  EXPECT_EQ(event_arg("plugin:event|listen", {{"event", "agent-log"}}).value(), "agent-log");
  EXPECT_EQ(event_arg("plugin:event|listen", {{"event", "setup-progress"}}).value(), "setup-progress");
  for (const Json& args :
       {Json::object(), Json{{"event", "window-focus"}}, Json{{"event", 1}}, Json{{"event", "Agent-Log"}}})
    EXPECT_EQ(event_arg("plugin:event|listen", args).error(),
              R"(plugin:event|listen: argument event must be "agent-log" or "setup-progress")")
        << args;
  EXPECT_EQ(text_arg("plugin:opener|open_url", {{"url", nullptr}}, "url").error(),
            "plugin:opener|open_url: argument url must be a text");
}

TEST(PlatformArguments, DialogOptions) {
  // Without options the dialog gets an empty title, single choice and no filters, and this is not
  // an error.
  auto none = dialog_options(Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->title, "");
  EXPECT_FALSE(none->multiple);
  EXPECT_TRUE(none->filters.empty());

  auto given = dialog_options(Json::parse(R"({"options":{"title":"Choose a file","multiple":false,
      "directory":false,"filters":[{"name":"Documents","extensions":["pdf","png"]}]}})"));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->title, "Choose a file");
  ASSERT_EQ(given->filters.size(), 1u);
  EXPECT_EQ(given->filters[0].name, "Documents");
  EXPECT_EQ(given->filters[0].extensions, (std::vector<std::string>{"pdf", "png"}));

  struct Case {
    const char* args;
    const char* error;
  };
  // A filter without extensions, or with a number among them, fails like a filters value that is
  // no list: one bad filter refuses the whole call instead of being skipped.
  const Case cases[] = {
      {R"({"options":[]})", "plugin:dialog|open: argument options must be an object"},
      {R"({"options":{"title":3}})", "plugin:dialog|open: argument title must be a text"},
      {R"({"options":{"multiple":"yes"}})", "plugin:dialog|open: argument multiple must be true or false"},
      {R"({"options":{"directory":1}})", "plugin:dialog|open: argument directory must be true or false"},
      {R"({"options":{"filters":{}}})", "plugin:dialog|open: argument filters must be a list of {name, extensions}"},
      {R"({"options":{"filters":[{"name":"x"}]}})",
       "plugin:dialog|open: argument filters must be a list of {name, extensions}"},
      {R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})",
       "plugin:dialog|open: argument filters must be a list of {name, extensions}"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_options(Json::parse(c.args)).error(), c.error) << c.args;
}

// No chosen path answers null even when multiple is set, not an empty list. Otherwise multiple
// decides the shape: one JSON text or an array of them.
TEST(PlatformArguments, DialogAnswer) {
  DialogOptions one;
  DialogOptions many;
  many.multiple = true;
  EXPECT_EQ(dialog_answer(one, {}), "null");
  EXPECT_EQ(dialog_answer(many, {}), "null");
  EXPECT_EQ(dialog_answer(one, {"/home/a/\"quoted\".pdf"}), R"("/home/a/\"quoted\".pdf")");
  EXPECT_EQ(dialog_answer(many, {"/a.pdf", "/b.pdf"}), R"(["/a.pdf","/b.pdf"])");
}

}  // namespace
}  // namespace tolvaske::shell::protocol
