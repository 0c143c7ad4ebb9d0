// Service-manager notification against real datagram receivers, on a path and
// on an abstract name.
#include "core/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "core/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

// Owns one datagram socket bound to a path or an abstract name; the notifier sends to it and the
// test reads back the single datagram it received.
class Receiver {
  public:
    // name: a path, or "@name" for the abstract namespace (bound without a NUL).
    explicit Receiver(const std::string& name)
        : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Zero-filling the address matters: the bound length below covers only the name's bytes,
        // so nothing past them may be stray data.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        // For "@name" the '@' byte is overwritten with NUL, so the abstract address is NUL plus
        // the rest of the name, and the length below counts no trailing NUL.
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // Failure is kept in bound_ rather than asserted here, because a gtest ASSERT cannot run
        // inside a constructor; each test checks bound() before it relies on the socket.
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    bool bound() const { return bound_; }
    std::string receive() {
        pollfd p{fd_.get(), POLLIN, 0};
        // Waits at most 30 s; the marker strings returned on timeout or recv failure can never
        // equal an expected message, so a lost datagram fails the comparison instead of blocking
        // the test.
        if (poll(&p, 1, 30000) != 1) return "<nothing received>";
        char buf[1024];
        ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        return n < 0 ? "<recv failed>" : std::string(buf, static_cast<size_t>(n));
    }

  private:
    UniqueFd fd_;
    bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
  protected:
    // Tests set NOTIFY_SOCKET in the process-wide environment, so it is cleared after each test to
    // keep it from reaching the next one.
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyTest, UnusableTargets) {
    unsetenv("NOTIFY_SOCKET");
    // With NOTIFY_SOCKET unset there is nothing to notify, and 0 is returned rather than an error.
    EXPECT_EQ(notifyServiceManager(0, "READY=1"), 0);
    for (const char* bad : {"/", "@", "relative/path", "x", ""}) {
        setenv("NOTIFY_SOCKET", bad, 1);
        // Each of these names, a bare "/" or "@", a relative path, one character or an empty
        // string, is refused with the same negative code before anything is sent.
        EXPECT_EQ(notifyServiceManager(0, "READY=1"), -22) << bad;
    }
    setenv("NOTIFY_SOCKET", "/nonexistent-dir/notify.sock", 1);
    // A well-formed absolute path whose directory does not exist fails later, at the send, with a
    // different negative code.
    EXPECT_EQ(notifyServiceManager(0, "READY=1"), -2);
}

TEST_F(NotifyTest, DatagramReachesAPathReceiver) {
    kestrun::testing::TempDir dir;
    std::string path = dir / "notify.sock";
    Receiver receiver(path);
    ASSERT_TRUE(receiver.bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // A return of 1 means the datagram was sent; the %lu argument shows that the text is formatted
    // printf-style before sending.
    EXPECT_EQ(notifyServiceManager(0, "STATUS=Successfully started\nREADY=1\nMAINPID=%lu", 4242ul),
              1);
    EXPECT_EQ(receiver.receive(), "STATUS=Successfully started\nREADY=1\nMAINPID=4242");
}

TEST_F(NotifyTest, DatagramReachesAnAbstractReceiverAndIsCut) {
    std::string name = "@kestrund-notify-test-" + std::to_string(getpid());
    Receiver receiver(name);
    ASSERT_TRUE(receiver.bound());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notifyServiceManager(0, "STATUS=Server failed to start\nERRNO=%u", 5u), 1);
    EXPECT_EQ(receiver.receive(), "STATUS=Server failed to start\nERRNO=5");
    std::string longText(400, 'x');
    EXPECT_EQ(notifyServiceManager(0, "STATUS=%s", longText.c_str()), 1);
    // A datagram is cut to 254 bytes: the 7 bytes of "STATUS=" leave 247 of the 400 'x's, and the
    // call still returns 1.
    EXPECT_EQ(receiver.receive(), "STATUS=" + std::string(254 - 7, 'x'));
}

}  // namespace
}  // namespace kestrun
