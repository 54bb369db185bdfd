// Suites of every kind the CTest registration must tell apart, for
// scripts/harness-check; the suite's name says what CTest must call it.
// Not part of the tree's tests: these fail on purpose.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

// The exact case that once passed for skipped: GoogleTest's summary of a
// suite whose only test fails reads "[  PASSED  ] 0 tests", as a suite
// whose tests all skipped does.
TEST(OneFailingFailed, Fails) { EXPECT_EQ(1, 2) << "fails on purpose"; }

TEST(AllSkippingSkipped, First) { GTEST_SKIP() << "skips on purpose"; }
TEST(AllSkippingSkipped, Second) { GTEST_SKIP() << "skips on purpose"; }

TEST(PassingPassed, First) { EXPECT_EQ(2, 1 + 1); }
TEST(PassingPassed, Second) { EXPECT_TRUE(true); }

TEST(FailingAndSkippingFailed, Fails) { EXPECT_EQ(1, 2) << "fails on purpose"; }
TEST(FailingAndSkippingFailed, Skips) { GTEST_SKIP() << "skips on purpose"; }

TEST(PassingAndSkippingPassed, Passes) { EXPECT_EQ(2, 1 + 1); }
TEST(PassingAndSkippingPassed, Skips) { GTEST_SKIP() << "skips on purpose"; }

// Every test skipped, then the leak check at the exit reports a leak and
// the process exits non-zero: the sanitizer's word must win.
std::uintptr_t hidden_block = 0;

TEST(SkippingThenLeakingFailed, Leaks) {
  // Kept only in a form the leak checker cannot follow, so the block is
  // unreachable whatever registers and stack slots still hold.
  hidden_block = reinterpret_cast<std::uintptr_t>(std::malloc(64)) ^ ~std::uintptr_t{0};
  GTEST_SKIP() << "skips after leaking on purpose";
}

// Killed by a signal after a skip: no summary, no result file.
TEST(SkippingThenCrashingFailed, Skips) { GTEST_SKIP() << "skips on purpose"; }
TEST(SkippingThenCrashingFailed, Aborts) { std::abort(); }

// A test that ends the process with exit code 0 runs no further tests and
// leaves no result: not a pass.
TEST(EndingEarlyFailed, Exits) { std::exit(0); }

// Its only test is disabled, and would fail: GoogleTest runs nothing and
// exits 0 ("Running 0 tests"), which must not read as a pass.
TEST(DisabledOnlyNotRun, DISABLED_Fails) { EXPECT_EQ(1, 2) << "fails on purpose"; }

// Hangs far past its time-out (two seconds, set in CMakeLists.txt): CTest
// must end it and call it timed out. Bounded all the same, so that a
// registration without a time-out shows as a pass after a while instead of
// stalling the check for good.
TEST(HangingTimeout, Sleeps) { std::this_thread::sleep_for(std::chrono::seconds(100)); }

}  // namespace
