#include "advertise/avahi_service_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/sysroot.h"

namespace kestrun {
namespace {

class RealFileSyscalls final : public FileSyscalls {
  public:
    int open(const char* path, int flags, mode_t mode) override {
        return ::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return ::write(fd, data, size);
    }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
};

// 0 or the errno of the first call that failed.
int writeAndClose(FileSyscalls& sys, int fd, std::string_view content) {
    int err = 0;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = sys.write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // An existing file keeps its old mode through O_TRUNC; avahi-daemon reads
    // the file as its own unprivileged user, so it must be world-readable.
    if (err == 0 && sys.fchmod(fd, 0644) != 0) err = errno;
    // Delayed-allocation and network file systems report a full disk only
    // here; such a file is as good as a failed write.
    if (err == 0 && sys.fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (sys.close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

}  // namespace

FileSyscalls& FileSyscalls::real() {
    static RealFileSyscalls sys;
    return sys;
}

int writeAvahiServiceFile(std::string_view content, FileSyscalls& sys) {
    const std::string path = sysPath(kAvahiServiceFile);
    int fd = sys.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        logError("Error %d opening /etc/avahi/services/kestrund.service, %s", err, strerror(err));
        return 0;
    }
    int err = writeAndClose(sys, fd, content);
    if (err != 0) {
        logError("Error %d writing /etc/avahi/services/kestrund.service, %s", err, strerror(err));
        ::unlink(path.c_str());
        return 0;
    }
    return 1;
}

void removeAvahiServiceFile() {
    // unlink removes a link itself, never what it points to.
    ::unlink(sysPath(kAvahiServiceFile).c_str());
}

}  // namespace kestrun
