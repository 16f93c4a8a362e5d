// The job query the agent makes before it cancels or takes up a job: its
// state and the name it was given.
#include <gtest/gtest.h>

#include "ipp/ipp.h"
#include "ipp_peer.h"

namespace tolvaske {
namespace {

using testing_support::error_of;
using testing_support::IppPeer;
using testing_support::ipp_response;

// The canned answer carries both values, so the first half checks the reading. The second half
// looks at the request the peer kept, including the job id 12 that was passed in.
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
  // A request without requested-attributes asks for everything, so the printer is free to send the
  // name along with the state.
  EXPECT_FALSE(ippFindAttribute(sent, "requested-attributes", IPP_TAG_ZERO)) << "every job attribute is wanted";
}

// The three answers have no job-name, one of the integer type, and one with two names. None of
// them is a single name, so the name reads as empty, while the state is still delivered and the
// query succeeds.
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
  // Each round replaces the peer's answer for the same operation, so one peer serves all three.
  for (const auto& fill : answers) {
    peer.answer(IPP_OP_GET_JOB_ATTRIBUTES, ipp_response(0, fill));
    auto job = ipp::query_job(peer.uri(), 1);
    ASSERT_TRUE(job) << error_of(job);
    EXPECT_EQ(job->state, 9);
    EXPECT_EQ(job->name, "");
  }
}

// A rejected request, an accepted one without a state and a refused connection give the wording
// used for the state query alone. A name without a state is not enough for success.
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

}  // namespace
}  // namespace tolvaske
