// modesnap: records the type, nine permission bits, owner and group of every
// path git tracks under a root directory, and of each tracked path's
// immediate parent, in root/.gitpermissions, one line per path:
//   path;type;mode;user:group
// sorted bytewise by path. The root gets two "." lines.
//
// The new record is written beside the old one and renamed over it only when
// complete, so a failed run leaves the previous record as it was.
#pragma once

#include <string>

#include "tools/common/tool_log.h"

namespace kestrun::modesnap {

using tools::Logger;

// Runs one snapshot of root ("/" for the real tool). git is run as
// "git --git-dir=<root>/.git ls-files -z" in the root directory. Returns the
// process exit status: 0 after a complete run, 1 after a fatal error.
int runModesnap(const std::string& root, Logger& log);

}  // namespace kestrun::modesnap
