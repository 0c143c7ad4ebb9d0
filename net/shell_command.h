// Runs an administrator's command through the system shell.
#pragma once

#include "core/text.h"

namespace kestrun {

// Runs "/bin/sh -c command.text" and waits for it, with the server's
// environment plus command.environment (which replaces inherited variables of
// the same names). 0 with *waitStatus set, or -errno when the shell could not
// be started.
[[nodiscard]] int runShellCommand(const ShellCommand& command, int* waitStatus);

}  // namespace kestrun
