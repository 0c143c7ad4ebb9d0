/*
 * Writes log lines to one file descriptor. log() prefixes the local time when it can be formatted,
 * adds a line feed and writes the whole line, retrying after EINTR and partial writes. logf()
 * formats into a 512-byte stack buffer, and formats again into a heap string of the reported
 * length when the text does not fit.
 */
#include "tools/common/tool_log.h"

#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kestrun::tools {

void Logger::log(std::string_view message) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    size_t n = 0;
    if (localtime_r(&now, &local) != nullptr) {
        n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    // n stays 0 when localtime_r fails or strftime's result does not fit, so the line then has no
    // time prefix.
    std::string line(stamp, n);
    line.append(message);
    line.push_back('\n');
    // One write per line keeps lines whole when several writers share the fd.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // An error other than EINTR, or a zero-byte write, drops the rest of the line silently.
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

void Logger::logf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        log(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    // One extra byte is needed for vsnprintf's terminating NUL, which the resize then drops.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the va_list, so it must be started again.
    va_start(args, format);
    (void)vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    log(big);
}

}  // namespace kestrun::tools
