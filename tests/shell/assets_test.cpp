/*
 * Tests how an in-memory table of Brotli-compressed files is searched, decoded and labelled, and
 * how the app configuration is built on it. TestTable compresses short texts into owned streams
 * and exposes entries that view them; site() fills one with good and damaged files. The tests pass
 * that table to serve, check and config::build, so the TestTable must outlive what they do with
 * it. A path that cannot be answered falls back to the start page, and without a usable start page
 * the request fails.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <vector>

#include "shell/assets.h"
#include "shell/config.h"

namespace tolvaske::shell::assets {
namespace {

// The buffer is sized for the worst case first. `size` goes in as the capacity and comes back as
// the length written, and the vector is then cut to it. EXPECT is used because ASSERT cannot
// return from a function that has a result.
std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table built like the generated one, with a few damaged entries.
struct TestTable {
  // Owns the compressed bytes that the entries point to. A copied TestTable would have entries
  // still viewing the original's buffers, so pass it by reference or move it.
  std::vector<std::vector<unsigned char>> streams;
  std::vector<Entry> entries;

  void add(std::string_view path, std::string_view text) { add_raw(path, compress(text), text.size()); }
  // The stream is stored before the entry is made, so the entry views the stored bytes and not the
  // parameter. `size` is the recorded length of the decoded text, not of the stream, and a wrong
  // value here is how a damaged entry is made.
  void add_raw(std::string_view path, std::vector<unsigned char> stream, size_t size) {
    streams.push_back(std::move(stream));
    entries.push_back({path, streams.back(), size});
  }
  // The spans stay valid as `streams` grows: moving a vector keeps its buffer.
  Table table() const { return entries; }
};

// Each name serves one kind of lookup: /about exists only with .html added, /docs only as a
// folder's index.html, and two entries have streams that cannot yield their recorded size.
TestTable site() {
  TestTable t;
  t.add("/index.html", "<start page>");
  t.add("/assets/index-abc.js", "export {};");
  t.add("/icon.svg", "<svg/>");
  t.add("/about.html", "about");
  t.add("/docs/index.html", "docs");
  t.add_raw("/broken.html", {1, 2, 3, 4}, 5);
  t.add_raw("/short.html", compress("four"), 5);  // decodes to fewer bytes than recorded
  return t;
}

// For /about there is no exact entry, so /about.html answers; for /docs neither /docs nor
// /docs.html exists, so /docs/index.html does. An entry that fails to decode is passed over like a
// missing one.
TEST(AssetTable, ServesEachPathThroughTheFallBackChain) {
  TestTable t = site();
  struct Case {
    std::string_view asked, served_path, body;
  };
  const Case cases[] = {
      {"", "/index.html", "<start page>"},
      {"/index.html", "/index.html", "<start page>"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "export {};"},
      {"/about", "/about.html", "about"},
      {"/docs", "/docs/index.html", "docs"},
      {"/missing", "/index.html", "<start page>"},
      {"/index", "/index.html", "<start page>"},
      {"/broken.html", "/index.html", "<start page>"},  // undecodable, then nothing else fits
      {"/broken", "/index.html", "<start page>"},
      {"/short.html", "/index.html", "<start page>"},
      {"/ASSETS/INDEX-ABC.JS", "/index.html", "<start page>"},  // paths are exact
  };
  for (const Case& c : cases) {
    auto served = serve(t.table(), c.asked);
    ASSERT_TRUE(served) << c.asked;
    EXPECT_EQ(served->path, c.served_path) << c.asked;
    EXPECT_EQ(served->body, c.body) << c.asked;
  }
}

// The type comes from the path served, not the one asked for: /missing.js is answered by the start
// page and so must be labelled HTML, or a browser would take the page for a script.
TEST(AssetTable, ContentTypesFollowTheServedFile) {
  TestTable t = site();
  EXPECT_EQ(serve(t.table(), "")->mime, "text/html; charset=utf-8");
  EXPECT_EQ(serve(t.table(), "/assets/index-abc.js")->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve(t.table(), "/icon.svg")->mime, "image/svg+xml");
  EXPECT_EQ(serve(t.table(), "/missing.js")->mime, "text/html; charset=utf-8");  // the start page answered

  EXPECT_EQ(mime_type("/a/b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/x.png"), "image/png");
  EXPECT_EQ(mime_type("/data.bin"), "application/octet-stream");
  // The dot must be in the last path segment; .js in a folder name does not count.
  EXPECT_EQ(mime_type("/dir.js/file"), "application/octet-stream");
}

// A table with other files still fails when the start page is absent, as there is nothing to fall
// back to. check tells an absent start page from one that does not decode, and build refuses the
// first table too.
TEST(AssetTable, WithoutAUsableStartPageNothingIsServed) {
  TestTable missing;
  missing.add("/other.html", "other");
  EXPECT_FALSE(serve(missing.table(), "/nothing"));
  EXPECT_EQ(check(missing.table()).error(), "the asset table has no start page /index.html");
  EXPECT_FALSE(config::build(missing.table()));

  TestTable broken;
  broken.add_raw("/index.html", {9, 9, 9}, 10);
  EXPECT_FALSE(serve(broken.table(), ""));
  EXPECT_EQ(check(broken.table()).error(), "the asset table's start page /index.html does not decode");

  TestTable good = site();
  EXPECT_TRUE(check(good.table()));
}

TEST(AppConfig, OneWindowOnTheStartPage) {
  TestTable t = site();
  auto built = config::build(t.table());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->window.title, "tolvaske_admin");
  EXPECT_EQ(built->window.width, 800);
  EXPECT_EQ(built->window.height, 600);
  EXPECT_TRUE(built->window.maximized);
  EXPECT_EQ(built->window.background.red, 2);
  EXPECT_EQ(built->window.background.green, 6);
  EXPECT_EQ(built->window.background.blue, 23);
  // The same address the grants tests use as an app page, so the window's first page may call the
  // granted commands.
  EXPECT_EQ(config::start_url(*built), "tolvaske://localhost/index.html");
}

}  // namespace
}  // namespace tolvaske::shell::assets
