// The job-state query, Cancel-Job and Get-Jobs, and the job query the agent
// makes before it cancels or takes up a job: its state and the name it was
// given.
#include <gtest/gtest.h>

#include <algorithm>

#include "clock.h"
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

// The state and the name come back from a single request. The peer keeps that request, so its
// version, job id and user can be checked after the call.
TEST(IppJobQuery, SendsTheJobStateQueryAndReadsStateAndName) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, [](ipp_t* r) {
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
                ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "A17-2");
              }));
  auto job = ipp::query_job(peer.uri(), 12);
  ASSERT_TRUE(job) << error_of(job);
  EXPECT_EQ(job->state, 5);
  EXPECT_EQ(job->name, "A17-2");

  ipp_t* sent = peer.last(IPP_OP_GET_JOB_ATTRIBUTES);
  ASSERT_TRUE(sent);
  EXPECT_EQ(ippGetVersion(sent, nullptr), 1);
  EXPECT_EQ(ippGetInteger(ippFindAttribute(sent, "job-id", IPP_TAG_INTEGER), 0), 12);
  EXPECT_STREQ(ippGetString(ippFindAttribute(sent, "requesting-user-name", IPP_TAG_NAME), 0, nullptr), "tolvaske");
  EXPECT_FALSE(ippFindAttribute(sent, "requested-attributes", IPP_TAG_ZERO)) << "every job attribute is wanted";
}

// Only a single value of a name type counts as a name. An absent one, the integer 7 and the pair
// "A-0", "A-1" all read as "", and the pair is not cut down to its first entry.
TEST(IppJobQuery, ANameThatIsNoNameReadsEmpty) {
  IppPeer peer;
  const std::function<void(ipp_t*)> answers[] = {
      [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9); },
      [](ipp_t* r) {
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-name", 7);
      },
      [](ipp_t* r) {
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
        const char* names[] = {"A-0", "A-1"};
        ippAddStrings(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", 2, nullptr, names);
      },
  };
  // The state is 9 in each answer, so a bad name must neither fail the query nor disturb the
  // state.
  for (const auto& fill : answers) {
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, fill));
    auto job = ipp::query_job(peer.uri(), 1);
    ASSERT_TRUE(job) << error_of(job);
    EXPECT_EQ(job->state, 9);
    EXPECT_EQ(job->name, "");
  }
}

// The state is the part that cannot be missing: the second answer has a usable name and still
// fails. The other two failures come from the printer's status and from the connection.
TEST(IppJobQuery, FailsAsTheJobStateQueryDoes) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0x0406));
  EXPECT_EQ(error_of(ipp::query_job(peer.uri(), 3)), "Printer rejected job status request (ClientErrorNotFound)");
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, [](ipp_t* r) {
                ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "A-0");
              }));
  EXPECT_EQ(error_of(ipp::query_job(peer.uri(), 3)), "Printer did not report job-state");
  EXPECT_TRUE(error_of(ipp::query_job("http://127.0.0.1:1/ipp/print", 3)).starts_with("Job status request failed: "));
}

// Attributes called job-state that hold no single integer or enum are passed over, and the search
// goes on to the next of that name. The value is not compared with the known states, so 42 comes
// back as 42.
TEST(IppJobs, JobStateIsTheFirstIntegerOrEnumAndPassedOnUnchecked) {
  struct Case {
    const char* what;
    std::function<void(ipp_t*)> fill;
    // nullopt stands for a row in which the query has to fail.
    std::optional<int32_t> state;
  };
  const Case cases[] = {
      {"completed", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9); }, 9},
      {"canceled", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 7); }, 7},
      {"unknown value 42", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-state", 42); }, 42},
      {"text first, then enum",
       [](ipp_t* r) {
         // The operation group comes before the job group, so the reader meets the unusable text
         // first and has to go on to the enum.
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_TEXT, "job-state", nullptr, "pending");
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
       },
       5},
      {"a list first, then one enum",
       [](ipp_t* r) {
         // A list is skipped as a whole. Taking its first value would give 3 instead of the 7 that
         // follows.
         const int states[] = {3, 9};
         ippAddIntegers(r, IPP_TAG_OPERATION, IPP_TAG_ENUM, "job-state", 2, states);
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 7);
       },
       7},
      {"keyword only", [](ipp_t* r) { add_keyword(r, IPP_TAG_JOB, "job-state", "completed"); }, std::nullopt},
      {"absent", [](ipp_t*) {}, std::nullopt},
  };
  IppPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, c.fill));
    auto state = ipp::query_job_state(peer.uri(), 3);
    if (c.state) {
      // -999 is expected in no row, so a failed query shows up as a mismatch.
      EXPECT_EQ(state.value_or(-999), *c.state);
    } else {
      EXPECT_EQ(error_of(state), "Printer did not report job-state");
    }
  }
}

TEST(IppJobs, RejectionsNameTheStatus) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0x0406));
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0x0406));
  EXPECT_EQ(error_of(ipp::query_job_state(peer.uri(), 3)), "Printer rejected job status request (ClientErrorNotFound)");
  EXPECT_EQ(error_of(ipp::cancel_job(peer.uri(), 3)), "Printer rejected cancel (ClientErrorNotFound)");
  // 0x0001 is still in the range of successful statuses, so a cancel answered with it counts as
  // done although the status is not zero.
  peer.answer(IPP_OP_CANCEL_JOB, ipp_response(0x0001));
  EXPECT_TRUE(ipp::cancel_job(peer.uri(), 3).has_value());
}

// One job group of a Get-Jobs answer.
void add_job(ipp_t* r, std::optional<int> id, std::optional<int> state, const char* name) {
  // The separator starts a new group. Without it libcups would write the attributes of successive
  // jobs, all tagged as job attributes, as one group, and the jobs would run together.
  ippAddSeparator(r);
  if (id) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", *id);
  if (name) ippAddString(r, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, name);
  if (state) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", *state);
}

// get_jobs sends two requests, and the peer gives its two answers in the order they arrive. The
// jobs of both are returned in one list, unfinished ones first, with each job's values taken from
// its own group.
TEST(IppJobs, GetJobsAsksForTheAgentsUnfinishedThenFinishedJobsAndReadsEachGroup) {
  IppPeer peer;
  peer.answer_in_turn(IPP_OP_GET_JOBS,
                      {{200, ipp_response(0,
                                          [](ipp_t* r) {
                                            add_job(r, 4, 5, "A17-1");
                                            add_job(r, std::nullopt, 5, "A17-2");  // no id: left out
                                            add_job(r, 6, std::nullopt, "A17-3");  // no state: left out
                                            // This group is written out by hand because add_job
                                            // can only give a name as text.
                                            ippAddSeparator(r);
                                            ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 8);
                                            ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 3);
                                            ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-name",
                                                          12);  // not a name
                                          })},
                       {200, ipp_response(0, [](ipp_t* r) {
                          add_job(r, 3, 9, "A17-0");
                          add_job(r, 5, 7, nullptr);  // no name: read as ""
                        })}});
  auto jobs = ipp::get_jobs(peer.uri());
  ASSERT_TRUE(jobs) << error_of(jobs);
  ASSERT_EQ(jobs->size(), 4u);
  // Six groups go in and four jobs come out: the group without an id and the one without a state
  // are dropped, while a missing or mistyped name only reads as empty.
  const std::tuple<int, int, std::string> expected[] = {{4, 5, "A17-1"}, {8, 3, ""}, {3, 9, "A17-0"}, {5, 7, ""}};
  for (size_t i = 0; i < jobs->size(); ++i)
    EXPECT_EQ(std::tuple((*jobs)[i].id, (*jobs)[i].state, (*jobs)[i].name), expected[i]) << i;

  // The two values every printer knows, never the "all" some refuse.
  EXPECT_EQ(peer.which_jobs_asked(), (std::vector<std::string>{"not-completed", "completed"}));
  // This is the later of the two requests; which-jobs of both was compared above.
  ipp_t* sent = peer.last(IPP_OP_GET_JOBS);
  ASSERT_TRUE(sent);
  EXPECT_EQ(ippGetVersion(sent, nullptr), 1);
  EXPECT_EQ(string_of(sent, "requesting-user-name"), "tolvaske");
  EXPECT_EQ(ippGetValueTag(find(sent, "which-jobs")), IPP_TAG_KEYWORD);
  // my-jobs narrows the list to the jobs of the user named in the request, so the two attributes
  // have to travel together.
  EXPECT_EQ(ippGetBoolean(ippFindAttribute(sent, "my-jobs", IPP_TAG_BOOLEAN), 0), 1);
  ipp_attribute_t* requested = find(sent, "requested-attributes");
  ASSERT_TRUE(requested);
  // The last two keywords give the creation time and the printer's clock at the moment of the
  // answer, both counted from the printer's start.
  std::vector<std::string> names;
  for (int i = 0; i < ippGetCount(requested); ++i) names.push_back(ippGetString(requested, i, nullptr));
  EXPECT_EQ(names,
            (std::vector<std::string>{"job-id", "job-name", "job-state", "time-at-creation", "job-printer-up-time"}));

  peer.answer(IPP_OP_GET_JOBS, ipp_response(0));
  // The fallback holds one element, so a failed query gives size 1 and cannot pass for an empty
  // list.
  EXPECT_EQ(ipp::get_jobs(peer.uri()).value_or(std::vector<ipp::JobInfo>(1)).size(), 0u) << "no job at all";
}

// One kind of printer refuses the value "all", the other takes it to mean unfinished jobs only.
// Asking for the two standard values in turn finds both jobs on either of them.
TEST(IppJobs, GetJobsFindsFinishedJobsOnPrintersThatKnowOnlyTheStandardValues) {
  testing_support::JobBook habits[] = {{.refuses_all = true}, {.all_means_unfinished = true}};
  // The book is a copy, so the jobs can be filled in without touching the table of habits.
  for (testing_support::JobBook book : habits) {
    IppPeer peer;
    book.jobs = {{1, 9, "A-0"}, {2, 5, "A-1"}};
    peer.keep_jobs(book);
    auto jobs = ipp::get_jobs(peer.uri());
    ASSERT_TRUE(jobs) << error_of(jobs);
    ASSERT_EQ(jobs->size(), 2u);
    // A-1 has state 5 and is unfinished, so it comes before A-0, although A-0 has the lower id.
    EXPECT_EQ((*jobs)[0].name, "A-1");
    EXPECT_EQ((*jobs)[1].name, "A-0");
  }
}

// Only the printer's own up-times are read: a date says nothing that its
// up-time just before a send could be set against.
TEST(IppJobs, GetJobsTellsWhenEachJobWasMadeOnThePrintersOwnClock) {
  // The same book is served twice, once with up-times and once with dates. The dates must leave
  // both fields empty and not be converted.
  for (const bool as_dates : {false, true}) {
    SCOPED_TRACE(as_dates ? "date-time-at-creation" : "up-times");
    IppPeer peer;
    testing_support::JobBook book;
    book.jobs = {{1, 9, "A-0"}, {2, 9, "A-1"}, {3, 5, "A-2"}};
    // Job 2 is left out on purpose and stands for a job whose age the printer does not tell.
    book.ages = {.seconds = {{1, 600}, {3, 0}}, .as_dates = as_dates};
    // The peer's clock runs on during the query, so it is read before and after, and the answers
    // are checked against that span. With 1000 before and 1002 after, job 1, made 600 seconds ago,
    // must show a creation time between 400 and 402.
    const int up_before = peer.up_time();
    peer.keep_jobs(book);
    auto jobs = ipp::get_jobs(peer.uri());
    const int up_after = peer.up_time();
    ASSERT_TRUE(jobs) << error_of(jobs);
    ASSERT_EQ(jobs->size(), 3u);
    // Jobs are looked up by id because the list is not in id order: the unfinished job 3 is
    // returned ahead of the finished ones.
    const auto job = [&](int id) {
      return *std::find_if(jobs->begin(), jobs->end(), [&](const ipp::JobInfo& j) { return j.id == id; });
    };
    EXPECT_FALSE(job(2).created_up_time) << "a job that tells no age";
    EXPECT_FALSE(job(2).answered_up_time);
    for (const int id : {1, 3}) {
      if (as_dates) {
        EXPECT_FALSE(job(id).created_up_time);
        EXPECT_FALSE(job(id).answered_up_time);
        continue;
      }
      // Both values have to be present before they are dereferenced below.
      ASSERT_TRUE(job(id).created_up_time && job(id).answered_up_time) << id;
      EXPECT_GE(*job(id).answered_up_time, up_before);
      EXPECT_LE(*job(id).answered_up_time, up_after);
    }
    if (as_dates) continue;
    EXPECT_GE(*job(1).created_up_time, up_before - 600);
    EXPECT_LE(*job(1).created_up_time, up_after - 600);
    EXPECT_GE(*job(3).created_up_time, up_before);
  }
}

// The canned answer holds no attributes, so the up-time that arrives is the one the peer adds by
// itself. The later steps take that away, then reject the request, then fail at the HTTP level,
// and each gives its own error.
TEST(IppJobs, ThePrintersUpTimeIsAskedOnItsOwn) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0));
  const int before = peer.up_time();
  auto up = ipp::query_printer_up_time(peer.uri());
  ASSERT_TRUE(up) << error_of(up);
  EXPECT_GE(*up, before);
  EXPECT_LE(*up, peer.up_time());
  ipp_t* asked = peer.last(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ASSERT_NE(asked, nullptr);
  ipp_attribute_t* requested = ippFindAttribute(asked, "requested-attributes", IPP_TAG_KEYWORD);
  ASSERT_NE(requested, nullptr);
  // Nothing but the up-time is asked for, which keeps this query apart from the longer status
  // query.
  EXPECT_EQ(ippGetCount(requested), 1);
  EXPECT_STREQ(ippGetString(requested, 0, nullptr), "printer-up-time");

  // The request itself still succeeds here; only the value is missing, so the error names the
  // attribute.
  peer.tell_up_time(false);
  EXPECT_EQ(error_of(ipp::query_printer_up_time(peer.uri())), "Printer did not report printer-up-time");
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, ipp_response(0x0400));
  EXPECT_EQ(error_of(ipp::query_printer_up_time(peer.uri())), "Printer rejected request: ClientErrorBadRequest");
  peer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, testing_support::Answer{503, ""});
  EXPECT_EQ(error_of(ipp::query_printer_up_time(peer.uri())), "IPP request failed: HTTP request error: 503");
}

// The four errors come from four steps: the printer's status, the HTTP status, the parsing of the
// URI and the building of the message. The last two use no peer.
TEST(IppJobs, GetJobsFailuresNameTheStep) {
  IppPeer peer;
  peer.answer(IPP_OP_GET_JOBS, ipp_response(0x040B));
  EXPECT_EQ(error_of(ipp::get_jobs(peer.uri())),
            "Printer rejected job list request (ClientErrorAttributesOrValuesNotSupported)");
  peer.answer(IPP_OP_GET_JOBS, testing_support::Answer{500, ""});
  EXPECT_EQ(error_of(ipp::get_jobs(peer.uri())), "Job list request failed: HTTP request error: 500");
  EXPECT_EQ(error_of(ipp::get_jobs("ipp://exa mple/")), "Invalid printer URI 'ipp://exa mple/': invalid uri character");
  EXPECT_EQ(error_of(ipp::get_jobs("ipp://h/" + std::string(1100, 'p'))),
            "Failed to build Get-Jobs: invalid string length: 1108, max: 1023");
}

}  // namespace
}  // namespace tolvaske
