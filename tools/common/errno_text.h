// Error texts of the permission tools: "operation path: strerror" or "operation: strerror".
#pragma once

#include <string>

namespace kestrun::tools {

std::string errnoText(const char* operation, const std::string& path, int err);
std::string errnoText(const char* operation, int err);

}  // namespace kestrun::tools
