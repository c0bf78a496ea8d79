/*
 * Checks which failed attempts may be sent to the router a second time, and how an error's text
 * reads once a cause is attached to it. Both tests build errors by hand in the shape the relay
 * gives them, so no connection or event loop is needed.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(ClassifyFailure, OnlyWhatTheRouterCannotHaveActedOnIsSentAgain) {
  const tessivo::Error router("read response: connection reset by peer");
  const tessivo::Error stale("read response: end of stream", ErrStaleConnection);
  const tessivo::Error unsent("write request: broken pipe", ErrStaleUnsent);
  const auto body = tessivo::Error::Wrap("read request body: bad chunk", ErrClientBody);
  const auto gone = tessivo::Error::Wrap("client went away: end of stream", ErrClientGone);
  // The first row retries, and the next three each turn off one flag of it, which shows that a
  // stale connection needs all three. The last three rows have every flag set, so there the cause
  // alone decides.
  const struct {
    const char* name;
    tessivo::Error error;
    bool first, replayable, safe;
    AfterFailure want;
  } cases[] = {
      {"stale, safe to repeat", stale, true, true, true, AfterFailure::kRetry},
      {"stale, not safe to repeat", stale, true, true, false, AfterFailure::kBadGateway},
      {"stale, the body was not kept", stale, true, false, true, AfterFailure::kBadGateway},
      {"stale, second attempt", stale, false, true, true, AfterFailure::kBadGateway},
      {"unsent, not safe to repeat", unsent, true, true, false, AfterFailure::kRetry},
      {"unsent, second attempt", unsent, false, true, false, AfterFailure::kBadGateway},
      {"the router failed", router, true, true, true, AfterFailure::kBadGateway},
      {"the client's body", body, true, true, true, AfterFailure::kBadRequest},
      {"the client left", gone, true, true, true, AfterFailure::kClientGone},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's output; EXPECT_EQ lets the remaining rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyFailure(c.error, c.first, c.replayable, c.safe), c.want);
  }
}

// The causes only classify: what the client and the log are told reads as it always did.
TEST(ClassifyFailure, CausesLeaveTheMessageAsItWas) {
  // The constructor keeps the cause out of the text, while Wrap appends the cause's own message
  // after a colon.
  EXPECT_EQ(tessivo::Error("read response: end of stream", ErrStaleConnection).Message(),
            "read response: end of stream");
  EXPECT_EQ(tessivo::Error::Wrap("client went away: eof", ErrClientGone).Message(),
            "client went away: eof: client went away");
}

}  // namespace
}  // namespace gateway
