// Temporary stand-in until the core's platform detection is merged.
#pragma once
#include <cstdint>
namespace kestrun {
struct PlatformInfo { uint8_t hasAvahiServicesDir = 0; };
const PlatformInfo& platformInfo();
PlatformInfo& mutablePlatformInfo();
bool avahiServicesDirExists();
}  // namespace kestrun
