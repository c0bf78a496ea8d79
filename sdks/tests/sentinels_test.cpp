// The sentinel errors hold their identity and message from before the first dynamic
// initialisation: a copy taken by another translation unit's static is the sentinel.
#include <gtest/gtest.h>

#include <string_view>

#include "acceleration/http.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/socket.hpp"
#include "sentinel_copies.hpp"

namespace {

// One row per sentinel. copy and sentinel are references, so the checks look at the
// namespace-scope objects themselves and not at fresh copies made when the table is built.
struct Case {
  std::string_view name;
  const sentinel_copies::Copy& copy;
  const tessivo::Error& sentinel;
  std::string_view message;
};

TEST(Sentinels, CopiedByAnotherTranslationUnitsStaticAreTheSentinels) {
  const Case cases[] = {
      {"ErrNoCredential", sentinel_copies::kNoCredential, quorvex::ErrNoCredential,
       "quorvex: set QUORVEX_API_KEY and QUORVEX_API_SECRET, or QUORVEX_ACCELERATION_CUSTOMER_ID "
       "for a local router"},
      {"ErrSocketClosed", sentinel_copies::kSocketClosed, quorvex::ErrSocketClosed,
       "quorvex: the socket is not open"},
      {"ErrCanceled", sentinel_copies::kCanceled, acceleration::ErrCanceled, "context canceled"},
      {"ErrDeadlineExceeded", sentinel_copies::kDeadlineExceeded, acceleration::ErrDeadlineExceeded,
       "context deadline exceeded"},
      {"ErrForked", sentinel_copies::kForked, acceleration::ErrForked,
       "made before fork(): a child process cannot use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the text read during static initialisation; the next check asks the copied error
    // for its message now, so both moments are covered.
    EXPECT_EQ(c.copy.message, c.message);
    EXPECT_EQ(c.copy.error.Message(), c.message);
    EXPECT_EQ(c.copy.error.Cause(), nullptr);
    EXPECT_TRUE(tessivo::Is(c.copy.error, c.sentinel));
    EXPECT_TRUE(tessivo::Is(tessivo::Error::Wrap("call", c.copy.error), c.sentinel));
    // A new error with the same text must not match: Is has to go by identity, not by message.
    EXPECT_FALSE(tessivo::Is(tessivo::Error(std::string(c.message)), c.sentinel));
    for (const Case& other : cases) {
      // Rows are told apart by the address of their sentinel, so each copy is checked against the
      // four others.
      if (&other.sentinel != &c.sentinel) {
        EXPECT_FALSE(tessivo::Is(c.copy.error, other.sentinel));
      }
    }
  }
}

}  // namespace
