// Printer access against real ippeveprinter printers and a real avahi-daemon
// in the private lab of tests/printer_lab (run there by ctest as printer_lab).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backend/printer_jobs.h"
#include "clock.h"
#include "ipp/ipp.h"
#include "ipp_peer.h"
#include "lab_support.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using testing_support::error_of;
using testing_support::lab;
using testing_support::Seen;
using testing_support::seen_by;
using testing_support::value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the ipp calls end to end against the printers of the lab, whose addresses come from
// lab(), and checks both what a call returns and what the printer took in. Print tests pass the
// job_id from print_document to follow(), which polls until the job has ended, and only then read
// the printer's record through seen_by(). REQUIRE_LAB() opens each test. kShort goes into each ipp
// call, so a peer that never answers costs seconds; its second value is the stall time. The
// printers are shared, so a job left running by one test can show in the next.
const ipp::Limits kShort{1000ms, 5000ms};

// Polls the job until `done` holds for its state or `within` has passed.
int32_t follow(const std::string& uri, int32_t job, const std::function<bool(int32_t)>& done,
               std::chrono::milliseconds within = 15s) {
  // The steady clock keeps the deadline in place when the system time is set during a run.
  auto deadline = std::chrono::steady_clock::now() + within;
  // 0 is no IPP job state, so a printer that never gave a usable answer fails every comparison the
  // callers make.
  int32_t state = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed query is not fatal: the last known state is kept and the next round asks again.
    auto s = ipp::query_job_state(uri, job, kShort);
    if (s) {
      state = *s;
      if (done(state)) break;
    }
    // The deadline is looked at only between rounds, so a slow query can carry the call somewhat
    // past `within`.
    std::this_thread::sleep_for(100ms);
  }
  // Running out of time is not reported as such. The caller gets the last state seen and has to
  // compare it, as with a job still at 5 when 9 was expected.
  return state;
}

// IPP numbers its final job states 7 (canceled), 8 (aborted) and 9 (completed). The states 3 to 6
// can still change, so polling goes on for them.
bool terminal(int32_t state) { return state >= 7; }

// The match is exact and case-sensitive, on the whole MIME type.
bool lists(const models::PrinterInfo& info, const std::string& format) {
  return std::find(info.document_formats.begin(), info.document_formats.end(), format) != info.document_formats.end();
}

TEST(LabStatus, EachPrinterReportsItsStateAndFormats) {
  REQUIRE_LAB();
  for (const char* name : {"PDF_URI", "RASTER_URI", "PS_URI", "FAIL_URI", "SLOW_URI"}) {
    SCOPED_TRACE(name);
    auto info = ipp::query_printer_status(lab(name), kShort);
    ASSERT_TRUE(info.has_value()) << error_of(info);
    // A printer queried by URI has no announced name, so the URI stands in for it and host and
    // port stay blank. Discovery relies on the same convention for printers that answer.
    EXPECT_EQ(info->name, lab(name));
    EXPECT_EQ(info->uri, lab(name));
    EXPECT_EQ(info->host, "");
    EXPECT_EQ(info->port, 0);
    // State 3 is idle. Together with the empty queue below, it holds only while no job of another
    // test is still on the printer.
    EXPECT_EQ(info->state, 3);
    EXPECT_EQ(info->state_label, "Idle / Ready");
    EXPECT_EQ(info->state_reasons, std::vector<std::string>{"none"});
    EXPECT_TRUE(info->accepting_jobs);
    EXPECT_EQ(info->queued_job_count, 0);
    // Names and levels belong together by index, so lists of different length would pair a level
    // with the wrong marker.
    EXPECT_EQ(info->marker_names.size(), info->marker_levels.size());
  }
  auto pdf = ipp::query_printer_status(lab("PDF_URI"), kShort);
  // These format lists decide the path of the print tests: a printer that lists PDF gets the file
  // as it is, the other two get a converted one.
  EXPECT_TRUE(lists(*pdf, "application/pdf") && lists(*pdf, "image/pwg-raster") && lists(*pdf, "image/urf"));
  auto raster = ipp::query_printer_status(lab("RASTER_URI"), kShort);
  EXPECT_TRUE(lists(*raster, "image/pwg-raster") && !lists(*raster, "application/pdf"));
  auto ps = ipp::query_printer_status(lab("PS_URI"), kShort);
  EXPECT_TRUE(lists(*ps, "application/postscript") && !lists(*ps, "application/pdf"));
}

TEST(LabStatus, RefusedAndSilentPeersFailWithinTheBound) {
  REQUIRE_LAB();
  auto refused = ipp::query_printer_status(lab("REFUSED_URI"), kShort);
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared; the reason that follows it is left open and goes into the failure
  // output.
  EXPECT_TRUE(error_of(refused).starts_with("IPP request failed: ")) << error_of(refused);

  auto started = std::chrono::steady_clock::now();
  auto silent = ipp::query_printer_status(lab("SILENT_URI"), kShort);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(error_of(silent).starts_with("IPP request failed: ")) << error_of(silent);
  // The limits of 1 s and 5 s leave ample room below 20 s even on a slow machine, while a call
  // that ignored them would overshoot.
  EXPECT_LT(took, 20s);  // the bound, not the default 30 s
  // print_document asks for the printer's attributes before it sends the job. The silent peer
  // fails that first step, hence "Could not reach printer" and not "Print submission failed".
  auto submit = ipp::print_document(lab("SILENT_URI"), lab("PDF"), {.title = "t"}, kShort);
  EXPECT_TRUE(error_of(submit).starts_with("Could not reach printer: IPP request failed: ")) << error_of(submit);
}

TEST(LabPrint, PdfJobCarriesExactlyTheAskedAttributes) {
  REQUIRE_LAB();
  // \xC3\xB1 is one letter in two UTF-8 bytes. The name has to come back from the printer byte for
  // byte, which shows that the charset survives the trip.
  auto result =
      ipp::print_document(lab("PDF_URI"), lab("PDF"),
                          {.title = "Lab job \xC3\xB1", .copies = 2, .duplex = true, .landscape = true}, kShort);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_GT(result->job_id, 0);
  EXPECT_FALSE(result->converted);
  EXPECT_EQ(result->document_format, "application/pdf");
  EXPECT_EQ(result->message, fmt::format("Job {} submitted (2 copies, sent as-is)", result->job_id));
  // 9 is completed. Waiting for it also matters for the next step, which reads what the print
  // command recorded while the job ran.
  EXPECT_EQ(follow(lab("PDF_URI"), result->job_id, terminal), 9);

  // ippeveprinter hands a job's attributes to its print command as IPP_ environment variables, so
  // these values show what the printer understood, not what the client meant to send.
  Seen seen = seen_by("pdf", result->job_id);
  EXPECT_EQ(value(seen, "IPP_COPIES"), "2");
  EXPECT_EQ(value(seen, "IPP_SIDES"), "two-sided-long-edge");
  // Colour was not asked for, and that is sent as an explicit monochrome instead of being left to
  // the printer.
  EXPECT_EQ(value(seen, "IPP_PRINT_COLOR_MODE"), "monochrome");
  EXPECT_EQ(value(seen, "IPP_ORIENTATION_REQUESTED"), "landscape");
  EXPECT_EQ(value(seen, "IPP_JOB_NAME"), "Lab job \xC3\xB1");
  EXPECT_EQ(value(seen, "IPP_JOB_ORIGINATING_USER_NAME"), "tolvaske");
  EXPECT_EQ(value(seen, "IPP_DOCUMENT_FORMAT_SUPPLIED"), "application/pdf");
  // An attribute that was not asked for must be missing altogether. Sending even a harmless value
  // would override the printer's own default.
  for (const char* unasked : {"IPP_MEDIA", "IPP_MEDIA_COL", "IPP_PRINT_QUALITY", "IPP_PAGE_RANGES", "IPP_FINISHINGS",
                              "IPP_OUTPUT_BIN", "IPP_PRINTER_RESOLUTION"})
    EXPECT_EQ(value(seen, unasked), "<absent>") << unasked;
  // The sizes are compared as text because the record holds strings. Equal sizes show that the
  // document was not cut short.
  EXPECT_EQ(seen.size, std::to_string(fs::file_size(lab("PDF"))));
  EXPECT_EQ(seen.magic, "%PDF");
}

TEST(LabPrint, OneSidedPortraitColourJobSendsNeitherSidesNorOrientation) {
  REQUIRE_LAB();
  // A copy count of 0 is raised to 1, as both the message and IPP_COPIES show below.
  auto result = ipp::print_document(lab("PDF_URI"), lab("PDF"), {.title = "", .copies = 0, .color = true}, kShort);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(result->message, fmt::format("Job {} submitted (1 copies, sent as-is)", result->job_id));
  EXPECT_EQ(follow(lab("PDF_URI"), result->job_id, terminal), 9);
  Seen seen = seen_by("pdf", result->job_id);
  EXPECT_EQ(value(seen, "IPP_COPIES"), "1");
  EXPECT_EQ(value(seen, "IPP_PRINT_COLOR_MODE"), "color");
  // One-sided and portrait are expressed by leaving the attribute out, so the printer's defaults
  // decide these two.
  EXPECT_EQ(value(seen, "IPP_SIDES"), "<absent>");
  EXPECT_EQ(value(seen, "IPP_ORIENTATION_REQUESTED"), "<absent>");
  EXPECT_EQ(value(seen, "IPP_JOB_ORIGINATING_USER_NAME"), "tolvaske");
}

TEST(LabPrint, PrintersWithoutPdfGetAConvertedDocument) {
  REQUIRE_LAB();
  struct Case {
    const char* uri;
    const char* printer;
    const char* format;
    const char* magic;
  };
  // Neither printer lists PDF, so both force a conversion. The first four bytes tell the results
  // apart: "RaS2" opens PWG raster and "%!PS" opens PostScript.
  for (const Case& c : {Case{"RASTER_URI", "raster", "image/pwg-raster", "RaS2"},
                        Case{"PS_URI", "ps", "application/postscript", "%!PS"}}) {
    SCOPED_TRACE(c.printer);
    auto result = ipp::print_document(lab(c.uri), lab("PDF"), {.title = "converted"}, kShort);
    ASSERT_TRUE(result.has_value()) << error_of(result);
    EXPECT_TRUE(result->converted);
    EXPECT_EQ(result->document_format, c.format);
    EXPECT_EQ(result->message, fmt::format("Job {} submitted (1 copies, rendered via cupsfilter)", result->job_id));
    EXPECT_EQ(follow(lab(c.uri), result->job_id, terminal), 9);
    Seen seen = seen_by(c.printer, result->job_id);
    // The declared format has to be that of the converted data. With application/pdf still
    // declared, the printer would read the document as the wrong type.
    EXPECT_EQ(value(seen, "IPP_DOCUMENT_FORMAT_SUPPLIED"), c.format);
    EXPECT_EQ(seen.magic, c.magic);
  }
}

TEST(LabPrint, TwoConversionsAtTheSameMomentEachSendTheirOwnDocument) {
  REQUIRE_LAB();
  // std::launch::async forces a thread of its own. The default policy may defer the work until
  // get(), and the two conversions would then run one after the other.
  auto to_raster = std::async(std::launch::async, [] {
    return ipp::print_document(lab("RASTER_URI"), lab("PDF"), {.title = "at once"}, kShort);
  });
  auto to_ps = std::async(std::launch::async,
                          [] { return ipp::print_document(lab("PS_URI"), lab("PDF"), {.title = "at once"}, kShort); });
  // Both results are collected before the first assertion, so both submissions have ended before
  // anything is judged.
  auto raster = to_raster.get();
  auto ps = to_ps.get();
  ASSERT_TRUE(raster.has_value()) << error_of(raster);
  ASSERT_TRUE(ps.has_value()) << error_of(ps);
  EXPECT_EQ(follow(lab("RASTER_URI"), raster->job_id, terminal), 9);
  EXPECT_EQ(follow(lab("PS_URI"), ps->job_id, terminal), 9);
  // Source and title are the same for both jobs, only the target differs. If the conversions
  // shared an output file, one printer would show the other's opening bytes.
  EXPECT_EQ(seen_by("raster", raster->job_id).magic, "RaS2");
  EXPECT_EQ(seen_by("ps", ps->job_id).magic, "%!PS");
}

TEST(LabJobs, FailingPrintCommandAbortsTheJob) {
  REQUIRE_LAB();
  auto result = ipp::print_document(lab("FAIL_URI"), lab("PDF"), {.title = "doomed"}, kShort);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  // 8 is aborted. The submission itself succeeds, so a failure while printing can be learned only
  // by asking for the job's state afterwards.
  EXPECT_EQ(follow(lab("FAIL_URI"), result->job_id, terminal), 8);
}

TEST(LabJobs, CancelAProcessingJob) {
  REQUIRE_LAB();
  auto result = ipp::print_document(lab("SLOW_URI"), lab("PDF"), {.title = "cancel me"}, kShort);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  // The cancel must meet a job that is already being processed (5). If that state is missed,
  // follow() runs to its time limit and the assertion ends the test before the cancel.
  ASSERT_EQ(follow(lab("SLOW_URI"), result->job_id, [](int32_t s) { return s == 5; }), 5);
  auto cancel = ipp::cancel_job(lab("SLOW_URI"), result->job_id, kShort);
  ASSERT_TRUE(cancel.has_value()) << error_of(cancel);
  EXPECT_EQ(follow(lab("SLOW_URI"), result->job_id, terminal), 7);
  // The job is in its final state 7 by now, so a second cancel is refused and the IPP status name
  // is passed on in the error.
  auto again = ipp::cancel_job(lab("SLOW_URI"), result->job_id, kShort);
  EXPECT_EQ(error_of(again), "Printer rejected cancel (ClientErrorNotPossible)");
}

// The names the agent sends its jobs under, the longest ids' included, are
// taken, and listed again as they were sent, finished jobs among the rest,
// with the time they were made on the clock the printer's up-time counts on.
TEST(LabJobs, TheAgentsJobNamesAreTakenAndListedAsSent) {
  REQUIRE_LAB();
  // The ids have 3, 240 and 5000 characters. print_document refuses titles above 255 bytes, so
  // job_name has to shorten the last one for the submission to succeed.
  for (const std::string& order_id : {std::string("A17"), std::string(240, 'y'), std::string(5000, 'x')}) {
    const std::string name = backend::processor::job_name(order_id, 3);
    // Taken before the job exists, this reading is the lower bound for the job's creation time.
    const auto up_before = ipp::query_printer_up_time(lab("PDF_URI"), kShort);
    ASSERT_TRUE(up_before) << error_of(up_before);
    auto result = ipp::print_document(lab("PDF_URI"), lab("PDF"), {.title = name}, kShort);
    ASSERT_TRUE(result.has_value()) << error_of(result);
    EXPECT_EQ(follow(lab("PDF_URI"), result->job_id, terminal), 9) << order_id.size();
    auto jobs = ipp::get_jobs(lab("PDF_URI"), kShort);
    ASSERT_TRUE(jobs.has_value()) << error_of(jobs);
    const auto listed =
        std::find_if(jobs->begin(), jobs->end(), [&](const ipp::JobInfo& job) { return job.id == result->job_id; });
    // The assertion guards the dereferences below: a job missing from the list leaves the end
    // iterator.
    ASSERT_NE(listed, jobs->end()) << order_id.size();
    EXPECT_EQ(listed->name, name);
    EXPECT_EQ(listed->state, 9);
    // Both times are optional, so they are checked before they are read.
    ASSERT_TRUE(listed->created_up_time && listed->answered_up_time) << "the printer tells the job's age";
    // The readings must run up_before <= created <= answered <= up_after. The printer's up-time
    // counts whole seconds, so equal neighbours such as 100, 100, 101, 101 are fine and strict
    // comparisons would fail on a fast run.
    EXPECT_GE(*listed->created_up_time, *up_before);
    EXPECT_LE(*listed->created_up_time, *listed->answered_up_time);
    const auto up_after = ipp::query_printer_up_time(lab("PDF_URI"), kShort);
    ASSERT_TRUE(up_after) << error_of(up_after);
    EXPECT_GE(*up_after, *listed->answered_up_time);
  }
}

TEST(LabJobs, UnknownJobIsRejected) {
  REQUIRE_LAB();
  // The printer has given out no job with this id. Status query and cancel word their errors
  // differently but carry the same IPP status name.
  EXPECT_EQ(error_of(ipp::query_job_state(lab("PDF_URI"), 99999, kShort)),
            "Printer rejected job status request (ClientErrorNotFound)");
  EXPECT_EQ(error_of(ipp::cancel_job(lab("PDF_URI"), 99999, kShort)), "Printer rejected cancel (ClientErrorNotFound)");
}

TEST(LabDiscovery, FindsEveryAnnouncedPrinterOnce) {
  REQUIRE_LAB();
  auto started = std::chrono::steady_clock::now();
  auto found = ipp::discover_printers(3, kShort);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found.has_value()) << error_of(found);
  // The scan lasts its full 3 seconds; it does not stop early once announcements have come in.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);  // the scan plus bounded queries, not the silent peer's default 30 s

  std::map<std::string, models::PrinterInfo> by_name;
  std::vector<std::string> names;
  for (const auto& p : *found) {
    // names keeps the order and any repeats of the result, which the map loses. The order checks
    // at the end need the former, the lookups the latter.
    names.push_back(p.name);
    by_name[p.name] = p;
  }
  std::set<std::string> uris;
  // insert() returns false in `second` for a URI that is already in the set.
  for (const auto& p : *found) EXPECT_TRUE(uris.insert(p.uri).second) << "twice: " << p.uri;

  // Answering printers are named by their URI (the alias announcement of the
  // PDF printer has the same URI, so it adds nothing).
  for (const char* name : {"PDF_URI", "RASTER_URI", "PS_URI", "FAIL_URI", "SLOW_URI"}) {
    // The check has to come before operator[], which would quietly insert an empty record for a
    // missing name.
    ASSERT_TRUE(by_name.contains(lab(name))) << name;
    const auto& p = by_name[lab(name)];
    EXPECT_EQ(p.uri, lab(name));
    EXPECT_NE(p.state, 0);  // it answered (the slow printer may still be busy)
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.port, 0);
  }
  ASSERT_TRUE(by_name.contains(lab("GHOST_NAME")));
  // A printer that was announced but does not answer stays in the list. It keeps its announced
  // name, and host and port are filled, unlike for the printers above.
  const auto& ghost = by_name[lab("GHOST_NAME")];
  EXPECT_EQ(ghost.uri, "http://127.0.0.1:8641/ghost");
  EXPECT_EQ(ghost.state_label, "Unreachable");
  EXPECT_EQ(ghost.state, 0);
  EXPECT_EQ(ghost.host, "127.0.0.1");
  EXPECT_EQ(ghost.port, 8641);
  ASSERT_TRUE(by_name.contains(lab("QUIET_NAME")));
  const auto& quiet = by_name[lab("QUIET_NAME")];
  EXPECT_EQ(quiet.uri, "http://127.0.0.1:8640/");
  EXPECT_EQ(quiet.state_label, "Unreachable");
  // Five answering printers plus the ghost and the quiet one make 7; the alias would be an eighth.
  EXPECT_EQ(found->size(), 7u);

  // Lower-cased order: the URIs ("http://...") before "lab ghost" and "lab quiet",
  // though "Lab Ghost" would come first by bytes.
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    std::string la = a, lb = b;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be when char is signed.
    for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return la < lb;
  });
  EXPECT_EQ(names, expected);
  // These two positions are checked apart from the sort above, so they hold even if the comparison
  // there were changed.
  EXPECT_EQ(names[names.size() - 2], lab("GHOST_NAME"));
  EXPECT_EQ(names.back(), lab("QUIET_NAME"));
}

}  // namespace
}  // namespace tolvaske
