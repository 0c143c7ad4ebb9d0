#include "core/settings.h"

namespace kestrun {

namespace {
ServerSettings gSettings;
}  // namespace

const ServerSettings& serverSettings() {
    return gSettings;
}
ServerSettings& mutableServerSettings() {
    return gSettings;
}

}  // namespace kestrun
