// The test binaries' main: GoogleTest's, except that a suite whose SetUpTestSuite failed (a peer
// that did not start, say) ends the binary with a failure before its first case. GoogleTest
// would list each of those cases as "[  SKIPPED ]", which CTest counts as skipped, so a broken
// peer would leave the run green.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class StopOnBrokenSuite : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr || !suite->ad_hoc_test_result().Failed()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the suite's set-up failed (above), so %s cannot run\n", suite->name(),
                 info.name());
    std::fflush(stderr);
    std::_Exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopOnBrokenSuite);
  return RUN_ALL_TESTS();
}
