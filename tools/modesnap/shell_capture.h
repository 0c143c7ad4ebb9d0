// Runs one shell command and captures its standard output whole.
#pragma once

#include <string>

namespace kestrun::modesnap {

// Runs "/bin/bash -c command" with its working directory at dir, standard
// error sent to /dev/null. Returns 1 with the output in *output when the
// command exited with status 0; otherwise 0 with the reason ("exit status 128",
// or the failed system call and its error) in *errorText.
[[nodiscard]] int runShellCapture(const std::string& dir, const std::string& command,
                                  std::string* output, std::string* errorText);

}  // namespace kestrun::modesnap
