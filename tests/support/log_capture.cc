/*
 * Redirects the daemon's log to a file in its own scratch directory until destruction restores
 * stderr. Every query rereads that file whole, so it sees all lines logged so far.
 */
#include "tests/support/log_capture.h"

#include <cstdio>

#include "core/log.h"

namespace kestrun::testing {

LogCapture::LogCapture() : path_(dir_ / "log") {
    FILE* f = fopen(path_.c_str(), "ae");
    if (f != nullptr) setLogFile(f);
}

LogCapture::~LogCapture() {
    setLogFile(stderr);
}

std::string LogCapture::text() const {
    return readFile(path_);
}

bool LogCapture::contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
}

size_t LogCapture::count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    // Restarting one byte past each hit is what counts overlapping matches: "aa" in "aaa" gives 2.
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace kestrun::testing
