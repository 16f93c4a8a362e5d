// The printer commands through the dispatcher: the registry, an IPP peer on
// loopback for status queries and prints, and discovery without a daemon.
// The real printers and Avahi are in commands_lab_test.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend/printers.h"
#include "commands/command_calls.h"
#include "ipp_peer.h"
#include "record_json.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using testing_support::call;
using testing_support::error_text;
using testing_support::ipp_response;
using testing_support::IppPeer;
using testing_support::TestApp;
using testing_support::text_of;

std::string string_of(ipp_t* message, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a && ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "<absent>";
}

int integer_of(ipp_t* message, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a ? ippGetInteger(a, 0) : -1;
}

std::string idle_printer() {
  return ipp_response(0, [](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 3);
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    const char* formats[] = {"application/pdf"};
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 1, nullptr, formats);
  });
}

models::PrinterProfile profile(const std::string& name, const std::string& uri) {
  models::PrinterProfile p;
  p.name = name;
  p.uri = uri;
  p.config = models::PrinterConfig::defaults();
  return p;
}

class PrinterCommands : public ::testing::Test {
 protected:
  backend::printers::PrinterStore store() { return backend::printers::PrinterStore::open(app.context); }
  TestApp app;
};

TEST_F(PrinterCommands, AnEmptyRegistryListsAndRefreshesAsEmpty) {
  EXPECT_EQ(text_of(call(app.context, "list_printer_profiles")), "[]");
  EXPECT_EQ(text_of(call(app.context, "refresh_printer_states")), "[]");
}

TEST_F(PrinterCommands, TheRegistryIsListedInNameOrder) {
  for (const char* name : {"beta", "Alpha", "alpha"}) store().put(profile(name, "ipp://127.0.0.1:1/ipp/print"));
  const Json listed = Json::parse(text_of(call(app.context, "list_printer_profiles")));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Alpha");
  EXPECT_EQ(listed[1]["name"], "alpha");
  EXPECT_EQ(listed[2]["name"], "beta");
  EXPECT_EQ(listed[0].dump(), models::to_value(*store().get("Alpha")).dump());
}

TEST_F(PrinterCommands, ConfigPatchesReachTheRegistryButNotThePageCount) {
  store().put(profile("Front", "ipp://127.0.0.1:1/ipp/print"));
  const auto patched =
      call(app.context, "update_printer_config",
           {{"printerName", "Front"},
            {"config",
             {{"enabled", true}, {"nickname", "  Counter  "}, {"priority", 2}, {"page_count", 500}, {"unknown", 1}}}});
  ASSERT_TRUE(patched.has_value()) << error_text(patched);
  const auto stored = store().get("Front");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*patched, models::to_compact_text(*stored));
  EXPECT_TRUE(stored->config.enabled);
  EXPECT_EQ(stored->config.nickname, "Counter");
  EXPECT_EQ(stored->config.priority, 2);
  EXPECT_EQ(stored->config.page_count, 0u);
  EXPECT_GT(stored->last_configured, 0);

  // A patch that is not an object changes no setting, but still saves.
  const auto plain = call(app.context, "update_printer_config", {{"printerName", "Front"}, {"config", "enabled"}});
  ASSERT_TRUE(plain.has_value()) << error_text(plain);
  EXPECT_EQ(store().get("Front")->config, stored->config);
  EXPECT_TRUE(call(app.context, "update_printer_config", {{"printerName", "Front"}, {"config", nullptr}}).has_value());
}

TEST_F(PrinterCommands, PageCountsAreSetAndZeroMeansNotOperational) {
  models::PrinterProfile ready = profile("Back", "ipp://127.0.0.1:1/ipp/print");
  ready.state.printer_state = "idle";
  ready.state.printer_accepting_jobs = true;
  store().put(ready);
  const auto counted = call(app.context, "update_printer_page_count", {{"printerName", "Back"}, {"newPageCount", 250}});
  ASSERT_TRUE(counted.has_value()) << error_text(counted);
  EXPECT_EQ(Json::parse(*counted)["config"]["page_count"], 250);
  EXPECT_EQ(Json::parse(*counted)["operational"], true);
  const auto empty = call(app.context, "update_printer_page_count", {{"printerName", "Back"}, {"newPageCount", 0}});
  ASSERT_TRUE(empty.has_value()) << error_text(empty);
  EXPECT_EQ(Json::parse(*empty)["operational"], false);
  EXPECT_EQ(store().get("Back")->config.page_count, 0u);
}

TEST_F(PrinterCommands, UnknownPrintersAreNamedAndNothingIsCreated) {
  EXPECT_EQ(
      error_text(call(app.context, "update_printer_config", {{"printerName", " Nope"}, {"config", Json::object()}})),
      "printer ' Nope' not found");
  EXPECT_EQ(error_text(call(app.context, "update_printer_page_count", {{"printerName", "Nope"}, {"newPageCount", 3}})),
            "printer 'Nope' not found");
  EXPECT_EQ(text_of(call(app.context, "list_printer_profiles")), "[]");
}

TEST_F(PrinterCommands, RefreshTakesEachPrintersStateOrMarksItStopped) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, idle_printer());
  store().put(profile("answers", peer.uri()));
  store().put(profile("gone", fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port())));
  const Json refreshed = Json::parse(text_of(call(app.context, "refresh_printer_states")));
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0]["name"], "answers");
  EXPECT_EQ(refreshed[0]["state"]["printer_state"], "idle");
  EXPECT_EQ(refreshed[1]["state"]["printer_state"], "stopped");
  EXPECT_EQ(refreshed[1]["state"]["printer_accepting_jobs"], false);
  EXPECT_EQ(store().get("gone")->state.printer_state, "stopped");
}

TEST_F(PrinterCommands, DiscoveryThatCannotStartFailsAndLeavesTheRegistryAlone) {
  store().put(profile("Kept", "ipp://127.0.0.1:1/ipp/print"));
  const std::string before = text_of(call(app.context, "list_printer_profiles"));
  testing_support::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvaske-no-bus");
  for (const char* command : {"sync_printer_profiles", "discover_printers"}) {
    SCOPED_TRACE(command);
    const auto answer = call(app.context, command);
    EXPECT_TRUE(error_text(answer).starts_with("mDNS init failed: ")) << error_text(answer);
  }
  EXPECT_EQ(text_of(call(app.context, "list_printer_profiles")), before);
}

TEST_F(PrinterCommands, StatusQueriesNameThePrinterByItsUri) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, idle_printer());
  const auto answer = call(app.context, "get_printer_status", {{"uri", peer.uri()}});
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  const auto expected = ipp::query_printer_status(peer.uri());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*answer, models::to_compact_text(*expected));
  EXPECT_EQ(Json::parse(*answer)["name"], peer.uri());

  EXPECT_TRUE(error_text(call(app.context, "get_printer_status", {{"uri", "not a uri"}}))
                  .starts_with("Invalid printer URI 'not a uri': "));
  const std::string refused =
      error_text(call(app.context, "get_printer_status",
                      {{"uri", fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port())}}));
  EXPECT_TRUE(refused.starts_with("IPP request failed: ")) << refused;
  EXPECT_EQ(text_of(call(app.context, "list_printer_profiles")), "[]");  // the registry is not touched
}

class PrintFileCommand : public PrinterCommands {
 protected:
  void SetUp() override {
    testing_support::write_text(document, "%PDF-1.4 a document the printer takes as it is\n");
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, idle_printer());
    peer.answer(IPP_OP_PRINT_JOB,
                ipp_response(0, [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 17); }));
  }
  Json args(Json more = Json::object()) {
    Json all = {{"printerUri", peer.uri()}, {"filePath", document.string()}};
    all.update(more);
    return all;
  }
  ipp_t* sent() { return peer.last(IPP_OP_PRINT_JOB); }

  std::filesystem::path document = app.root / "doc.pdf";
  IppPeer peer;
};

TEST_F(PrintFileCommand, LeftOutOrNullOptionsTakeTheirDefaults) {
  for (const Json& sent_args : {args(), args({{"jobTitle", nullptr},
                                              {"copies", nullptr},
                                              {"duplex", nullptr},
                                              {"color", nullptr},
                                              {"landscape", nullptr}})}) {
    SCOPED_TRACE(sent_args.dump());
    const auto answer = call(app.context, "print_file", sent_args);
    ASSERT_TRUE(answer.has_value()) << error_text(answer);
    EXPECT_EQ(*answer, fmt::format(R"({{"job_id":17,"printer_uri":"{}","document_format":"application/pdf",)"
                                   R"("converted":false,"status":"submitted",)"
                                   R"j("message":"Job 17 submitted (1 copies, sent as-is)"}})j",
                                   peer.uri()));
    ipp_t* job = sent();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(string_of(job, "job-name"), "Tolvaske Job");
    EXPECT_EQ(integer_of(job, "copies"), 1);
    EXPECT_EQ(string_of(job, "print-color-mode"), "monochrome");
    EXPECT_EQ(string_of(job, "sides"), "<absent>");
    EXPECT_EQ(integer_of(job, "orientation-requested"), -1);
  }
}

TEST_F(PrintFileCommand, GivenOptionsArePassedOnUnchanged) {
  const auto all =
      call(app.context, "print_file",
           args({{"jobTitle", "Flyers"}, {"copies", 3}, {"duplex", true}, {"color", true}, {"landscape", true}}));
  ASSERT_TRUE(all.has_value()) << error_text(all);
  EXPECT_EQ(Json::parse(*all)["message"], "Job 17 submitted (3 copies, sent as-is)");
  EXPECT_EQ(string_of(sent(), "job-name"), "Flyers");
  EXPECT_EQ(integer_of(sent(), "copies"), 3);
  EXPECT_EQ(string_of(sent(), "sides"), "two-sided-long-edge");
  EXPECT_EQ(string_of(sent(), "print-color-mode"), "color");
  EXPECT_EQ(integer_of(sent(), "orientation-requested"), 4);

  // An empty title sends no job name; zero copies prints one.
  const auto bare = call(app.context, "print_file", args({{"jobTitle", ""}, {"copies", 0}}));
  ASSERT_TRUE(bare.has_value()) << error_text(bare);
  EXPECT_EQ(Json::parse(*bare)["message"], "Job 17 submitted (1 copies, sent as-is)");
  EXPECT_EQ(string_of(sent(), "job-name"), "<absent>");
  EXPECT_EQ(integer_of(sent(), "copies"), 1);
}

TEST_F(PrintFileCommand, FailuresAreThePrintersOwnTexts) {
  const std::string missing =
      error_text(call(app.context, "print_file", args({{"filePath", (app.root / "none.pdf").string()}})));
  EXPECT_TRUE(missing.starts_with("File not found: ")) << missing;
  const std::string unreachable = error_text(
      call(app.context, "print_file",
           args({{"printerUri", fmt::format("http://127.0.0.1:{}/ipp/print", testing_support::closed_port())}})));
  EXPECT_TRUE(unreachable.starts_with("Could not reach printer: ")) << unreachable;
  peer.answer(IPP_OP_PRINT_JOB, ipp_response(0x0500));
  const std::string rejected = error_text(call(app.context, "print_file", args()));
  EXPECT_TRUE(rejected.starts_with("Printer rejected the job (")) << rejected;
}

TEST_F(PrintFileCommand, AFileNamedAsAPdfThatIsNoneIsRefusedBeforeThePrinterIsAsked) {
  testing_support::write_text(document, std::string(3000, '\x7f') + "not a document");
  for (const char* formats : {"application/pdf", "image/pwg-raster"}) {
    SCOPED_TRACE(formats);
    peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, [&](ipp_t* r) {
                  ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", nullptr, formats);
                }));
    EXPECT_EQ(error_text(call(app.context, "print_file", args())),
              "'doc.pdf' is not a PDF document: its name says PDF, but its content is something else. Nothing was "
              "sent to the printer; save or export the file as PDF and try again.");
    EXPECT_EQ(peer.request_count(), 0u);
  }
}

TEST_F(PrintFileCommand, AFailedConversionShowsWhatWentWrongAndNothingOfTheRun) {
  const auto letter = app.root / "letter.docx";
  testing_support::write_text(letter, std::string("PK\x03\x04 a word document"));
  const std::string error = error_text(call(app.context, "print_file", args({{"filePath", letter.string()}})));
  EXPECT_TRUE(error.starts_with("`cupsfilter` exited with code 1: cupsfilter: No filter to convert from ")) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  for (const char* leak : {"sh -c", "DEBUG", "envp", app.root.path().c_str()})
    EXPECT_EQ(error.find(leak), std::string::npos);
  EXPECT_EQ(peer.request_count(IPP_OP_PRINT_JOB), 0u);
}

// A backslash is an ordinary character in a Linux file name: "a\b.pdf" is one
// file, and "a/b.pdf" beside it another.
TEST_F(PrintFileCommand, AConvertedFileIsTheOneNamedEvenWithABackslash) {
  const auto blank_pdf = [](const std::filesystem::path& path, int pages) {
    auto made = system::run_cmd(
        "gs", {"-q", "-sDEVICE=pdfwrite", "-o", path.string(), "-c", fmt::format("{} {{ showpage }} repeat", pages)});
    ASSERT_TRUE(made.has_value()) << made.error();
  };
  const auto named = app.root / "a\\b.pdf";
  blank_pdf(named, 3);
  std::filesystem::create_directory(app.root / "a");
  blank_pdf(app.root / "a" / "b.pdf", 1);
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0, [](ipp_t* r) {
                const char* formats[] = {"image/urf", "image/pwg-raster"};
                ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 2, nullptr, formats);
              }));

  const auto answer = call(app.context, "print_file", args({{"filePath", named.string()}}));
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  EXPECT_EQ(Json::parse(*answer)["converted"], true);
  testing_support::ReceivedRequest* job = nullptr;
  ASSERT_NE(peer.last(IPP_OP_PRINT_JOB, &job), nullptr);
  ASSERT_TRUE(job->document.starts_with("RaS2"));
  size_t pages = 0;
  for (size_t at = job->document.find("PwgRaster"); at != std::string::npos;
       at = job->document.find("PwgRaster", at + 1))
    ++pages;
  EXPECT_EQ(pages, 3u);
}

}  // namespace
}  // namespace tolvaske
