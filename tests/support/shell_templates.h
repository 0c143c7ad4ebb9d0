// Template forms an administrator may write around a token, and values that
// would run commands if they ever reached the shell as syntax. Shared by the
// unit test of the command builder and the end-to-end test of the scripts.
#pragma once

#include <span>
#include <string>

#include "core/text.h"

namespace kestrun::testing {

struct ShellTemplateForm {
    const char* name;
    const char* text;      // "$V$" is the token
    const char* expected;  // what the command prints, "%V%" standing for the value
};
std::span<const ShellTemplateForm> shellTemplateForms();

// The value of the form's output for value, as expected.
std::string expectedOutput(const ShellTemplateForm& form, const std::string& value);

// Runs the command through /bin/sh -c with its environment and returns what
// it printed; *status receives the wait status.
std::string runForOutput(const ShellCommand& command, int* status);

}  // namespace kestrun::testing
