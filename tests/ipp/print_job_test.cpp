// Print-Job against real HTTP peers on loopback that speak IPP through
// libcups: the attributes sent, the document, the answers and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <tuple>

#include "ipp/ipp.h"
#include "ipp/messages.h"
#include "ipp_peer.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::add_keyword;
using testing_support::error_of;
using testing_support::find;
using testing_support::full_printer;
using testing_support::ipp_response;
using testing_support::IppPeer;
using testing_support::string_of;
namespace fs = std::filesystem;

// Checks print_document from both ends: the result it returns and the request that arrived at a
// local peer. SetUp scripts that peer to list PDF and to accept a job under id 17, so a plain call
// succeeds; tests then replace the file, the format list or an answer to reach one particular
// path. Each submission first asks for the printer's attributes and then sends Print-Job, so which
// of the two answers is changed decides the stage that fails. sent() hands back the Print-Job
// message for inspection.
class IppPrintJob : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf = dir / "doc.pdf";
    // The text need not be a valid PDF, because a file sent as it is is not rendered. The
    // conversion test has to replace it.
    testing_support::write_text(pdf, "%PDF-1.4 not really a pdf, but the printer takes it as it is\n");
    // Listing PDF selects the path without conversion.
    printer_lists({"application/pdf"});
    // A later answer() for the same operation takes the place of this one, which is how tests
    // script other outcomes.
    peer.answer(IPP_OP_PRINT_JOB,
                ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 17); }));
  }
  void printer_lists(std::vector<const char*> formats) {
    // The list is captured by copy, so the callback does not depend on the parameter's lifetime.
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, [formats](ipp_t* r) {
                  ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported",
                                static_cast<int>(formats.size()), nullptr, formats.data());
                }));
  }
  // Picks out Print-Job because the peer also receives the attribute query that precedes it.
  ipp_t* sent(testing_support::ReceivedRequest** full = nullptr) { return peer.last(IPP_OP_PRINT_JOB, full); }

  testing_support::TempDir dir;
  fs::path pdf;
  IppPeer peer;
};

TEST_F(IppPrintJob, SendsExactlyTheAskedAttributesAndTheDocument) {
  auto result = ipp::print_document(peer.uri(), pdf.string(),
                                    {.title = "Quarterly report", .copies = 2, .duplex = true, .landscape = true});
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(result->job_id, 17);
  EXPECT_EQ(result->printer_uri, peer.uri());
  EXPECT_EQ(result->document_format, "application/pdf");
  EXPECT_FALSE(result->converted);
  EXPECT_EQ(result->status, "submitted");
  EXPECT_EQ(result->message, "Job 17 submitted (2 copies, sent as-is)");

  testing_support::ReceivedRequest* full = nullptr;
  ipp_t* m = sent(&full);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ippGetRequestId(m), 1);
  // IPP requires charset, language and then the target URI to come first, so the order counts
  // here. Comparing the whole list also shows that nothing else was sent.
  EXPECT_EQ(testing_support::attribute_names(m, IPP_TAG_OPERATION),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language", "printer-uri",
                                      "requesting-user-name", "document-format", "job-name"}));
  EXPECT_EQ(string_of(m, "requesting-user-name"), "tolvaske");
  // The value tags are checked along with the values: the same text under another tag is a
  // different attribute value to a printer.
  EXPECT_EQ(ippGetValueTag(find(m, "requesting-user-name")), IPP_TAG_NAME);
  EXPECT_EQ(string_of(m, "document-format"), "application/pdf");
  EXPECT_EQ(ippGetValueTag(find(m, "document-format")), IPP_TAG_MIMETYPE);
  EXPECT_EQ(string_of(m, "job-name"), "Quarterly report");
  EXPECT_EQ(ippGetValueTag(find(m, "job-name")), IPP_TAG_NAME);
  auto job = testing_support::attribute_names(m, IPP_TAG_JOB);
  // The order within the job group carries no meaning, so the names are sorted before comparing.
  std::sort(job.begin(), job.end());
  EXPECT_EQ(job, (std::vector<std::string>{"copies", "orientation-requested", "print-color-mode", "sides"}));
  EXPECT_EQ(ippGetValueTag(find(m, "copies")), IPP_TAG_INTEGER);
  EXPECT_EQ(ippGetInteger(find(m, "copies"), 0), 2);
  EXPECT_EQ(ippGetValueTag(find(m, "sides")), IPP_TAG_KEYWORD);
  EXPECT_EQ(string_of(m, "sides"), "two-sided-long-edge");
  EXPECT_EQ(string_of(m, "print-color-mode"), "monochrome");
  EXPECT_EQ(ippGetValueTag(find(m, "orientation-requested")), IPP_TAG_ENUM);
  // 4 is landscape in the IPP orientation enum; portrait would be 3.
  EXPECT_EQ(ippGetInteger(find(m, "orientation-requested"), 0), 4);
  EXPECT_EQ(full->document, testing_support::read_text(pdf));
}

TEST_F(IppPrintJob, DefaultsLeaveOptionalAttributesOut) {
  auto result = ipp::print_document(peer.uri(), pdf.string(), {.title = "", .copies = 0, .color = true});
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(result->message, "Job 17 submitted (1 copies, sent as-is)");
  ipp_t* m = sent();
  // find() is used and not string_of(), which would give "" for an empty job-name as well as for
  // none.
  EXPECT_EQ(find(m, "job-name"), nullptr);
  EXPECT_EQ(find(m, "sides"), nullptr);
  EXPECT_EQ(find(m, "orientation-requested"), nullptr);
  // copies is sent even by default, and the 0 asked for has become 1.
  EXPECT_EQ(ippGetInteger(find(m, "copies"), 0), 1);
  EXPECT_EQ(string_of(m, "print-color-mode"), "color");
}

TEST_F(IppPrintJob, AnswerWithoutJobIdAndWithJobIdAsText) {
  // 0x0001 is still a success code in IPP. A missing job-id therefore does not fail the submission
  // but yields 0.
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0x0001));
  auto none = ipp::print_document(peer.uri(), pdf.string(), {.title = "t"});
  ASSERT_TRUE(none.has_value()) << error_of(none);
  EXPECT_EQ(none->job_id, 0);
  EXPECT_EQ(none->message, "Job 0 submitted (1 copies, sent as-is)");

  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0, [](ipp_t* r) {
                // The text value comes first but neither counts nor hides the integer after it:
                // the result is 6, not 5 and not 0.
                ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "job-id", nullptr, "5");
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 6);
              }));
  EXPECT_EQ(ipp::print_document(peer.uri(), pdf.string(), {.title = "t"})->job_id, 6);
}

TEST_F(IppPrintJob, RejectionCarriesTheStatusNameAndOneLinePerGroup) {
  // 0x040A is the code for an unsupported document format, and the error spells it out by name.
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0x040A, [](ipp_t* r) {
                ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "bad format");
                const char* formats[] = {"application/pdf", "image/urf"};
                ippAddStrings(r, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_MIMETYPE, "document-format", 2, nullptr, formats);
              }));
  auto result = ipp::print_document(peer.uri(), pdf.string(), {.title = "t"});
  // Attributes of one group are joined by "; " and groups by a line break; several values of one
  // attribute go in brackets. Charset and language appear although this test adds neither, because
  // ipp_response puts them into the answer.
  EXPECT_EQ(error_of(result),
            "Printer rejected the job (ClientErrorDocumentFormatNotSupported): "
            "attributes-charset=utf-8; attributes-natural-language=en; status-message=bad format\n"
            "document-format=[application/pdf, image/urf]");
}

TEST_F(IppPrintJob, FailuresBeforeTheJobIsSent) {
  EXPECT_EQ(error_of(ipp::print_document(peer.uri(), (dir / "missing.pdf").string(), {.title = "t"})),
            "File not found: " + (dir / "missing.pdf").string());

  // Both sides of the limit are tried: a 256-byte title is refused while the request is built, one
  // of 255 bytes goes through.
  auto title = ipp::print_document(peer.uri(), pdf.string(), {.title = std::string(256, 't')});
  EXPECT_EQ(error_of(title), "Failed to build Print-Job: invalid string length: 256, max: 255");
  EXPECT_TRUE(ipp::print_document(peer.uri(), pdf.string(), {.title = std::string(255, 't')}));

  // IPP integers are signed 32-bit, so 2147483647 is the last count that fits. The addition is
  // done in uint32_t, since in int it would overflow.
  auto copies = ipp::print_document(peer.uri(), pdf.string(), {.title = "t", .copies = uint32_t{INT32_MAX} + 1});
  EXPECT_TRUE(error_of(copies).starts_with("Failed to build Print-Job: copies 2147483648 ")) << error_of(copies);
  EXPECT_TRUE(ipp::print_document(peer.uri(), pdf.string(), {.title = "t", .copies = INT32_MAX}));

  // The count stays the same across the next call, which shows that a failure at another address
  // sends nothing to this peer.
  size_t before = peer.request_count();
  auto unreachable = ipp::print_document(fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port()),
                                         pdf.string(), {.title = "t"});
  EXPECT_TRUE(error_of(unreachable).starts_with("Could not reach printer: IPP request failed: "))
      << error_of(unreachable);
  EXPECT_EQ(peer.request_count(), before);

  // A directory exists, so it gets past the "File not found" check and has to be caught when the
  // data is opened.
  fs::create_directory(dir / "folder.pdf");
  auto directory = ipp::print_document(peer.uri(), (dir / "folder.pdf").string(), {.title = "t"});
  EXPECT_TRUE(error_of(directory).starts_with("Failed to open print data ")) << error_of(directory);

  fs::path pipe = dir / "pipe.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a named pipe for reading normally blocks until a writer appears. The call runs on its
  // own thread so that such a wait can be noticed instead of hanging the test.
  auto call =
      std::async(std::launch::async, [&] { return ipp::print_document(peer.uri(), pipe.string(), {.title = "t"}); });
  if (call.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck call go on
    // This failure is not fatal on purpose of order: the release above has to come first, because
    // get() below waits for the call to end.
    ADD_FAILURE() << "waited for a writer on a named pipe";
  }
  EXPECT_TRUE(error_of(call.get()).starts_with("Failed to open print data ")) << "named pipe";
}

TEST_F(IppPrintJob, APrinterThatStopsAnsweringEndsTheSubmissionAfterTheStallTime) {
  // The answer would come after a minute; the stall bound of a second ends
  // the submission long before, however slow the machine.
  peer.answer(IPP_OP_PRINT_JOB, testing_support::Answer{200, ipp_response(0), 60'000});
  auto started = std::chrono::steady_clock::now();
  auto result = ipp::print_document(peer.uri(), pdf.string(), {.title = "t"},
                                    ipp::Limits{std::chrono::seconds(2), std::chrono::seconds(1)});
  // 30 s is far above the 1 s stall time and still only half of the 60 s delay, so a slow machine
  // passes and a call that waited for the answer does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The attribute query was answered at once, so the error names the submission and not an
  // unreachable printer.
  EXPECT_TRUE(error_of(result).starts_with("Print submission failed: ")) << error_of(result);
}

TEST_F(IppPrintJob, HttpFailureOfTheSubmission) {
  // An HTTP error is reported by its number; the empty body is not treated as an IPP answer.
  peer.answer(IPP_OP_PRINT_JOB, testing_support::Answer{503, ""});
  EXPECT_EQ(error_of(ipp::print_document(peer.uri(), pdf.string(), {.title = "t"})),
            "Print submission failed: HTTP request error: 503");
}

TEST_F(IppPrintJob, ConvertedDocumentIsSentAsTheTargetTypeAndRemovedAfterwards) {
  // Conversion really renders the file, so Ghostscript writes a one-page PDF over the placeholder
  // from SetUp.
  ASSERT_EQ(std::system(fmt::format("gs -q -sDEVICE=pdfwrite -o '{}' -c 'showpage'", pdf.string()).c_str()), 0);
  // URF is listed first, yet PWG raster is chosen, so the printer's order does not decide the
  // target.
  printer_lists({"image/urf", "image/pwg-raster"});
  // Files that are there already are noted first, so that only those added by this call count as
  // left behind.
  auto before = testing_support::conversion_outputs();
  auto result = ipp::print_document(peer.uri(), pdf.string(), {.title = "t"});
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_TRUE(result->converted);
  EXPECT_EQ(result->document_format, "image/pwg-raster");
  EXPECT_EQ(result->message, "Job 17 submitted (1 copies, rendered via cupsfilter)");
  testing_support::ReceivedRequest* full = nullptr;
  ipp_t* m = sent(&full);
  EXPECT_EQ(string_of(m, "document-format"), "image/pwg-raster");
  // The peer must have received the rendered data itself, not the PDF under a new type.
  EXPECT_TRUE(full->document.starts_with("RaS2"));
  for (const fs::path& p : testing_support::conversion_outputs())
    EXPECT_TRUE(before.contains(p)) << "left behind: " << p;
}

}  // namespace
}  // namespace tolvaske
