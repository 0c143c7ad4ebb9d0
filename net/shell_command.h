// Runs an administrator's command through the system shell.
#pragma once

#include <string>

namespace kestrun {

// Runs "/bin/sh -c command" and waits for it, with the server's environment or
// envp. 0 with *waitStatus set, or -errno when the shell could not be started.
[[nodiscard]] int runShellCommand(const std::string& command, int* waitStatus,
                                  char* const* envp = nullptr);

}  // namespace kestrun
