// The drivers_autoprobe switch on a fixture file: what is written when, and
// the start-up step's failure.
#include "devices/autoprobe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/property_store.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/emulator.h"
#include "tests/support/log_capture.h"

namespace kestrun {
namespace {

constexpr const char* kSwitch = "/sys/bus/usb/drivers_autoprobe";

class AutoprobeTest : public ::testing::Test {
  protected:
    void TearDown() override { propertyStore().clear(); }
    // The kernel shows "1\n"; the server writes one character: a file that
    // still ends in a newline was not written.
    std::string switchText() { return fx_.read(kSwitch); }

    testing::SysfsFixture fx_;
    testing::LogCapture log_;
    SavedAutoprobe saved_;
};

TEST_F(AutoprobeTest, SetWritesOnlyWhenTheValueDiffers) {
    struct Case {
        const char* found;
        char value;
        const char* after;
    } cases[] = {
        {"1\n", '1', "1\n"}, {"0\n", '0', "0\n"}, {"1\n", '0', "0"},
        {"0\n", '1', "1"},   {"", '0', "0"},      {"x\n", '1', "1"},
    };
    for (const Case& c : cases) {
        fx_.write(kSwitch, c.found);
        EXPECT_EQ(setDriversAutoprobe(c.value), 1) << c.found << " -> " << c.value;
        EXPECT_EQ(switchText(), c.after) << c.found << " -> " << c.value;
    }
}

// Start 1 -> 0, a client turns it on in between, exit writes back the 1
// found at start even though AutoAttachToKernel reads "1" by then.
TEST_F(AutoprobeTest, SavedValueIsRestoredWhateverTheSettingSaysNow) {
    fx_.write(kSwitch, "1\n");
    ASSERT_TRUE(saved_.saveAndDisableDriversAutoprobe());
    EXPECT_EQ(switchText(), "0");
    handleAutoprobeOnRequest();
    EXPECT_EQ(switchText(), "1");
    EXPECT_TRUE(log_.contains("Turned drivers_autoprobe ON"));
    handleAutoprobeOffRequest();
    EXPECT_TRUE(log_.contains("Turned drivers_autoprobe OFF"));
    ASSERT_EQ(setProperty("AutoAttachToKernel", "1"), 1);
    EXPECT_EQ(saved_.restoreDriversAutoprobe(), 1);
    EXPECT_EQ(switchText(), "1");
    // Once only: a second restore writes nothing.
    fx_.write(kSwitch, "0\n");
    EXPECT_EQ(saved_.restoreDriversAutoprobe(), 1);
    EXPECT_EQ(switchText(), "0\n");
}

TEST_F(AutoprobeTest, AlreadyOffAtStartIsNeitherWrittenNorRestored) {
    fx_.write(kSwitch, "0\n");
    ASSERT_TRUE(saved_.saveAndDisableDriversAutoprobe());
    EXPECT_EQ(switchText(), "0\n");
    EXPECT_EQ(saved_.restoreDriversAutoprobe(), 1);
    EXPECT_EQ(switchText(), "0\n");
}

TEST_F(AutoprobeTest, NothingSavedNothingRestored) {
    fx_.write(kSwitch, "0\n");
    EXPECT_EQ(saved_.restoreDriversAutoprobe(), 1);
    EXPECT_EQ(switchText(), "0\n");
}

TEST_F(AutoprobeTest, MissingSwitchFailsTheStartAndTheRequests) {
    ASSERT_EQ(::unlink(fx_.path(kSwitch).c_str()), 0);
    EXPECT_FALSE(saved_.saveAndDisableDriversAutoprobe());
    EXPECT_TRUE(
        log_.contains("Error 2 opening auto_probe to obtain the current value. Do you have "
                      "usb support in your kernel?"))
        << log_.text();
    // Nothing saved: nothing written at exit.
    EXPECT_EQ(saved_.restoreDriversAutoprobe(), 1);
    handleAutoprobeOffRequest();
    EXPECT_TRUE(log_.contains("Error 2 opening auto_probe failed"));
    EXPECT_TRUE(log_.contains("Turned drivers_autoprobe OFF"));
}

#ifdef KESTRUND_BINARY
// The daemon on a fixture root without USB support: AutoAttachToKernel "0"
// ends the start with exit code 5 and says why.
TEST_F(AutoprobeTest, DaemonWithoutTheSwitchExitsWithFive) {
    ASSERT_EQ(::unlink(fx_.path(kSwitch).c_str()), 0);
    fx_.write("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    std::string config = fx_.path("/config.ini");
    std::string logFile = fx_.path("/kestrund.log");
    std::ofstream(config) << "AutoAttachToKernel=0\nUseAVAHI=0\nTCPPort=0\n";
    std::vector<std::string> command =
        kestrun::testing::emulated({KESTRUND_BINARY, "-c", config, "-r", logFile});
    std::vector<char*> argv = kestrun::testing::execArgv(command);
    const pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kestrun::testing::dieWithParent(parent);
        setenv("KESTRUND_TEST_SYSROOT", fx_.path("").c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    std::stringstream log;
    log << std::ifstream(logFile).rdbuf();
    EXPECT_NE(log.str().find("opening auto_probe to obtain the current value. Do you have usb "
                             "support in your kernel?"),
              std::string::npos)
        << log.str();
}
#endif

}  // namespace
}  // namespace kestrun
