/*
 * Checks how JSON from the server becomes an order. The lookup rule is tested on its own first and
 * then through the order reader: the first key present settles a field, even with a value that
 * cannot be used. Apart from the order id, an unusable value does not fail the order but falls
 * back to a default, which for the creation time is the current clock. Tests of that fallback
 * therefore take the time beforehand and compare against it.
 */
#include "server/answer_readers.h"

#include <gtest/gtest.h>

#include "clock.h"

namespace tolvaske {
namespace {

using models::Json;
using models::OrderFile;

// Present means that the key exists, not that its value is usable: a null name gives nothing and
// file_name is not tried. An array is no object, even one that contains the text "name".
TEST(ServerStrField, FirstPresentKeyDecides) {
  const Json value = {{"name", nullptr}, {"file_name", "a.pdf"}, {"other", "o"}};
  EXPECT_EQ(server::str_field(value, {"name", "file_name"}), std::nullopt);
  EXPECT_EQ(server::str_field(value, {"file_name", "name"}), "a.pdf");
  EXPECT_EQ(server::str_field(value, {"missing", "other"}), "o");
  EXPECT_EQ(server::str_field(value, {"missing"}), std::nullopt);
  EXPECT_EQ(server::str_field(Json::array({"name"}), {"name"}), std::nullopt);
}

// ---------------------------------------------------------------- relay order reader

TEST(ParseCentralOrder, MinimalOrderGetsTheReaderDefaults) {
  // Taken before the call, since an order without a creation time gets the current one; created_at
  // can then be checked only as not earlier than this.
  const int64_t before = models::now_millis();
  auto order = server::parse_central_order(Json({{"order_id", "A1"}}));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->order_id, "A1");
  EXPECT_EQ(order->location_id, "");
  EXPECT_EQ(order->pay_status, "unpaid");
  EXPECT_TRUE(order->configuration.is_null());
  EXPECT_TRUE(order->files.empty());
  EXPECT_EQ(order->status, "queued");
  EXPECT_GE(order->created_at, before);
  EXPECT_GE(order->updated_at, order->created_at);
  EXPECT_FALSE(order->claimed_at || order->fail_reason || order->reported_status || order->needs_report);
}

// The id has no fallback. The number 12 is not turned into text, and the key id is not accepted in
// place of order_id.
TEST(ParseCentralOrder, UnusableOrderIdsGiveNothing) {
  for (const Json& id : {Json(12), Json(nullptr), Json("")})
    EXPECT_FALSE(server::parse_central_order(Json({{"order_id", id}}))) << id.dump();
  EXPECT_FALSE(server::parse_central_order(Json::array()));
  EXPECT_FALSE(server::parse_central_order(Json({{"id", "A"}})));
}

TEST(ParseCentralOrder, TopLevelFields) {
  const Json relay = {
      {"order_id", "A2"}, {"location_id", 5}, {"pay_status", ""}, {"configuration", Json::array({1, "x"})}};
  auto order = server::parse_central_order(relay);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->location_id, "");
  EXPECT_EQ(order->pay_status, "");  // an empty status stays empty
  EXPECT_EQ(order->configuration, Json::array({1, "x"}));
  auto paid = server::parse_central_order(Json({{"order_id", "A3"}, {"location_id", "L"}, {"pay_status", "paid"}}));
  EXPECT_EQ(paid->location_id, "L");
  EXPECT_EQ(paid->pay_status, "paid");
  auto loose = server::parse_central_order(
      Json({{"order_id", "A4"}, {"pay_status", nullptr}, {"configuration", "x"}, {"files", Json::object()}}));
  EXPECT_EQ(loose->pay_status, "unpaid");
  EXPECT_EQ(loose->configuration, Json("x"));
  EXPECT_TRUE(loose->files.empty());
}

// An element that is no object still takes a slot, so file_index stays equal to the position in
// the list. In the fifth element the pageCount of 3.0 is not an integer, so the result is 0 and
// the page_count of 5 is not consulted; 4294967296 is one too large for 32 bits and gives 0 too.
// Without a usable name or key, the name is built from the index, as in file_2.
TEST(ParseCentralOrder, FilesFollowTheAlternativeKeys) {
  const Json files = Json::parse(R"([
    {"file_name": "a.pdf", "_id": "F1", "page_count": 3},
    {"name": null, "file_name": "b.pdf", "key": "K2", "file_id": null, "_id": "X", "type": "image/png"},
    {"name": null, "file_name": "c.pdf"},
    "not an object",
    {"pageCount": 3.0, "page_count": 5, "file_type": "text/plain", "tmp_file_id": "T"},
    {"pageCount": -2, "type": 4, "file_type": "text/plain"},
    {"pageCount": 4294967296, "key": "K7", "name": "n"},
    {"pageCount": 7}
  ])");
  auto order = server::parse_central_order(Json({{"order_id", "A"}, {"files", files}}));
  ASSERT_TRUE(order);
  ASSERT_EQ(order->files.size(), 8u);
  const auto& f = order->files;
  EXPECT_EQ(f[0].name, "a.pdf");
  EXPECT_EQ(f[0].file_id, "F1");
  EXPECT_EQ(f[0].page_count, 3u);
  EXPECT_EQ(f[0].type, "application/pdf");
  EXPECT_EQ(f[1].name, "K2");  // "name" present but null: falls to "key"
  EXPECT_EQ(f[1].file_id, std::nullopt);
  EXPECT_EQ(f[1].key, "K2");
  EXPECT_EQ(f[1].type, "image/png");
  EXPECT_EQ(f[2].name, "file_2");
  EXPECT_EQ(f[3], (OrderFile{3, std::nullopt, std::nullopt, std::nullopt, "file_3", "application/pdf", 0, false}));
  EXPECT_EQ(f[4].page_count, 0u);
  EXPECT_EQ(f[4].type, "text/plain");
  EXPECT_EQ(f[4].tmp_file_id, "T");
  EXPECT_EQ(f[5].page_count, 0u);
  EXPECT_EQ(f[5].type, "application/pdf");  // "type" present decides
  EXPECT_EQ(f[6].page_count, 0u);
  EXPECT_EQ(f[6].name, "n");
  EXPECT_EQ(f[7].page_count, 7u);
  for (uint64_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].file_index, i);
    EXPECT_FALSE(f[i].done);
  }
}

TEST(ParseCentralOrder, EachFileFieldByItsFirstPresentKey) {
  struct Case {
    const char* element;
    OrderFile expected;  // file_index 0
  };
  // An empty name is still text and stays empty, while a null file_name falls to the key K. The
  // text "3" is no page count and gives 0; 4294967295 is the largest unsigned 32-bit number and is
  // kept.
  const std::vector<Case> cases = {
      {R"({"file_id":"A","_id":"B","key":"K","name":"n.pdf","file_name":"f.pdf"})",
       {0, std::nullopt, "A", "K", "n.pdf", "application/pdf", 0, false}},
      {R"({"_id":7,"key":5,"name":3,"tmp_file_id":1})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "application/pdf", 0, false}},
      {R"({"file_name":null,"key":"K"})", {0, std::nullopt, std::nullopt, "K", "K", "application/pdf", 0, false}},
      {R"({"name":"","key":"K"})", {0, std::nullopt, std::nullopt, "K", "", "application/pdf", 0, false}},
      {R"({"type":"image/jpeg","file_type":"text/plain","page_count":"3"})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "image/jpeg", 0, false}},
      {R"({"file_type":null,"pageCount":null,"page_count":4})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "application/pdf", 0, false}},
      {R"({"tmp_file_id":"T","page_count":4294967295})",
       {0, "T", std::nullopt, std::nullopt, "file_0", "application/pdf", 4294967295u, false}},
  };
  for (const auto& c : cases) {
    const Json files = Json::array({Json::parse(c.element)});
    auto order = server::parse_central_order(Json({{"order_id", "A"}, {"files", files}}));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->files.size(), 1u);
    EXPECT_EQ(order->files[0], c.expected) << c.element;
  }
}

TEST(ParseCentralOrder, CreatedAtFromTextOrEpochCounts) {
  const int64_t moment = 1709288430000;  // 2024-03-01T10:20:30Z
  const auto created = [](const Json& value) {
    return server::parse_central_order(Json({{"order_id", "A"}, {"createdAt", value}}))->created_at;
  };
  // Date and time up to the seconds are read as UTC; the fraction and the +05:00 leave the result
  // unchanged. Integers up to 10000000000 are seconds and are multiplied by 1000, so -5 gives
  // -5000; from 10000000001 on they are taken as milliseconds already.
  EXPECT_EQ(created("2024-03-01T10:20:30Z"), moment);
  EXPECT_EQ(created("2024-03-01 10:20:30.999+05:00"), moment);
  EXPECT_EQ(created("2024-03-01T10-20-30"), moment);
  EXPECT_EQ(created(1709288430), moment);
  EXPECT_EQ(created(Json(uint64_t{1709288430000})), moment);
  EXPECT_EQ(created(10000000000LL), 10000000000000LL);
  EXPECT_EQ(created(10000000001LL), 10000000001LL);
  EXPECT_EQ(created(-5), -5000);
  EXPECT_EQ(created("1969-12-31T23:59:59Z"), -1000);
  EXPECT_EQ(created("2000-02-29T00:00:00"), 951782400000);

  const int64_t before = models::now_millis();
  // Each of these falls back to the current time: among them a text that is too short or has a
  // wrong digit, a day that does not exist such as 29 February 2023, a floating point number, and
  // 2^63, one past the largest signed 64-bit number.
  for (const Json& now_value :
       {Json("2024-03-01"), Json("2024-03-01T10:20:3"), Json("2024/03/01T10:20:30"), Json("2024-03-01T10:20:3x"),
        Json(1.5e9), Json(nullptr), Json(true), Json("2024-13-01T00:00:00"), Json("2023-02-29T00:00:00"),
        Json(uint64_t{1} << 63), Json::object()}) {
    const int64_t value = created(now_value);
    EXPECT_GE(value, before) << now_value.dump();
    EXPECT_LE(value, models::now_millis()) << now_value.dump();
  }
  auto order = server::parse_central_order(Json({{"order_id", "A"}, {"created_at", 5}}));
  EXPECT_GE(order->created_at, before);  // only "createdAt" is read
}

}  // namespace
}  // namespace tolvaske
