// Command-line parsing. Its own messages go to standard output and standard
// error, never to the log: the log may be what the command line fails to open.
#include "core/command_line.h"

#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/log.h"
#include "core/platform.h"
#include "core/sysroot.h"

namespace kestrun {

namespace {

// Reset at the start of every parse and handed out by reference through commandLineOptions.
CommandLineOptions gOptions;

constexpr const char* kLicence =
    "Kestrune USB Server licence agreement\n"
    "\n"
    "This software is licensed, not sold. You may install and run it on machines\n"
    "you own or administer, to share their USB devices with your own client\n"
    "computers. You may not sell, rent or redistribute it, nor remove its notices.\n"
    "It is provided as is, without warranty of any kind; Kestrune is not liable\n"
    "for any damage or loss of data that arises from its use.";

constexpr const char* kNasLicence =
    "Kestrune USB Server licence agreement (storage appliance edition)\n"
    "\n"
    "This software is licensed, not sold. You may install and run it on the\n"
    "storage appliance it was installed on, to share the appliance's USB devices\n"
    "with your own client computers. Storage devices are unmounted from the\n"
    "appliance while a client uses them. You may not sell, rent or redistribute\n"
    "it, nor remove its notices. It is provided as is, without warranty of any\n"
    "kind; Kestrune is not liable for any damage or loss of data that arises from\n"
    "its use.";

// Returns a pointer into argv0 just past the last slash, so "/usr/sbin/kestrund" gives "kestrund".
// A name without a slash is returned whole.
const char* programName(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// A relative path gets the current directory prefixed, so "conf.ini" run from /etc becomes
// "/etc/conf.ini". If getcwd fails, the path comes back unchanged and still relative.
std::string absolute(const char* path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

void printUsage(const char* argv0) {
    std::string text = usageText(argv0);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// A bare name or "./name" goes next to the executable; anything else is a path.
std::string logFilePath(const char* arg) {
    // dirname may write into its argument, so it works on a copy. Both "log.txt" and "./log.txt"
    // give ".", while "logs/x.txt" gives "logs" and is kept as given.
    std::string copy(arg);
    if (strcmp(dirname(copy.data()), ".") != 0) return arg;
    char exe[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for the one written at n. If
    // readlink fails, the name is left relative to the current directory.
    ssize_t n = readlink(sysPath("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) return arg;
    exe[n] = '\0';
    return std::string(dirname(exe)) + "/" + arg;
}

int openLogFile(const char* arg, const char* argv0) {
    if (strcmp(arg, "stdout") == 0 || strcmp(arg, "stderr") == 0) {
        // The fourth character tells the two names apart: 'o' in "stdout", 'e' in "stderr".
        gOptions.logFile = arg[3] == 'o' ? stdout : stderr;
        setLogFile(gOptions.logFile);
        return kParseGoOn;
    }
    std::string path = logFilePath(arg);
    // "a" appends to an existing log; the glibc 'e' flag opens it close-on-exec. The error message
    // shows the argument as given, not the resolved path.
    FILE* file = fopen(path.c_str(), "ae");
    if (file == nullptr) {
        int err = errno;
        fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", arg, err,
                strerror(err));
        printUsage(argv0);
        return kParseBadCommandLine;
    }
    gOptions.logFile = file;
    setLogFile(file);
    return kParseGoOn;
}

}  // namespace

const CommandLineOptions& commandLineOptions() {
    return gOptions;
}

std::string usageText(const char* argv0) {
    const char* name = programName(argv0);
    // Text longer than the buffer is cut off by snprintf rather than overflowing it.
    char buf[2048];
    snprintf(buf, sizeof buf,
             "%s v%d.%d.%d\n"
             "Kestrune USB Server for %s\n"
             "Use USB Devices over the network\n"
             "Copyright (c) Kestrune. All rights reserved.\n"
             "Share the USB devices of this machine with the computers on your network.\n"
             "\n"
             "usage: %s [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
             "\n"
             "options:\n"
             "   -b run as daemon in the background\n"
             "   -c configuration file\n"
             "   -h display this usage\n"
             "   -l display license text\n"
             "   -i prefer ipv6 (dual/stack)\n"
             "   -r log to file instead of syslog\n"
             "\n",
             name, 4, 7, 8, platformEditionName(platformInfo().platformId), name);
    return buf;
}

int parseCommandLine(int argc, char** argv) {
    gOptions = CommandLineOptions{};
    optind = 0;  // full reset of getopt's state
    // Silences getopt's own messages; the cases below print their own and then the usage.
    opterr = 0;
    int opt;
    // The leading ':' makes getopt return ':' for a missing operand instead of '?', so that case
    // can be told apart from an unknown option. The letters d, c and r take operands.
    while ((opt = getopt(argc, argv, ":hliboud:c:r:s")) != -1) {
        switch (opt) {
            case 'b':
                gOptions.runAsDaemon = true;
                break;
            case 'c':
                // Absolute, so write-back still finds it after the daemon's chdir("/").
                gOptions.configPath = absolute(optarg);
                break;
            case 'd':
                gOptions.deviceNodeDir = absolute(optarg);
                break;
            case 'h':
                printUsage(argv[0]);
                // Returns at once, so options after -h are not read.
                return kParseExitSuccess;
            case 'i':
                gOptions.preferIpv6 = true;
                break;
            case 'l':
                printf("%s\n", platformInfo().isNas ? kNasLicence : kLicence);
                fflush(stdout);
                return kParseExitSuccess;
            // Accepted and ignored.
            case 'o':
            case 's':
                break;
            case 'r':
                // openLogFile has already printed the error and the usage. A second -r replaces
                // the earlier file in gOptions and in the logger.
                if (openLogFile(optarg, argv[0]) != kParseGoOn) return kParseBadCommandLine;
                break;
            case 'u':
                gOptions.exitAfterStart = true;
                break;
            case ':':
                fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
                printUsage(argv[0]);
                return kParseBadCommandLine;
            // Unknown options land here, with the offending letter in optopt.
            default:
                fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
                printUsage(argv[0]);
                return kParseBadCommandLine;
        }
    }
    // Operands after the options are not examined.
    return kParseGoOn;
}

}  // namespace kestrun
