/*
 * Builds the permission tools' error texts. The path form joins operation and path with a space,
 * then passes the result to the two-argument form, which appends ": " and strerror's text.
 */
#include "tools/common/errno_text.h"

#include <string.h>

namespace kestrun::tools {

std::string errnoText(const char* operation, const std::string& path, int err) {
    std::string text(operation);
    text += ' ';
    text += path;
    return errnoText(text.c_str(), err);
}

std::string errnoText(const char* operation, int err) {
    std::string text(operation);
    text += ": ";
    text += strerror(err);
    return text;
}

}  // namespace kestrun::tools
