// The avahi daemon's service file: written once at start, removed at stop.
//
// avahi-daemon watches its services directory and announces what it finds
// there; a file it cannot read whole would announce nothing, so every failure
// here (open, write, sync, close) leaves no file behind and the caller falls
// back to the built-in responder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kestrun {

inline constexpr const char* kAvahiServicesDir = "/etc/avahi/services";
inline constexpr const char* kAvahiServiceFile = "/etc/avahi/services/kestrund.service";

// The system calls of a file write; tests replace it to fail one of them.
class FileSyscalls {
  public:
    virtual ~FileSyscalls() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    static FileSyscalls& real();
};

// Writes content to the service file (under the sysroot) with mode 0644,
// never through a symbolic link. 1 written; 0 failed, the error logged
// ("Error %d opening ..." or "Error %d writing ...") and no file left.
[[nodiscard]] int writeAvahiServiceFile(std::string_view content,
                                        FileSyscalls& sys = FileSyscalls::real());

// Deletes the service file when it exists; a file already gone is no error.
void removeAvahiServiceFile();

}  // namespace kestrun
