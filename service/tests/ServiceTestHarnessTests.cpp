// The service tests' own way of running commands: a command that outlives
// its bound is killed with what it started and fails its test with what it
// printed, instead of holding the suite until CTest gives up on it; a
// command that ends in time is told as it ended.
#include "RunCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ServiceTestHarnessTest {

TEST(ServiceTestHarness, ACommandPastItsBoundIsKilledWithWhatItStartedAndSaysSo)
{
    // The shell waits for a child of its own, which must go too: left
    // running, it would hold what the test's command started.
    const servicetest::TRun Run = servicetest::RunCommand("sleep 600 & echo $!; wait", 1);

    EXPECT_TRUE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, -1);
    EXPECT_NE(Run.Output.find("--- still running after 1 s; its processes then ---"), std::string::npos) << Run.Output;
    const std::string Child = Run.Output.substr(0, Run.Output.find('\n'));
    ASSERT_FALSE(Child.empty()) << Run.Output;
    // Gone, or a zombie nobody reaped: either way no longer running.
    const auto Running = [&] {
        std::ifstream Stat("/proc/" + Child + "/stat");
        std::string Pid, Name, State;
        return Stat >> Pid >> Name >> State && State != "Z";
    };
    for (int Look = 0; Look < 1000 && Running(); ++Look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Running()) << Run.Output;
}

TEST(ServiceTestHarness, ACommandThatEndsInTimeGivesItsOutputAndExitCode)
{
    const struct {
        const char* Command;
        int ExitCode;
        const char* Output;
    } Cases[] = {
        {"printf 'a\\nb'", 0, "a\nb"},
        {"echo out; exit 3", 3, "out\n"},
        {"kill -9 $$", -1, ""},
    };
    for (const auto& Case : Cases) {
        const servicetest::TRun Run = servicetest::RunCommand(Case.Command);
        EXPECT_FALSE(Run.TimedOut) << Case.Command;
        EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Case.Command;
        EXPECT_EQ(Run.Output, Case.Output) << Case.Command;
    }
}

} // namespace ServiceTestHarnessTest
