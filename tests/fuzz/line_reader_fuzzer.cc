// libFuzzer target: a permissions file as modeapply reads it, line by line
// through the reader's fixed buffer, checked against a plain split of the
// same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/modeapply/line_reader.h"

using kestrun::modeapply::LineReader;

namespace {

// The next line the file should give, or false at its end; sets *tooLong
// instead for a line the reader must refuse.
bool expectedLine(std::string_view& rest, std::string_view* line, bool* tooLong) {
    if (rest.empty()) return false;
    size_t feed = rest.find('\n');
    std::string_view text = rest.substr(0, feed);
    *tooLong = text.size() > LineReader::kMaxLine;
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    *line = text;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("permissions", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) abort();
        written += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    LineReader reader(fd);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        std::string_view want;
        bool tooLong = false;
        bool more = expectedLine(rest, &want, &tooLong);
        std::string_view got;
        int r = reader.next(&got);
        if (!more) {
            if (r != 0) abort();
            break;
        }
        if (tooLong) {
            if (r != LineReader::kLineTooLong) abort();
            break;
        }
        if (r != 1 || got != want) abort();
    }
    close(fd);
    return 0;
}
