#include "core/settings.h"

#include "core/settings_table.h"

namespace kestrun {

namespace {
// The table is constant-initialised, so its defaults are in before any
// dynamic initialiser could read the snapshot.
ServerSettings gSettings = defaultServerSettings();
}  // namespace

const ServerSettings& serverSettings() {
    return gSettings;
}
ServerSettings& mutableServerSettings() {
    return gSettings;
}

}  // namespace kestrun
