// modeapply: reads root/.gitpermissions (lines "path;type;mode;user:group",
// as modesnap writes them) and sets each listed path's nine permission bits,
// owner and group again where they differ. Every run also sets the mode of
// every directory and clears set-user-id, set-group-id and sticky bits, which
// the record does not hold.
//
// It runs as root over the whole file system, so no path is ever resolved
// through a symbolic link: each component is opened without following links
// and the last one is changed relative to its parent. A recorded path that now
// passes through a link, or is one where a file or directory was recorded, is
// skipped; a "symbolic link" line changes only the link's own owner.
#pragma once

#include <string>

#include "tools/common/tool_log.h"

namespace kestrun::modeapply {

using tools::Logger;

// Applies root/.gitpermissions under root ("/" for the real tool). Returns
// the process exit status: 0 when the whole file was read (single paths may
// have failed), 1 after a fatal error.
int runModeapply(const std::string& root, Logger& log);

}  // namespace kestrun::modeapply
