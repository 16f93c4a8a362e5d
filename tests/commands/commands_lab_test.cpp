// The printer commands against the printer lab's real ippeveprinter printers
// and avahi-daemon (run there by ctest as printer_lab).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "backend/printers.h"
#include "commands/command_calls.h"
#include "lab_support.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using testing_support::Call;
using testing_support::call;
using testing_support::error_text;
using testing_support::lab;
using testing_support::TestApp;
using testing_support::text_of;

// Sends the printing, status, scan and discovery commands through the dispatcher to live printers,
// whose addresses come from lab(). Work that should overlap is started as Call objects and
// collected later with wait(), while call() dispatches and waits in one step. An answer is
// asserted to be a success before its text is parsed, since a failed one holds an error text and
// no JSON. The scan test also seeds the registry before dispatching, so that the merge has
// settings to preserve.
TEST(LabCommands, PrintFileSendsOrConvertsForTheChosenPrinter) {
  REQUIRE_LAB();
  TestApp app;
  Call direct(app.context, "print_file", {{"printerUri", lab("PDF_URI")}, {"filePath", lab("PDF")}, {"copies", 2}});
  // Started before the first job is waited for, so both print tasks are in flight together.
  Call converted(app.context, "print_file", {{"printerUri", lab("RASTER_URI")}, {"filePath", lab("PDF")}});
  const auto sent = direct.wait();
  ASSERT_TRUE(sent.has_value()) << error_text(sent);
  const Json as_is = Json::parse(*sent);
  EXPECT_GT(as_is["job_id"].get<int>(), 0);
  // The job number differs between runs, so the expected text is built from the answer's own
  // job_id: job 7 gives "Job 7 submitted (2 copies, sent as-is)".
  EXPECT_EQ(as_is["message"], fmt::format("Job {} submitted (2 copies, sent as-is)", as_is["job_id"].get<int>()));
  const auto rendered = converted.wait();
  ASSERT_TRUE(rendered.has_value()) << error_text(rendered);
  EXPECT_EQ(Json::parse(*rendered)["converted"], true);
  // No copies argument was sent, so the 1 here is the command's default.
  EXPECT_TRUE(Json::parse(*rendered)["message"].get<std::string>().ends_with("(1 copies, rendered via cupsfilter)"));
}

TEST(LabCommands, StatusOfARealPrinterAndOfOneThatIsNotThere) {
  REQUIRE_LAB();
  TestApp app;
  const auto status = call(app.context, "get_printer_status", {{"uri", lab("PDF_URI")}});
  ASSERT_TRUE(status.has_value()) << error_text(status);
  const Json info = Json::parse(*status);
  EXPECT_EQ(info["name"], lab("PDF_URI"));
  EXPECT_EQ(info["state_label"], "Idle / Ready");
  EXPECT_EQ(info["accepting_jobs"], true);
  EXPECT_TRUE(error_text(call(app.context, "get_printer_status", {{"uri", lab("REFUSED_URI")}}))
                  .starts_with("IPP request failed: "));
}

TEST(LabCommands, AScanMergesIntoTheRegistryWhileADiscoveryRunsBesideIt) {
  REQUIRE_LAB();
  TestApp app;
  // Known already, under the name discovery gives it: its settings stay.
  backend::printers::PrinterStore store = backend::printers::PrinterStore::open(app.context);
  models::PrinterProfile known;
  known.name = lab("PDF_URI");
  known.uri = lab("PDF_URI");
  known.config = models::PrinterConfig::defaults();
  known.config.enabled = true;
  known.config.nickname = "Front desk";
  known.config.page_count = 120;
  known.successful_jobs = 9;
  // The profile has to be stored before the scan is dispatched, or the scan would add this printer
  // as a new one.
  store.put(known);

  Call scan(app.context, "sync_printer_profiles");
  Call discovery(app.context, "discover_printers");
  const auto merged = scan.wait();
  const auto found = discovery.wait();
  ASSERT_TRUE(merged.has_value()) << error_text(merged);
  ASSERT_TRUE(found.has_value()) << error_text(found);

  // The answer is the whole registry afterwards, in name order.
  EXPECT_EQ(*merged, text_of(call(app.context, "list_printer_profiles")));
  std::map<std::string, Json> by_name;
  for (const Json& profile : Json::parse(*merged)) by_name[profile["name"]] = profile;
  for (const char* printer : {"RASTER_URI", "PS_URI", "FAIL_URI", "SLOW_URI"}) {
    // operator[] on the map would insert a null entry for a missing printer, so presence is
    // asserted first.
    ASSERT_TRUE(by_name.contains(lab(printer))) << printer;
    EXPECT_EQ(by_name[lab(printer)]["config"]["enabled"], false) << printer;  // new ones start disabled
  }
  const Json& kept = by_name[lab("PDF_URI")];
  EXPECT_EQ(kept["config"]["enabled"], true);
  EXPECT_EQ(kept["config"]["nickname"], "Front desk");
  EXPECT_EQ(kept["config"]["page_count"], 120);
  EXPECT_EQ(kept["successful_jobs"], 9);

  // Discovery leaves the registry alone and reports what it saw.
  std::set<std::string> seen;
  for (const Json& printer : Json::parse(*found)) seen.insert(printer["name"]);
  // Only presence is checked, so other printers that discovery finds do not fail the test.
  EXPECT_TRUE(seen.contains(lab("PDF_URI")));
  EXPECT_TRUE(seen.contains(lab("GHOST_NAME")));
}

}  // namespace
}  // namespace tolvaske
