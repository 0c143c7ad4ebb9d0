/*
 * Holds a fixed table of shell contexts around a "$V$" token, each paired with what a run should
 * print, and runs a built command through /bin/sh -c to capture its standard output. A test
 * substitutes a value into a form's text, runs the result with runForOutput and compares it
 * against expectedOutput. expectedOutput puts the value in place of each "%V%" in the form's
 * expected text.
 */
#include "tests/support/shell_templates.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/text.h"

// The child shell receives this process's environment, with the command's own entries added after
// it.
extern char** environ;

namespace kestrun::testing {

namespace {

// Every form prints the value once as one word, or a fixed text where the
// token stands where nothing is expanded.
constexpr ShellTemplateForm kForms[] = {
    {"bare", "printf '[%s]' $V$", "[%V%]"},
    {"inside a word", "printf '%s' x$V$y", "x%V%y"},
    {"twice in one word", "printf '[%s]' $V$$V$", "[%V%%V%]"},
    {"single quotes", "printf '%s' '[$V$]'", "[%V%]"},
    {"double quotes", "printf '[%s]' \"$V$\"", "[%V%]"},
    {"assignment", "X=$V$; printf '[%s]' \"$X\"", "[%V%]"},
    {"command substitution", "printf '[%s]' \"$(printf '%s' $V$)\"", "[%V%]"},
    {"nested command substitution", "printf '[%s]' \"$(printf '%s' \"$(printf '%s' $V$)\")\"",
     "[%V%]"},
    {"single quotes in command substitution", "printf '[%s]' \"$(printf '%s' '$V$')\"", "[%V%]"},
    {"subshell in command substitution", "printf '[%s]' \"$( (printf '%s' $V$) )\"", "[%V%]"},
    {"case in command substitution", "printf '[%s]' \"$(case a in a) printf '%s' $V$;; esac)\"",
     "[%V%]"},
    {"backquotes", "printf '[%s]' \"`printf '%s' $V$`\"", "[%V%]"},
    {"default in double quotes", "printf '[%s]' \"${UNSET_X:-$V$}\"", "[%V%]"},
    {"bare default", "printf '[%s]' ${UNSET_X:-$V$}", "[%V%]"},
    {"quoted default in double quotes", "printf '[%s]' \"${UNSET_X:-\"$V$\"}\"", "[%V%]"},
    {"single quotes in a bare default", "printf '[%s]' ${UNSET_X:-'$V$'}", "[%V%]"},
    {"single quotes in a quoted default", "printf '%s' \"${UNSET_X:-'$V$'}\"", "'%V%'"},
    {"prefix removal", "X=a$V$; printf '[%s]' \"${X#a}\"", "[%V%]"},
    {"case pattern", "case $V$ in $V$) printf '[%s]' $V$;; *) printf 'no match';; esac", "[%V%]"},
    {"argument of an inner shell", "sh -c 'printf \"[%s]\" \"$1\"' sh $V$", "[%V%]"},
    {"shell function", "f() { printf '[%s]' \"$1\"; }; f $V$", "[%V%]"},
    {"trailing comment", "printf '[%s]' ok # $V$", "[ok]"},
};

}  // namespace

std::span<const ShellTemplateForm> shellTemplateForms() {
    return kForms;
}

std::string expectedOutput(const ShellTemplateForm& form, const std::string& value) {
    return replaceAll(form.expected, "%V%", value);
}

std::string runForOutput(const ShellCommand& command, int* status) {
    std::vector<std::string> env;
    // The inherited entries come first and command.environment is appended after them, so envp
    // holds both lists in that order.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : command.environment) env.push_back(e);
    std::vector<char*> envp;
    // envp points into env's strings; env is not changed again, so the pointers stay valid until
    // execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the pipe's ends out of the exec'd shell, and dup2 gives the child a stdout
    // copy without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        // Standard error is discarded, so only what the command prints on standard output is
        // compared.
        dup2(devnull, STDERR_FILENO);
        char sh[] = "/bin/sh", dashC[] = "-c";
        char* argv[] = {sh, dashC, const_cast<char*>(command.text.c_str()), nullptr};
        execve(sh, argv, envp.data());
        // Reached only when execve fails; _exit skips the forked copy's atexit handlers and stdio
        // buffers.
        _exit(127);
    }
    // The parent closes its write end so that the read loop sees end of file once every holder of
    // the write end, the shell included, has exited or closed it.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // Reaps the shell only after its output is drained; *status receives the raw wait status.
    waitpid(pid, status, 0);
    return text;
}

}  // namespace kestrun::testing
