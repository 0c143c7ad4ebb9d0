/*
 * Splits a descriptor's bytes into lines inside one fixed buffer. next() returns the text from
 * start_ up to the next line feed. Before reading more, it moves an unfinished line to the
 * buffer's front. A zero-byte read sets eof_, so a final line without a line feed is still
 * returned once, and later calls return 0.
 */
#include "tools/modeapply/line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace kestrun::modeapply {

int LineReader::next(std::string_view* line) {
    for (;;) {
        const char* base = buffer_.data();
        const void* feed = memchr(base + start_, '\n', end_ - start_);
        size_t length = 0;
        bool found = false;
        if (feed != nullptr) {
            length = static_cast<size_t>(static_cast<const char*>(feed) - (base + start_));
            found = true;
        } else if (eof_ && end_ > start_) {
            length = end_ - start_;
            found = true;
        } else if (eof_) {
            return 0;
        }
        if (found) {
            std::string_view text(base + start_, length);
            // The line feed is skipped only when one was found; an unterminated last line consumes
            // just its own bytes.
            start_ += length + (feed != nullptr ? 1 : 0);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            *line = text;
            return 1;
        }
        // No line feed in the buffer: move the partial line to the front and
        // read more, unless it already fills the buffer.
        if (end_ - start_ == buffer_.size()) return kLineTooLong;
        if (start_ > 0) {
            memmove(buffer_.data(), base + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        // A read interrupted by a signal is retried; any other failure returns its negative errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) {
            eof_ = true;
        } else {
            end_ += static_cast<size_t>(n);
        }
    }
}

}  // namespace kestrun::modeapply
