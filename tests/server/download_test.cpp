/*
 * Checks the two-step download of an order file into the spool directory against local servers
 * with scripted answers. download_order_file first asks the central server for a token, takes
 * download_url from the answer, and then fetches that address from the file server without the
 * bearer token. A test scripts the replies and sets limits in options before the call, then looks
 * at the returned path or error text and at what is left in the spool directory. gtest builds a
 * new fixture for each test, so changed options and replies do not carry over.
 */
#include "server/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_test_server.h"
#include "server/service_link.h"
#include "test_support.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
using models::OrderFile;
using server_testing::Download;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ScriptedReply;
using testing_support::SilentListener;

// ---------------------------------------------------------------- file download

TEST(SafeFileName, OnePathComponentOfSafeCharacters) {
  // The expected result is the index, an underscore and the cleaned name.
  const auto safe = [](uint64_t index, std::string name) {
    OrderFile file;
    file.file_index = index;
    file.name = std::move(name);
    return server::safe_file_name(file);
  };
  EXPECT_EQ(safe(0, "Quarterly Report (final).pdf"), "0_Quarterly_Report__final_.pdf");
  // Dots are kept, while both kinds of slash become underscores, so no path separator is left. The
  // index prefix also means that a name made of dots alone cannot come out as the current or
  // parent directory.
  EXPECT_EQ(safe(1, "../../etc/passwd"), "1_.._.._etc_passwd");
  EXPECT_EQ(safe(1, "..\\x"), "1_.._x");
  // Replacement goes by decoded character, not by byte: the letters take eight bytes in UTF-8 but
  // give four underscores, after the one that follows the index.
  EXPECT_EQ(safe(2, "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.pdf"), "2_____.pdf");  // four Cyrillic letters
  EXPECT_EQ(safe(3, ""), "3_");
  // The explicit length of 4 keeps the bytes behind the embedded NUL. Both the NUL and 0xFF, which
  // is not valid UTF-8, turn into an underscore.
  EXPECT_EQ(safe(4, std::string("a\0b\xFF", 4)), "4_a_b_");
  const std::string long_name = safe(5, std::string(400, 'x') + ".pdf");
  // The cut is made ahead of the extension: "5_" takes 2 characters and ".pdf" takes 4, which
  // leaves 249 of the 400 x. 255 bytes is the usual limit for one file name on Linux.
  EXPECT_EQ(long_name.size(), 255u);
  EXPECT_THAT(long_name, StartsWith("5_xxx"));
  EXPECT_THAT(long_name, ::testing::EndsWith("x.pdf"));
}

TEST_F(Download, TokenThenPlainGetSavedUnderTheSafeName) {
  token_points_to(files.url("/blob/1?sig=abc"));
  files.reply("GET", "/blob/1", {200, "%PDF-1.4 bytes", "application/pdf"});
  // Both ids hold blanks and reserved characters, so the query check further down shows whether
  // they were encoded.
  auto saved = server::download_order_file(app.context, order("ORD 1/&", "LOC 9"), file("F 1&2", "K", "My file.pdf", 3),
                                           spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, spool / "3_My_file.pdf");
  EXPECT_EQ(testing_support::read_text(*saved), "%PDF-1.4 bytes");
  EXPECT_EQ(spool_entries(), std::vector<std::string>{"3_My_file.pdf"});
  // The mask drops the set-id and sticky bits and leaves the nine rwx bits. They must be 0600, so
  // that group and others cannot read the document.
  EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto token_request = central.requests().at(0);
  EXPECT_EQ(token_request.method, "GET");
  EXPECT_EQ(token_request.path, "/file/download_token");
  // A blank becomes a plus sign, & becomes %26 and / becomes %2F. Without that, the & inside "F
  // 1&2" would end the file_id value early and start another parameter.
  EXPECT_EQ(token_request.query(), "file_id=F+1%262&order_id=ORD+1%2F%26&location_id=LOC+9");
  EXPECT_EQ(token_request.header("Authorization"), "Bearer tok-123");
  const auto file_request = files.requests().at(0);
  EXPECT_EQ(file_request.target, "/blob/1?sig=abc");
  // The token is meant for the central server. The file address comes out of an answer and may
  // name another host, so the header must not go along.
  EXPECT_FALSE(file_request.has_header("Authorization"));
}

TEST_F(Download, FileIdChoice) {
  token_points_to(files.url("/blob"));
  files.reply("GET", "/blob", {200, "x", "application/pdf"});
  // Presence decides, not content: a missing file_id falls back to the key and sends K7, while an
  // id that is present but empty is sent as an empty parameter.
  ASSERT_TRUE(server::download_order_file(app.context, order(), file(std::nullopt, "K7"), spool, options));
  ASSERT_TRUE(server::download_order_file(app.context, order(), file("", "K7"), spool, options));
  EXPECT_EQ(central.requests().at(0).params.find("file_id")->second, "K7");
  EXPECT_EQ(central.requests().at(1).params.find("file_id")->second, "");

  // With neither id nor key the call fails before a request goes out, which is why the count below
  // stays at 2. The message names the file by its index.
  auto none =
      server::download_order_file(app.context, order(), file(std::nullopt, std::nullopt, "a", 2), spool, options);
  EXPECT_EQ(none.error(), "file 2 has no file_id");
  EXPECT_EQ(central.requests().size(), 2u);
}

// A JSON array of `count` zeros.
std::string zeros(size_t count) {
  // The first zero is written ahead of the loop so that a comma can precede each later one:
  // zeros(3) gives [0,0,0]. Pass a count of at least 1.
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",0";
  return text + "]";
}

TEST_F(Download, TokenAnswerErrors) {
  // Here the body is parsed before the status is judged, so an HTML page with status 500 is an
  // invalid response, while a JSON body yields its message or, failing that, the status text. An
  // array that merely contains the text "download_url" has no such key. The 600 open brackets are
  // also unclosed, yet the depth limit of 512 is what gets reported.
  const std::vector<std::pair<ScriptedReply, std::string>> cases = {
      {{500, "<html>down</html>", "text/html"}, "Invalid download_token response: "},
      {{200, "", ""}, "Invalid download_token response: "},
      {{500, R"({"message":"no such file"})"}, "no such file"},
      {{404, "{}"}, "Server error (404 Not Found)"},
      {{200, R"({"download_url":null})"}, "download_token missing download_url"},
      {{200, R"(["download_url"])"}, "download_token missing download_url"},
      {{200, R"({"download_url":"http://h/f?sig=SECRET)"}, "Invalid download_token response: "},
      {{200, R"({"download_url":"/f?sig=SECRET)"}, "Invalid download_token response: "},
      {{200, R"({"token":"SECRET)"}, "Invalid download_token response: "},
      {{200, std::string(600, '[')}, "Invalid download_token response: answer nested deeper than 512 levels"},
      {{200, zeros(2'000'001)}, "Invalid download_token response: answer holds more than 2000000 values"},
  };
  for (const auto& [reply, expected] : cases) {
    central.reply("GET", "/file/download_token", reply);
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << reply.body;
    // Parser messages can quote the input near the fault, and the unterminated bodies end in
    // SECRET. That text must not reach the error.
    EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
    // An expected text that ends in a colon and a blank is a prefix, because the parser's own
    // words follow it. The other texts must match in full.
    if (expected.ends_with(": "))
      EXPECT_THAT(saved.error(), StartsWith(expected)) << reply.body;
    else
      EXPECT_EQ(saved.error(), expected);
  }
  // A failed token step ends the call: the file server is not contacted and the spool directory is
  // not created.
  EXPECT_TRUE(files.requests().empty());
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, TokenRequestNotAnswered) {
  save_settings(relay.base_url(), "http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  EXPECT_THAT(server::download_order_file(app.context, order(), file("F"), spool, options).error(),
              StartsWith("download_token request failed: "));
  SilentListener silent;
  save_settings(relay.base_url(), silent.base_url());
  // download_timeout bounds the token request as well as the file transfer.
  options.download_timeout = std::chrono::milliseconds(300);
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  EXPECT_THAT(saved.error(), StartsWith("download_token request failed: "));
  EXPECT_THAT(saved.error(), HasSubstr("timed out"));
}

TEST_F(Download, RefusedFileLeavesNoSpoolDirectory) {
  // The full address goes to the server, but the error has to show it without the query, since a
  // signature there would grant access to whoever reads the log.
  token_points_to(files.url("/blob?sig=SECRET"));
  files.reply("GET", "/blob", {403, "<html>forbidden</html>", "text/html"});
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to download file: HTTP status 403 Forbidden for url (" + files.url("/blob") + ")");
  // The status is judged before the spool directory is made, so a refusal does not leave an empty
  // directory behind.
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, RefusedFileWhoseBodyStallsIsStillARefusal) {
  files.on("GET", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    // Promises 1000 bytes, then sleeps for 1500 ms without writing, which outlasts the client's
    // 500 ms bound. Returning false afterwards lets the handler end.
    response.set_content_provider(1000, "text/html", [](size_t, size_t, httplib::DataSink&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  files.on("GET", "/huge", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content(std::string(8000, 'h'), "text/html");
  });
  options.download_timeout = std::chrono::milliseconds(500);
  // The 8000-byte error page exceeds this limit. Neither the size error nor the timeout of the
  // stalled page may replace the refusal, so the status has to decide first.
  options.max_download_bytes = 4096;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/stall", "404 Not Found"},
      {"/huge", "403 Forbidden"},
  };
  for (const auto& [path, status] : cases) {
    token_points_to(files.url(path + "?sig=SECRET"));
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error(), "Failed to download file: HTTP status " + status + " for url (" + files.url(path) + ")");
  }
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, OnlyHttpAndHttpsEvenAfterRedirects) {
  // The file really exists, so a client that did open a file address would succeed and the test
  // would notice.
  testing_support::write_text(app.root / "secret.txt", "local secret");
  files.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    // The first address is ordinary http and the forbidden scheme appears in the redirect, so
    // checking the first address alone would not be enough.
    response.set_header("Location", "file://" + (app.root / "secret.txt").string());
  });
  for (const std::string& url :
       std::vector<std::string>{"file://" + (app.root / "secret.txt").string(), files.url("/hop"),
                                std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/x")}) {
    token_points_to(url);
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << url;
    EXPECT_THAT(saved.error(), StartsWith("Failed to download file: ")) << url;
    EXPECT_TRUE(spool_entries().empty()) << url;
  }
}

TEST_F(Download, FollowsHttpRedirects) {
  files.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", files.url("/blob"));
  });
  // The saved content must come from the end of the redirect, not from the 302 answer itself.
  files.reply("GET", "/blob", {200, "after hop", "application/pdf"});
  token_points_to(files.url("/hop"));
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing_support::read_text(*saved), "after hop");
}

TEST_F(Download, CutOrOversizedDownloadsLeaveNoFile) {
  files.on("GET", "/cut", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(100000, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 30000) return false;
      const std::string chunk(10000, 'c');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  files.reply("GET", "/big", {200, std::string(5000, 'b'), "application/pdf"});
  files.on("GET", "/endless", [](const httplib::Request&, httplib::Response& response) {
    // This body has no end, so the limit must be applied while bytes arrive: four chunks make
    // 4000, and the fifth passes 4096. The client has to hang up by itself.
    response.set_chunked_content_provider("application/pdf", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(1000, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  options.max_download_bytes = 4096;

  token_points_to(files.url("/cut"));
  auto cut = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), StartsWith("Failed to read downloaded file: "));
  EXPECT_TRUE(spool_entries().empty());

  // The limit is raised so that the 5000-byte file is saved once, then lowered to 4096 so that the
  // same file is refused. The saved copy is what the two refusals must leave untouched.
  options.max_download_bytes = 100000;
  token_points_to(files.url("/big"));
  ASSERT_TRUE(server::download_order_file(app.context, order(), file("F"), spool, options));
  options.max_download_bytes = 4096;
  auto big = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read downloaded file: answer larger than 4096 bytes");
  token_points_to(files.url("/endless"));  // chunked: no length declared up front
  big = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read downloaded file: answer larger than 4096 bytes");
  // The earlier good copy stays; no part file is left beside it.
  EXPECT_EQ(spool_entries(), std::vector<std::string>{"0_doc.pdf"});
  EXPECT_EQ(testing_support::read_text(spool / "0_doc.pdf"), std::string(5000, 'b'));
}

TEST_F(Download, StalledFileHitsTheBound) {
  files.on("GET", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The head and seven bytes arrive before the pause, so this counts as a failure to read. The
      // silent server below sends no head, and its error starts with "Failed to download file"
      // instead.
      if (offset == 0) return sink.write("partial", 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  token_points_to(files.url("/stall?sig=SECRET"));
  options.download_timeout = std::chrono::milliseconds(500);
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Failed to read downloaded file: "));
  EXPECT_THAT(saved.error(), HasSubstr("timed out"));
  EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
  EXPECT_TRUE(spool_entries().empty());

  SilentListener silent;
  token_points_to(silent.base_url() + "/f?sig=SECRET");
  saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  EXPECT_THAT(saved.error(), StartsWith("Failed to download file: "));
  EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
}

TEST_F(Download, EmptyFileAndReplacedCopy) {
  token_points_to(files.url("/blob"));
  // An empty body with status 200 is a valid file of zero bytes, not an error.
  files.reply("GET", "/blob", {200, "", "application/pdf"});
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(*saved), 0u);
  // A 201 is accepted like a 200. The name is unchanged, so the new content replaces the old copy
  // and the directory still holds one entry.
  files.reply("GET", "/blob", {201, "second", "application/pdf"});
  saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing_support::read_text(*saved), "second");
  EXPECT_EQ(spool_entries().size(), 1u);
}

TEST_F(Download, UnusableSpoolDirectory) {
  token_points_to(files.url("/blob"));
  files.reply("GET", "/blob", {200, "data", "application/pdf"});
  testing_support::write_text(app.root / "plainfile", "x");
  // A directory cannot be created beneath a regular file. The token and file replies are both in
  // order, so the error can come from the spool step alone.
  auto saved = server::download_order_file(app.context, order(), file("F"), app.root / "plainfile" / "sub", options);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Could not create spool dir: "));
}

}  // namespace
}  // namespace tolvaske
