// Figures of another process, read from /proc with plain read(2). A stream
// would not do: when the process, or one of its threads, ends while its file
// is read, read(2) fails with ESRCH and libstdc++'s file buffer throws from
// inside the library, which ends a sampling thread and with it the test
// process. An entry that vanished is reported as gone, never as a figure.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrun::testing {

// The whole file into *out (unchanged on failure): 1, or -errno; -ENOENT and
// -ESRCH mean that the process or thread it describes is gone.
int readProcFile(const std::string& path, std::string* out);

// A field of /proc/PID/status ("VmHWM", "VmRSS", "Threads") in the file's own
// unit; -1 when the process is gone or has no such field.
long procStatusField(pid_t pid, const char* name);

// The parent of pid; -1 when pid is gone.
pid_t procParent(pid_t pid);

// The processes whose parent is pid, as of one pass over /proc.
int childProcessCount(pid_t pid);

// The processes whose command line holds text, as of one pass over /proc.
int processesNaming(const std::string& text);

}  // namespace kestrun::testing
