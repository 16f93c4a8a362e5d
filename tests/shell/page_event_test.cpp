#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_event.h"

namespace tolvaske::shell::page_event {
namespace {

// A payload whose release is counted.
GBytes* counted_text(const std::string& text, int* released) {
  auto* owned = new std::string(text);
  struct Owner {
    std::string* text;
    int* released;
  };
  return g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1,
      [](gpointer p) {
        auto* owner = static_cast<Owner*>(p);
        ++*owner->released;
        delete owner->text;
        delete owner;
      },
      new Owner{owned, released});
}

// Reads the arguments as WebKit does: every entry of the a{sv}, the values
// left with the variant.
std::vector<std::pair<std::string, std::string>> read_as_webkit(GVariant* arguments) {
  std::vector<std::pair<std::string, std::string>> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, arguments);
  const char* key;
  GVariant* value;
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value))
    entries.emplace_back(key, g_variant_get_string(value, nullptr));
  return entries;
}

TEST(PageEvent, ArgumentsHoldTheEventAndItsPayload) {
  const std::string payload = R"({"level":"ok","message":"[SETTINGS] saved — relay: a · central: b"})";
  GBytes* bytes = text_bytes(payload);
  int calls = 0;
  with_arguments("agent-log", bytes, [&](GVariant* arguments) {
    ++calls;
    EXPECT_TRUE(g_variant_is_of_type(arguments, G_VARIANT_TYPE("a{sv}")));
    EXPECT_FALSE(g_variant_is_floating(arguments));
    EXPECT_EQ(read_as_webkit(arguments),
              (std::vector<std::pair<std::string, std::string>>{{"event", "agent-log"}, {"payload", payload}}));
  });
  g_bytes_unref(bytes);
  EXPECT_EQ(calls, 1);
}

// The page gets one event per agent-log line for as long as the program
// runs: nothing of an event may stay behind once it was handed over, whether
// WebKit reads the arguments (it copies them) or drops the call unread (no
// page, or scripts off). Read, the payload is copied out at once; unread, it
// lives exactly as long as the arguments.
TEST(PageEvent, NothingOfAnEventOutlivesItsDelivery) {
  const std::function<void(GVariant*)> webkit_calls[] = {
      [](GVariant*) {},
      [](GVariant* arguments) {
        g_variant_unref(g_variant_ref(arguments));
        read_as_webkit(arguments);
      },
  };
  constexpr int kEvents = 50;
  for (const auto& call : webkit_calls) {
    int released = 0;
    for (int i = 0; i < kEvents; ++i) {
      GBytes* payload = counted_text("line " + std::to_string(i), &released);
      with_arguments("agent-log", payload, call);
      g_bytes_unref(payload);
    }
    EXPECT_EQ(released, kEvents);
  }
}

TEST(PageEvent, TextBytesEndWithTheTextsNul) {
  GBytes* bytes = text_bytes("abc");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(data), "abc");
  g_bytes_unref(bytes);
}

}  // namespace
}  // namespace tolvaske::shell::page_event
