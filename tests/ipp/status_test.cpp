// The printer status query against real HTTP peers on loopback that speak
// IPP through libcups.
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

// Pins down how query_printer_status turns a printer's IPP answer into a PrinterInfo, and when it
// gives an error instead. A local peer is scripted with an answer, the query runs against it, and
// the record or error text is compared. A full answer comes first, then a table of odd value types
// and group orders, then the status codes that count as success. The last test needs no peer,
// since its requests fail while they are built.
TEST(IppStatus, FullAnswerFillsTheRecordNamedByItsUri) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer());
  auto info = ipp::query_printer_status(peer.uri());
  ASSERT_TRUE(info.has_value()) << error_of(info);
  EXPECT_EQ(info->name, peer.uri());
  EXPECT_EQ(info->uri, peer.uri());
  EXPECT_EQ(info->host, "");
  EXPECT_EQ(info->port, 0);
  EXPECT_EQ(info->state, 4);
  EXPECT_EQ(info->state_label, "Processing (printing)");
  EXPECT_EQ(info->state_reasons, (std::vector<std::string>{"media-low", "toner-low"}));
  EXPECT_TRUE(info->accepting_jobs);
  EXPECT_EQ(info->queued_job_count, 3);
  EXPECT_EQ(info->marker_names, (std::vector<std::string>{"Black", "Cyan"}));
  EXPECT_EQ(info->marker_levels, (std::vector<std::string>{"85", "-1"}));
  EXPECT_EQ(info->document_formats, (std::vector<std::string>{"application/pdf", "image/urf"}));
}

TEST(IppStatus, ValueTypesAndGroupOrderDecideEachField) {
  // One row of the table: fill writes attributes into the answer and check judges the record made
  // from it. `what` labels a failure.
  struct Case {
    const char* what;
    std::function<void(ipp_t*)> fill;
    std::function<void(const models::PrinterInfo&)> check;
  };
  const Case cases[] = {
      {"no printer-state", [](ipp_t*) {},
       [](const models::PrinterInfo& i) {
         // Missing attributes are no error; the fields keep 0, "", false and empty lists.
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
         EXPECT_FALSE(i.accepting_jobs);
         EXPECT_TRUE(i.state_reasons.empty());
       }},
      {"printer-state as text",
       [](ipp_t* r) { ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state", nullptr, "idle"); },
       [](const models::PrinterInfo& i) {
         // A value of the wrong type is treated as missing. The text "idle" is not interpreted.
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
       }},
      {"state 7", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 7); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Unknown state (7)"); }},
      {"state -1 as integer", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-state", -1); },
       [](const models::PrinterInfo& i) {
         // An integer tag is accepted as well as an enum. The unknown value is kept and appears in
         // the label, so a negative one is not mistaken for a missing state.
         EXPECT_EQ(i.state, -1);
         EXPECT_EQ(i.state_label, "Unknown state (-1)");
       }},
      {"states 3 and 5",
       [](ipp_t* r) {
         // The name occurs in two groups, and the first group decides: 3 wins over the later 5.
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "printer-state", 5);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Idle / Ready"); }},
      {"a later duplicate in the same group wins",
       [](ipp_t* r) {
         // Within one group it is the other way round: 5 overwrites 3, so the label is that of a
         // stopped printer.
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 5);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_label, "Stopped (attention required)"); }},
      {"text in the operation group, enum in the printer group",
       [](ipp_t* r) {
         // The first group with the name decides even if its value is unusable. The text there
         // gives state 0, and the valid 3 in the printer group is not used as a fallback.
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state", nullptr, "idle");
         ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
       },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state, 0); }},
      {"several values are a list, not an integer or a boolean",
       [](ipp_t* r) {
         // Two values make a list, and a list is not reduced to its first element: the state is 0,
         // not 3.
         const int states[] = {3, 4};
         ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 2, states);
         // libcups takes booleans as an array of char. Both are true here, yet the field stays
         // false because the attribute is a list.
         const char accepting[] = {1, 1};
         ippAddBooleans(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 2, accepting);
         const int counts[] = {2, 5};
         ippAddIntegers(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 2, counts);
       },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.state, 0);
         EXPECT_EQ(i.state_label, "");
         EXPECT_FALSE(i.accepting_jobs);
         EXPECT_EQ(i.queued_job_count, 0);
       }},
      {"reasons none", [](ipp_t* r) { add_keyword(r, IPP_TAG_PRINTER, "printer-state-reasons", "none"); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.state_reasons, std::vector<std::string>{"none"}); }},
      {"accepting as integer 1",
       [](ipp_t* r) { ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-is-accepting-jobs", 1); },
       [](const models::PrinterInfo& i) { EXPECT_FALSE(i.accepting_jobs); }},
      {"queued-job-count as keyword", [](ipp_t* r) { add_keyword(r, IPP_TAG_PRINTER, "queued-job-count", "many"); },
       [](const models::PrinterInfo& i) { EXPECT_EQ(i.queued_job_count, 0); }},
      {"value texts of other types",
       [](ipp_t* r) {
         // Values that are no strings are turned into text for the list fields: the range becomes
         // "1..999" and the boolean below "false".
         ippAddRange(r, IPP_TAG_PRINTER, "marker-names", 1, 999);
         ippAddBoolean(r, IPP_TAG_PRINTER, "marker-levels", 0);
         // An attribute without a value gives a list with one empty string, not an empty list.
         ippAddOutOfBand(r, IPP_TAG_PRINTER, IPP_TAG_NOVALUE, "document-format-supported");
         // The length 4 covers "raw" and the single byte 0xFF. That byte is not valid UTF-8 and
         // becomes U+FFFD, which takes the three bytes EF BF BD.
         ippAddOctetString(r, IPP_TAG_PRINTER, "printer-state-reasons", "raw\xff", 4);
       },
       [](const models::PrinterInfo& i) {
         EXPECT_EQ(i.marker_names, std::vector<std::string>{"1..999"});
         EXPECT_EQ(i.marker_levels, std::vector<std::string>{"false"});
         EXPECT_EQ(i.document_formats, std::vector<std::string>{""});
         EXPECT_EQ(i.state_reasons, std::vector<std::string>{"raw\xEF\xBF\xBD"});  // made valid UTF-8
       }},
  };
  // One peer serves all rows; its answer is replaced before each query.
  IppPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, c.fill));
    auto info = ipp::query_printer_status(peer.uri());
    // A failed query ends the whole test, so the rows after it do not run; a failed check of a
    // field lets the loop go on.
    ASSERT_TRUE(info.has_value()) << error_of(info);
    c.check(*info);
  }
}

TEST(IppStatus, OnlyTheFirstThreeSuccessCodesSucceed) {
  IppPeer peer;
  // The body is the same full answer for the first three codes, so the status code alone decides
  // the outcome.
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0001));
  EXPECT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0002));
  EXPECT_TRUE(ipp::query_printer_status(peer.uri()).has_value());
  // 0x0003 lies in the range IPP sets aside for success, but it is refused and has no name of its
  // own here.
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, full_printer(0x0003));
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "Printer rejected request: UnknownStatusCode");
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0x0506));
  EXPECT_EQ(error_of(ipp::query_printer_status(peer.uri())), "Printer rejected request: ServerErrorNotAcceptingJobs");
}

TEST(IppStatus, OverlongPrinterUriFailsToBuild) {
  // The URI is too long for the request, so the call fails before any connection and nothing has
  // to listen on the port.
  std::string uri = "http://127.0.0.1:1/" + std::string(1100, 'a');
  auto status = ipp::query_printer_status(uri);
  // "ipp://127.0.0.1:1/" and the 1100 letters
  EXPECT_EQ(error_of(status), "Failed to build IPP request: invalid string length: 1118, max: 1023");
  // The job requests carry the same printer URI and meet the same limit; only the operation named
  // in the error differs.
  EXPECT_EQ(error_of(ipp::query_job_state(uri, 1)),
            "Failed to build Get-Job-Attributes: invalid string length: 1118, max: 1023");
  EXPECT_EQ(error_of(ipp::cancel_job(uri, 1)), "Failed to build Cancel-Job: invalid string length: 1118, max: 1023");
}

}  // namespace
}  // namespace tolvaske
