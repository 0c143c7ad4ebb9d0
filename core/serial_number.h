// The server's serial number: the MAC address, without colons, of the first
// qualifying network interface in alphabetical order.
#pragma once

#include <string>

namespace kestrun {

// Accepts e*, v*, w*, mlan*, lan*, and p* without a "."; never "." or "..".
bool netInterfaceNameFilter(const char* name);

// The serial number found under /sys/class/net (through sysPath), or the empty
// text. Logs "Did not find any MAC!" when names were listed but none qualified.
std::string loadSerialNumber();

}  // namespace kestrun
