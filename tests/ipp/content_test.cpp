// The content check a document named as a PDF passes before it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ipp/ipp.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::write_text;

// The full text the check must return, with {} where the file name goes. It is compared as a
// whole, so a change of wording in the check has to be made here too.
constexpr const char* kNotPdf =
    "'{}' is not a PDF document: its name says PDF, but its content is something else. Nothing was sent to the "
    "printer; save or export the file as PDF and try again.";

// The name filled in is the bare file name, although the check is given the whole path: the
// message must not show the directory.
std::string refusal(const std::string& name) {
  std::string text = kNotPdf;
  return text.replace(text.find("{}"), 2, name);
}

TEST(IppContent, AFileNamedAsAPdfMustHoldTheSignatureWithinItsFirstKilobyte) {
  testing_support::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool passes;
  };
  // The signature is the five bytes "%PDF-", and all of it must lie within the first 1024: after
  // 1019 spaces it just fits, after 1020 its last byte is number 1025. In text.pdf a space follows
  // "%PDF", so that does not count.
  const std::vector<Case> cases = {
      {"plain.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", true},
      {"bom.pdf", "\xEF\xBB\xBF%PDF-1.4\n", true},
      {"preamble.pdf", "\x1B%-12345X@PJL ENTER LANGUAGE=PDF\r\n%PDF-1.5\n", true},
      {"late.pdf", std::string(1019, ' ') + "%PDF-1.4", true},  // ends on byte 1024
      {"too-late.pdf", std::string(1020, ' ') + "%PDF-1.4", false},
      {"UPPER.PDF", "PK\x03\x04 a zip archive", false},
      {"empty.pdf", "", false},
      {"text.pdf", "Dear customer,\n%PDF is what we need.\n", false},
      {"jpeg.pdf", "\xFF\xD8\xFF\xE0 JFIF", false},
      // Only PDF names are checked: other documents are what cupsfilter sorts out.
      {"photo.png", "not a png at all", true},
      {"letter.docx", "PK\x03\x04", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / c.name, c.content);
    const auto checked = ipp::check_pdf_content((dir / c.name).string());
    if (c.passes) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // Comparing with std::unexpected checks both that the call failed and its exact message.
      EXPECT_EQ(checked, std::unexpected(refusal(c.name)));
    }
  }
}

TEST(IppContent, WhatCannotBeReadIsLeftToThePrint) {
  testing_support::TempDir dir;
  EXPECT_TRUE(ipp::check_pdf_content((dir / "missing.pdf").string()).has_value());
  std::filesystem::create_directory(dir / "folder.pdf");
  EXPECT_TRUE(ipp::check_pdf_content((dir / "folder.pdf").string()).has_value());
  // A named pipe with no writer is not waited for.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  // An open that blocked on the pipe would hang the test here rather than fail it.
  EXPECT_TRUE(ipp::check_pdf_content((dir / "pipe.pdf").string()).has_value());
}

}  // namespace
}  // namespace tolvaske
