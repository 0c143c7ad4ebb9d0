/*
 * Runs MdnsResponderThread against a scripted fake responder from fakeFactory and checks its
 * registration, restart and stop behaviour. Each test first loads the shared FakeScript under its
 * mutex with results and callbacks. It then starts the thread, waits on counters the fake or the
 * thread advances, and stops the thread. Finally it checks the fake's call log and the captured
 * log text. The property store is cleared around every test, so a service type set by one test
 * cannot change the type another registers.
 */
#include "advertise/mdns_responder_thread.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/property_store.h"
#include "fake_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::LogCapture;
using testing::waitFor;

class ResponderThreadTest : public ::testing::Test {
  protected:
    // Clearing before and after matters because TypeIsReadAtEachStartWithTheSslPrefix sets
    // MDNSServiceName, which would otherwise replace the default service type in later tests.
    void SetUp() override { propertyStore().clear(); }
    void TearDown() override { propertyStore().clear(); }

    // A zero restart delay by default lets the failure tests cycle from shutdown to the next init
    // without waiting. The 10 ms step timeout keeps each responder step short.
    std::unique_ptr<MdnsResponderThread> make(
        std::chrono::milliseconds restartDelay = std::chrono::milliseconds(0)) {
        ResponderSettings s;
        s.instanceName = "LIRRA USB Sharing";
        s.serialNumber = "serial-1";
        s.listenPort = 12801;
        s.restartDelay = restartDelay;
        s.stepTimeout = std::chrono::milliseconds(10);
        // The fake records into script, a fixture member that outlives the thread returned here.
        return std::make_unique<MdnsResponderThread>(fakeFactory(&script), s);
    }
    // Counts exact matches only. For a log of {"init", "shutdown", "init"}, count("init") is 2 and
    // count("ini") is 0.
    size_t count(const std::string& call) {
        size_t n = 0;
        for (const auto& c : script.callLog()) n += c == call;
        return n;
    }

    FakeScript script;
    LogCapture log;
};

TEST_F(ResponderThreadTest, RegistersTheRecordAndStopsWithGoodbyesInOrder) {
    {
        // The responder thread reads these fields, so every write takes script.mu, and all of them
        // happen before start().
        MutexLock l(&script.mu);
        script.callbacks.push_back({RegistrationStatus::kRegistered, 0});
    }
    auto t = make();
    ASSERT_EQ(t->start(), 0);
    ASSERT_TRUE(waitFor([&] { return t->registrations() == 1; }));
    t->stop();
    // ended() is true as soon as stop() returns, so stop waits for the thread to finish.
    // Deregister comes before shutdown in the expected order.
    EXPECT_TRUE(t->ended());
    EXPECT_EQ(script.callLog(), (std::vector<std::string>{
                                    "init", "register:LIRRA USB Sharing|_lrusb._tcp|serial-1|12801",
                                    "deregister", "shutdown"}));
}

TEST_F(ResponderThreadTest, TypeIsReadAtEachStartWithTheSslPrefix) {
    // setProperty returns 1 here on success. With tls set, "_ssl" is put in front of the
    // configured type, so "_other._tcp" becomes "_ssl_other._tcp".
    ASSERT_EQ(setProperty("MDNSServiceName", "_other._tcp"), 1);
    ResponderSettings s;
    s.instanceName = "n (SSL)";
    s.serialNumber = "x";
    s.listenPort = 1;
    s.tls = true;
    s.stepTimeout = std::chrono::milliseconds(10);
    MdnsResponderThread t(fakeFactory(&script), s);
    ASSERT_EQ(t.start(), 0);
    // One completed step shows that register ran before stop is asked for.
    ASSERT_TRUE(waitFor([&] { return script.steps.load() > 0; }));
    t.stop();
    EXPECT_EQ(count("register:n (SSL)|_ssl_other._tcp|x|1"), 1u);
}

TEST_F(ResponderThreadTest, FailedInitialisationIsLoggedOnceAndEndsTheThread) {
    {
        MutexLock l(&script.mu);
        // Three failures are queued but only one init is expected, so a failed init ends the
        // thread instead of restarting it.
        script.initResults = {-5, -5, -5};
    }
    auto t = make();
    ASSERT_EQ(t->start(), 0);
    ASSERT_TRUE(waitFor([&] { return t->ended(); }));
    EXPECT_EQ(script.inits.load(), 1);
    EXPECT_TRUE(log.contains("Error -5 initializing the mDNS system"));
    t->stop();  // joins a thread that already ended
}

TEST_F(ResponderThreadTest, FailedRegistrationShutsDownAndStartsAgain) {
    {
        MutexLock l(&script.mu);
        script.registerResults = {-7};
    }
    auto t = make();
    ASSERT_EQ(t->start(), 0);
    // Two inits show a restart happened, and a step shows the second round got past init.
    ASSERT_TRUE(waitFor([&] { return script.inits.load() >= 2 && script.steps.load() > 0; }));
    t->stop();
    EXPECT_TRUE(log.contains("There was an error registering the dnssd service -7"));
    auto calls = script.callLog();
    ASSERT_GE(calls.size(), 4u);
    // Nothing to deregister after a refused registration.
    EXPECT_EQ(calls[2], "shutdown");
    // The expected order is init, refused register, shutdown, then init again.
    EXPECT_EQ(calls[3], "init");
}

// One registration callback the fake delivers, and what must follow from it.
struct CallbackCase {
    const char* name;
    RegistrationStatus status;
    int code;
    // The value the fake returns from the rename call. A nonzero value must be logged with its
    // code.
    int renameResult;
    const char* expectCall;  // nullptr: none
    const char* expectLog;   // nullptr: none
};

// Named in test output instead of a byte dump.
void PrintTo(const CallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistrationCallback : public ResponderThreadTest,
                             public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(RegistrationCallback, Outcome) {
    // Each case queues exactly one callback after the registration.
    const CallbackCase& c = GetParam();
    {
        MutexLock l(&script.mu);
        script.callbacks.push_back({c.status, c.code});
        script.renameResult = c.renameResult;
    }
    auto t = make();
    ASSERT_EQ(t->start(), 0);
    // The step after the callback shows it was handled.
    ASSERT_TRUE(waitFor([&] { return script.steps.load() >= 2; }));
    t->stop();
    if (c.expectCall != nullptr) {
        EXPECT_EQ(count(c.expectCall), 1u);
    } else {
        // With no expected call, the check is that a conflict rename did not happen.
        EXPECT_EQ(count("rename:LIRRA USB Sharing #2"), 0u);
    }
    if (c.expectLog != nullptr) {
        EXPECT_TRUE(log.contains(c.expectLog)) << log.text();
    }
    EXPECT_EQ(script.inits.load(), 1) << "a callback never restarts the responder";
}

// A conflict renames with a " #2" suffix. A failed rename logs its code. Any other status warns
// with the full name "instance.type.local." and the code. Registered logs nothing.
const CallbackCase kCallbackCases[] = {
    {"ConflictRenames", RegistrationStatus::kNameConflict, -1, 0, "rename:LIRRA USB Sharing #2",
     nullptr},
    {"FailedRenameLogged", RegistrationStatus::kNameConflict, -1, -3, "rename:LIRRA USB Sharing #2",
     "Error -3 renaming dnssd service"},
    {"OtherStatusWarns", RegistrationStatus::kFailed, -42, 0, nullptr,
     "mdns callback: LIRRA USB Sharing._lrusb._tcp.local. Unknown Status -42"},
    {"RegisteredIsQuiet", RegistrationStatus::kRegistered, 0, 0, nullptr, nullptr},
};

// The generator uses each case's name, so the test ids read
// Cases/RegistrationCallback.Outcome/ConflictRenames and so on.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationCallback, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResponderThreadTest, StopDuringTheRestartPauseEndsTheThread) {
    {
        MutexLock l(&script.mu);
        script.registerResults = {-7};
    }
    // With an hour's restart delay, the thread sits in its pause after the refused registration.
    // stop() has to cut the pause short, or the test would hang, and no second init may follow.
    auto t = make(std::chrono::hours(1));
    ASSERT_EQ(t->start(), 0);
    ASSERT_TRUE(waitFor([&] { return count("shutdown") == 1; }));
    t->stop();
    EXPECT_TRUE(t->ended());
    EXPECT_EQ(script.inits.load(), 1);
}

TEST_F(ResponderThreadTest, StopBeforeTheThreadRunsSkipsTheResponder) {
    auto t = make();
    // The thread has not been created yet, so stop must not join.
    t->stop();  // never created: nothing to join
    EXPECT_FALSE(t->created());
    EXPECT_EQ(script.inits.load(), 0);
}

TEST_F(ResponderThreadTest, ThreadThatCannotBeCreatedIsNeverJoined) {
    auto t = make();
    // The next thread start fails, start() reports -EAGAIN, and stop() must not join a thread that
    // does not exist.
    Thread::failStartForTesting(1);
    EXPECT_EQ(t->start(), -EAGAIN);
    EXPECT_FALSE(t->created());
    t->stop();
    EXPECT_EQ(script.inits.load(), 0);
}

TEST_F(ResponderThreadTest, ResponderRunsOnWhenTheWatcherCannotBeCreated) {
    {
        MutexLock l(&script.mu);
        script.callbacks.push_back({RegistrationStatus::kRegistered, 0});
    }
    auto t = make();
    // First start: the responder thread; second: its watcher.
    Thread::failStartForTesting(2);
    ASSERT_EQ(t->start(), 0);
    ASSERT_TRUE(waitFor([&] { return t->registrations() == 1; }));
    t->stop();
    EXPECT_TRUE(t->ended());
}

}  // namespace
}  // namespace kestrun
