// The command line of kestrund. parseCommandLine runs once, on the main thread,
// before the configuration is loaded; CommandLineOptions is read without a
// lock afterwards.
#pragma once

#include <cstdio>
#include <string>

namespace kestrun {

struct CommandLineOptions {
    bool runAsDaemon = false;     // -b
    std::string configPath;       // -c, made absolute; empty: find config.ini
    std::string deviceNodeDir;    // -d, made absolute; empty: the default place
    bool preferIpv6 = false;      // -i
    bool exitAfterStart = false;  // -u
    FILE* logFile = nullptr;      // -r: stdout, stderr or the opened file (owned by the logger)
};

const CommandLineOptions& commandLineOptions();

enum ParseResult : int {
    kParseBadCommandLine = 0,  // exit code 6
    kParseExitSuccess = 1,     // usage or licence printed: exit code 0
    kParseGoOn = 2,
};

// Reads the options, opens the -r log file and hands it to the logger, prints
// the usage or licence text when asked. Resets getopt, so tests may call it
// more than once.
int parseCommandLine(int argc, char** argv);

// The usage text for program name argv0 (its part after the last "/" is used).
std::string usageText(const char* argv0);

}  // namespace kestrun
