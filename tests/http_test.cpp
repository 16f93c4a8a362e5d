// The transport's request settings against a real HTTP server on loopback:
// a streamed body, its failure, and redirects left unfollowed.
#include "http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "http_test_server.h"

namespace tolvaske {
namespace {

using testing_support::RecordingServer;
using testing_support::ScriptedReply;

// A body handed out in pieces of at most `piece` bytes, failing with
// `failure` once `fail_after` bytes are out (never when it is empty).
struct PiecedSource {
  std::string text;
  size_t piece = 1000;
  std::string failure;
  size_t fail_after = 0;
  // Counts the bytes handed out so far; it is both the read position and the measure for
  // fail_after.
  size_t sent = 0;

  // Gives the next piece, limited by room, piece and what is left, and 0 once text is used up. The
  // failure is tested before copying, so it falls between pieces: with fail_after 51200 and full
  // pieces of 1000, 52 pieces go out (52000 bytes) and the next call fails.
  std::expected<size_t, std::string> operator()(char* buffer, size_t room) {
    if (!failure.empty() && sent >= fail_after) return std::unexpected(failure);
    const size_t n = std::min({room, piece, text.size() - sent});
    std::memcpy(buffer, text.data() + sent, n);
    sent += n;
    return n;
  }
};

// Repeats the 23 letters a to w. As 1000 is no multiple of 23, a lost or repeated piece shifts the
// letters after it and shows in the comparison.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(HttpTransport, AStreamedBodyArrivesWholeWithItsContentType) {
  RecordingServer server;
  server.reply("POST", "/take", ScriptedReply{200, "taken", "text/plain"});
  auto client = http::make_client(std::chrono::seconds(30));
  ASSERT_TRUE(client.has_value()) << client.error();
  // 307207 bytes, no multiple of 1000, so with full pieces the last one is a short one of 207.
  const std::string text = pattern(300 * 1024 + 7);
  PiecedSource source{text, 1000, "", 0};
  http::Request request;
  request.method = "POST";
  request.url = server.url("/take");
  request.content_type = "application/ipp";
  // Refers to source instead of copying it, so the count stays in one object, which must outlive
  // the fetch.
  request.upload = http::Upload{text.size(), [&source](char* b, size_t room) { return source(b, room); }};
  auto answer = http::fetch(*client, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->body, "taken");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/ipp");
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(text.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300 KB of text.
  EXPECT_TRUE(requests[0].body == text) << "body of " << requests[0].body.size() << " bytes differs";
}

TEST(HttpTransport, AStreamedBodyThatFailsEndsTheRequestWithItsText) {
  RecordingServer server;
  server.reply("POST", "/take", ScriptedReply{200, "taken", "text/plain"});
  auto client = http::make_client(std::chrono::seconds(30));
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string text = pattern(200 * 1024);
  PiecedSource source{text, 1000, "cannot read the document: Input/output error", 50 * 1024};
  http::Request request;
  request.method = "POST";
  request.url = server.url("/take");
  request.upload = http::Upload{text.size(), [&source](char* b, size_t room) { return source(b, room); }};
  auto answer = http::fetch(*client, request);
  ASSERT_FALSE(answer.has_value());
  // The source's own text comes back unchanged, with the stage showing that sending broke off,
  // though the server had a 200 ready.
  EXPECT_EQ(answer.error().stage, http::Stage::send);
  EXPECT_EQ(answer.error().text, "cannot read the document: Input/output error");
}

TEST(HttpTransport, RedirectsAreFollowedUnlessTheRequestSaysNot) {
  RecordingServer server;
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/new");
  });
  server.reply("GET", "/new", ScriptedReply{200, "moved here", "text/plain"});
  auto client = http::make_client(std::chrono::seconds(30));
  ASSERT_TRUE(client.has_value()) << client.error();
  http::Request request;
  request.url = server.url("/old");

  auto followed = http::fetch(*client, request);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");

  // The same request is sent again, and now the 302 itself is the answer: a status and not an
  // error.
  request.follow_redirects = false;
  auto stopped = http::fetch(*client, request);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text;
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(server.requests().size(), 3u);  // /old, /new, /old
}

}  // namespace
}  // namespace tolvaske
