// The process's lifetime: signals sent to this very process, ending or not.
#include "platform/process/lifetime.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::process {
namespace {

using End = ProcessLifetime::End;

void sendToSelf(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }

class EndingSignal : public ::testing::TestWithParam<int> {};

// Sent by another thread while Wait starts: before it or during it, the end is seen.
TEST_P(EndingSignal, SentToTheProcessEndsWait) {
    ProcessLifetime lifetime;
    std::thread sender([] { sendToSelf(GetParam()); });
    EXPECT_EQ(lifetime.Wait(), End::kSignal);
    sender.join();
}

// One that comes while the process is still starting is kept until Wait.
TEST_P(EndingSignal, KeptUntilWait) {
    ProcessLifetime lifetime;
    sendToSelf(GetParam());
    EXPECT_EQ(lifetime.Wait(), End::kSignal);
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, EndingSignal, ::testing::Values(SIGINT, SIGTERM));

TEST(ProcessLifetimeTest, ServeFailedEndsWaitWithTheError) {
    ProcessLifetime lifetime;
    std::thread reporter([&] { lifetime.ServeFailed(Error("accept: too many open files")); });
    EXPECT_EQ(lifetime.Wait(), End::kServeFailed);
    EXPECT_EQ(lifetime.Failure().text(), "accept: too many open files");
    reporter.join();
}

// SIGHUP runs the action each time and never ends the process: the only end
// here is the failure the second reload reports. The first SIGHUP comes
// before there is an action and is kept for it.
TEST(ProcessLifetimeTest, HangupRunsTheReloadAndNeverEnds) {
    ProcessLifetime lifetime;
    sendToSelf(SIGHUP);
    int reloads = 0;  // on the thread that runs Wait
    lifetime.OnReload([&] {
        if (++reloads == 1) {
            sendToSelf(SIGHUP);
        } else {
            lifetime.ServeFailed(Error("enough"));
        }
    });
    EXPECT_EQ(lifetime.Wait(), End::kServeFailed);
    EXPECT_EQ(reloads, 2);
}

// While the process stops, every further signal is reported, on the
// lifetime's own thread, and StopWatching ends that thread.
TEST(ProcessLifetimeTest, FurtherSignalsWhileStopping) {
    ProcessLifetime lifetime;
    sendToSelf(SIGTERM);
    ASSERT_EQ(lifetime.Wait(), End::kSignal);
    std::atomic<int> further{0};
    std::promise<void> second;
    lifetime.WatchFurtherSignals([&] {
        if (further.fetch_add(1) == 1) second.set_value();
    });
    sendToSelf(SIGINT);
    sendToSelf(SIGTERM);
    second.get_future().wait();
    lifetime.StopWatching();
    lifetime.StopWatching();
    EXPECT_EQ(further.load(), 2);
}

// Each file read again in order, one line each; a failure keeps the value in force.
TEST(ReloadFilesTest, ReadsEachAgainAndSaysHowItWent) {
    bool broken = false;
    Reloadable<const int> good("access rules", "/etc/a.toml", [](const std::string&) -> Result<std::shared_ptr<const int>> {
        return std::make_shared<const int>(1);
    });
    Reloadable<const int> flaky("TLS certificate", "/etc/c.pem",
                                [&broken](const std::string& origin) -> Result<std::shared_ptr<const int>> {
                                    if (broken) return fail(origin + ": no certificate");
                                    return std::make_shared<const int>(2);
                                });
    ASSERT_TRUE(flaky.Reload());
    const std::shared_ptr<const int> inForce = flaky.Current();
    broken = true;
    std::vector<std::string> lines;
    const std::vector<ReloadableFile*> files{&flaky, &good};
    ReloadFiles(files, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Received SIGHUP: keeping the TLS certificate in force: /etc/c.pem: no certificate",
                         "Received SIGHUP: access rules read again from /etc/a.toml"}));
    EXPECT_EQ(flaky.Current(), inForce);
    ASSERT_NE(good.Current(), nullptr);
    EXPECT_EQ(*good.Current(), 1);
}

TEST(DescriptorLimitTest, SoftLimitRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RaiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace platform::process
