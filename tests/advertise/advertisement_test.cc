#include "advertise/advertisement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "advertise/avahi_service_file.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/sysroot.h"
#include "fake_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::waitFor;

const char kInfoLine[] = "Linux AVAHI daemon not installed, using built-in mdns server instead";
const char kExpectedFile[] =
    "<service-group>\n\t<name>LIRRA USB Sharing</name>\n\t<service protocol=\"ipv4\">\n"
    "\t\t<type>_lrusb._tcp</type>\n\t\t<port>40001</port>\n"
    "\t\t<txt-record>serial-42</txt-record>\n\t</service>\n</service-group>";

class AdvertisementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        propertyStore().clear();
        setSysRootForTesting(root.path());
        std::filesystem::create_directories(root.path() + "/etc/avahi/services");
        params.serialNumber = "serial-42";
        params.listenPort = 40001;
        params.hasAvahiServicesDir = true;
        adv.setResponderTimingForTesting(std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(10));
    }
    void TearDown() override {
        adv.stopAdvertisement();
        setSysRootForTesting("");
        propertyStore().clear();
    }
    std::string filePath() const { return root.path() + kAvahiServiceFile; }
    bool fileExists() const {
        struct stat st;
        return lstat(filePath().c_str(), &st) == 0;
    }
    bool responderRan() {
        return adv.responderThread() != nullptr && waitFor([&] { return script.inits.load() > 0; });
    }

    TempDir root;
    LogCapture log;
    FakeScript script;
    Advertisement adv{fakeFactory(&script)};
    AdvertisementParams params;
};

TEST_F(AdvertisementTest, ServiceFileWhereAvahiRunsAndRemovedAtStop) {
    mode_t old = umask(077);
    adv.startAdvertisement(params);
    umask(old);
    EXPECT_TRUE(adv.avahiFileWritten());
    EXPECT_EQ(adv.responderThread(), nullptr);
    EXPECT_EQ(readFile(filePath()), kExpectedFile);
    struct stat st;
    ASSERT_EQ(stat(filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "avahi-daemon reads it as its own user";
    adv.stopAdvertisement();
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(script.inits.load(), 0);
}

TEST_F(AdvertisementTest, ExistingFileIsReplacedAndMadeReadable) {
    int fd = open(filePath().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, std::string(4000, 'x').data(), 4000), 4000);
    close(fd);
    adv.startAdvertisement(params);
    EXPECT_EQ(readFile(filePath()), kExpectedFile);
    struct stat st;
    ASSERT_EQ(stat(filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(AdvertisementTest, UseAvahiOffAdvertisesNothing) {
    params.useAvahi = false;
    adv.startAdvertisement(params);
    EXPECT_FALSE(adv.useAvahi());
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(adv.responderThread(), nullptr);
    adv.stopAdvertisement();
    EXPECT_EQ(script.inits.load(), 0);
}

TEST_F(AdvertisementTest, ServiceFileSwitchedOffUsesTheResponderQuietly) {
    ASSERT_EQ(setProperty("UseAVAHIServiceFile", "0"), 1);
    adv.startAdvertisement(params);
    EXPECT_TRUE(responderRan());
    EXPECT_FALSE(fileExists());
    EXPECT_FALSE(log.contains(kInfoLine));
}

TEST_F(AdvertisementTest, NoAvahiDirectoryAtStartUpUsesTheResponderQuietly) {
    params.hasAvahiServicesDir = false;
    adv.startAdvertisement(params);
    EXPECT_TRUE(responderRan());
    EXPECT_FALSE(fileExists());
    EXPECT_FALSE(log.contains(kInfoLine));
}

TEST_F(AdvertisementTest, DirectoryGoneSinceStartUpFallsBackWithTheInfoLine) {
    std::filesystem::remove(root.path() + "/etc/avahi/services");
    adv.startAdvertisement(params);
    EXPECT_TRUE(responderRan());
    EXPECT_TRUE(log.contains(kInfoLine));
    EXPECT_FALSE(log.contains("Error"));
}

TEST_F(AdvertisementTest, ResponderStopsAtStopAdvertisement) {
    params.hasAvahiServicesDir = false;
    adv.startAdvertisement(params);
    ASSERT_TRUE(responderRan());
    adv.stopAdvertisement();
    EXPECT_EQ(adv.responderThread(), nullptr);
    auto calls = script.callLog();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "shutdown");
}

struct OpenFailureCase {
    const char* name;
    void (*prepare)(const std::string& path, const std::string& root);
    const char* expectedError;
};

// Named in test output instead of a byte dump.
void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

const OpenFailureCase kOpenFailures[] = {
    {"SymbolicLinkNotFollowed",
     [](const std::string& path, const std::string& root) {
         ASSERT_EQ(symlink((root + "/target").c_str(), path.c_str()), 0);
     },
     "Error 40 opening /etc/avahi/services/kestrund.service, "},
    {"DirectoryInTheWay",
     [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
     "Error 21 opening /etc/avahi/services/kestrund.service, "},
};

class ServiceFileOpenFailure : public AdvertisementTest,
                               public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(ServiceFileOpenFailure, FallsBackToTheResponder) {
    GetParam().prepare(filePath(), root.path());
    adv.startAdvertisement(params);
    EXPECT_FALSE(adv.avahiFileWritten());
    EXPECT_TRUE(responderRan());
    EXPECT_TRUE(log.contains(GetParam().expectedError)) << log.text();
    EXPECT_TRUE(log.contains(kInfoLine));
    struct stat st;
    EXPECT_NE(lstat((root.path() + "/target").c_str(), &st), 0) << "the link was followed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceFileOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdvertisementTest, FullDiskRemovesTheFileAndFallsBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    // The kernel's always-full device, standing where the file goes.
    ASSERT_EQ(mknod(filePath().c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    adv.startAdvertisement(params);
    EXPECT_FALSE(adv.avahiFileWritten());
    EXPECT_TRUE(responderRan());
    EXPECT_TRUE(log.contains("Error 28 writing /etc/avahi/services/kestrund.service, "))
        << log.text();
    EXPECT_TRUE(log.contains(kInfoLine));
    EXPECT_FALSE(fileExists());
}

TEST_F(AdvertisementTest, FileRemovedBySomeoneElseIsNoErrorAtStop) {
    adv.startAdvertisement(params);
    ASSERT_TRUE(adv.avahiFileWritten());
    ASSERT_EQ(unlink(filePath().c_str()), 0);
    std::string before = log.text();
    adv.stopAdvertisement();
    EXPECT_EQ(log.text(), before);
}

// Fails one chosen call with EIO; everything else goes to the kernel.
class FailingSyscalls final : public FileSyscalls {
  public:
    explicit FailingSyscalls(std::string which) : which_(std::move(which)) {}
    int open(const char* path, int flags, mode_t mode) override {
        return fail("open") ? -1 : real().open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        if (which_ == "short-write" && size > 1) return real().write(fd, data, size / 2);
        return fail("write") ? -1 : real().write(fd, data, size);
    }
    int fchmod(int fd, mode_t mode) override {
        return fail("fchmod") ? -1 : real().fchmod(fd, mode);
    }
    int fsync(int fd) override { return fail("fsync") ? -1 : real().fsync(fd); }
    int close(int fd) override {
        // The descriptor is gone either way, as with close(2).
        int r = real().close(fd);
        return fail("close") ? -1 : r;
    }

  private:
    bool fail(const char* call) {
        if (which_ != call) return false;
        errno = EIO;
        return true;
    }
    std::string which_;
};

struct SyscallCase {
    const char* call;
    int expected;  // result of writeAvahiServiceFile
    const char* logText;
};

// Named in test output instead of a byte dump.
void PrintTo(const SyscallCase& c, std::ostream* os) {
    *os << c.call;
}

class ServiceFileSyscallFailure : public AdvertisementTest,
                                  public ::testing::WithParamInterface<SyscallCase> {};

TEST_P(ServiceFileSyscallFailure, ErrorLeavesNoFile) {
    const SyscallCase& c = GetParam();
    FailingSyscalls sys(c.call);
    EXPECT_EQ(writeAvahiServiceFile(kExpectedFile, sys), c.expected);
    if (c.expected == 1) {
        EXPECT_EQ(readFile(filePath()), kExpectedFile) << "partial writes are continued";
    } else {
        EXPECT_FALSE(fileExists());
        EXPECT_TRUE(log.contains(c.logText)) << log.text();
    }
}

const SyscallCase kSyscallCases[] = {
    {"open", 0, "Error 5 opening /etc/avahi/services/kestrund.service, "},
    {"write", 0, "Error 5 writing /etc/avahi/services/kestrund.service, "},
    {"fchmod", 0, "Error 5 writing /etc/avahi/services/kestrund.service, "},
    {"fsync", 0, "Error 5 writing /etc/avahi/services/kestrund.service, "},
    {"close", 0, "Error 5 writing /etc/avahi/services/kestrund.service, "},
    {"short-write", 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Calls, ServiceFileSyscallFailure, ::testing::ValuesIn(kSyscallCases),
                         [](const auto& info) {
                             std::string n = info.param.call;
                             return n == "short-write" ? std::string("ShortWrite") : n;
                         });

}  // namespace
}  // namespace kestrun
