// Reads a file line by line through a fixed 64 KiB buffer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrun::modeapply {

class LineReader {
  public:
    // Longest line accepted, not counting its line feed (a carriage return
    // before the line feed counts).
    static constexpr size_t kMaxLine = 65535;
    // next()'s result for a line longer than kMaxLine.
    static constexpr int kLineTooLong = -10000;

    explicit LineReader(int fd) : fd_(fd), buffer_(kMaxLine + 1) {}

    // 1: *line is the next line without its line feed and without a carriage
    // return before it, valid until the next call; the last line need not end
    // with a line feed. 0: end of file. -errno: read failed. kLineTooLong.
    [[nodiscard]] int next(std::string_view* line);

  private:
    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace kestrun::modeapply
