// Starting a program this tree built. A cross build runs its tests under
// qemu-user, and a program a test starts must run under it too: nothing
// (binfmt_misc) is assumed to do that for a bare exec of a foreign binary.
#pragma once

#include <string>
#include <vector>

namespace kestrun::testing {

// The emulator's words followed by argv; argv itself in a native build.
std::vector<std::string> emulated(std::vector<std::string> argv);

// Whether this test runs under a cross build's emulator: a few things the
// kernel shows or allows (the system call a thread is blocked in, some
// prctl options) are the emulator's there, not the program's.
bool underEmulator();

// The same as a NULL-ended array for exec*, pointing into storage, which
// must outlive its use. Built before a fork, so that the child only execs.
std::vector<char*> execArgv(std::vector<std::string>& storage);

}  // namespace kestrun::testing
