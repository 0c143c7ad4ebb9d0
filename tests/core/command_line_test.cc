// The command line: the option table, -r placement rules, and the usage text.
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/sysroot.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using kestrun::testing::TempDir;

// stdout must equal this text byte for byte for -h and for every error case, so any change to the
// printed usage has to be made here too.
constexpr const char* kUsage =
    "kestrund v4.7.8\n"
    "Kestrune USB Server for Linux\n"
    "Use USB Devices over the network\n"
    "Copyright (c) Kestrune. All rights reserved.\n"
    "Share the USB devices of this machine with the computers on your network.\n"
    "\n"
    "usage: kestrund [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
    "\n"
    "options:\n"
    "   -b run as daemon in the background\n"
    "   -c configuration file\n"
    "   -h display this usage\n"
    "   -l display license text\n"
    "   -i prefer ipv6 (dual/stack)\n"
    "   -r log to file instead of syslog\n"
    "\n";

// The return code and the captured stdout and stderr of one parse.
struct Parsed {
    int result;
    std::string out;
    std::string err;
};

// Builds argv the way main receives it: the program path at [0] and a trailing nullptr. storage
// owns the strings, so the data() pointers stay valid during the call. For {"-b"}, argv holds 3
// entries and argc is 2.
Parsed parse(std::initializer_list<const char*> args) {
    std::vector<std::string> storage{"/usr/sbin/kestrund"};
    for (const char* a : args) storage.emplace_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int result = parseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    Parsed p{result, ::testing::internal::GetCapturedStdout(),
             ::testing::internal::GetCapturedStderr()};
    return p;
}

class CommandLineTest : public ::testing::Test {
  protected:
    // Resets the platform fields, so isNas or platformId set by one test cannot change another
    // test's output.
    void SetUp() override { mutablePlatformInfo() = PlatformInfo{}; }
    void TearDown() override {
        // Drops any log file a -r option opened and the test sysroot before the next test.
        setLogFile(nullptr);
        setSysRootForTesting("");
    }
};

TEST_F(CommandLineTest, Options) {
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(parse({}).result, kParseGoOn);
    // The results live in one global struct, so o shows the values from whichever parse ran last.
    const CommandLineOptions& o = commandLineOptions();
    EXPECT_FALSE(o.runAsDaemon || o.preferIpv6 || o.exitAfterStart);
    EXPECT_TRUE(o.configPath.empty());

    EXPECT_EQ(parse({"-b", "-i", "-u", "-o", "-s", "-c", "my.ini", "-d", "/dev/kestrund"}).result,
              kParseGoOn);
    EXPECT_TRUE(o.runAsDaemon && o.preferIpv6 && o.exitAfterStart);
    EXPECT_EQ(o.configPath, cwd + "/my.ini");  // absolute: the daemon changes to "/"
    EXPECT_EQ(o.deviceNodeDir, "/dev/kestrund");
    // A relative -d is made absolute like -c: "nodes" becomes cwd + "/nodes".
    EXPECT_EQ(parse({"-d", "nodes"}).result, kParseGoOn);
    EXPECT_EQ(o.deviceNodeDir, cwd + "/nodes");
}

// Every case prints the full usage to stdout. Errors go to stderr followed by a blank line, while
// -h leaves stderr empty.
TEST_F(CommandLineTest, HelpAndErrorsPrintTheUsage) {
    struct Case {
        std::initializer_list<const char*> args;
        int result;
        const char* err;
    } cases[] = {
        {{"-h"}, kParseExitSuccess, ""},
        {{"-q"}, kParseBadCommandLine, "ERROR, Unrecognized option: -q\n\n"},
        {{"-n"}, kParseBadCommandLine, "ERROR, Unrecognized option: -n\n\n"},
        {{"-x"}, kParseBadCommandLine, "ERROR, Unrecognized option: -x\n\n"},
        {{"-d"}, kParseBadCommandLine, "ERROR, Option -d requires an operand\n\n"},
        {{"-c"}, kParseBadCommandLine, "ERROR, Option -c requires an operand\n\n"},
        {{"-r"}, kParseBadCommandLine, "ERROR, Option -r requires an operand\n\n"},
        {{"-r", "/nonexistent-dir/x.log"},
         kParseBadCommandLine,
         "ERROR, Cannot write to log file /nonexistent-dir/x.log, error 2 (No such file or "
         "directory)\n\n"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        // The first argument labels the failing case.
        EXPECT_EQ(p.result, c.result) << *c.args.begin();
        EXPECT_EQ(p.out, kUsage) << *c.args.begin();
        EXPECT_EQ(p.err, c.err) << *c.args.begin();
    }
}

TEST_F(CommandLineTest, ParseStopsAtTheFirstEndingOption) {
    // Options before the bad one are applied and those after it are not: -b is set and -i stays
    // unset.
    Parsed p = parse({"-b", "-x", "-i"});
    EXPECT_EQ(p.result, kParseBadCommandLine);
    EXPECT_TRUE(commandLineOptions().runAsDaemon);
    EXPECT_FALSE(commandLineOptions().preferIpv6);
}

TEST_F(CommandLineTest, LicenceTextHasANasVariant) {
    Parsed plain = parse({"-l"});
    EXPECT_EQ(plain.result, kParseExitSuccess);
    EXPECT_EQ(plain.out.back(), '\n');
    // A NAS platform gets different licence text from the same -l.
    mutablePlatformInfo().isNas = 1;
    Parsed nas = parse({"-l"});
    EXPECT_EQ(nas.result, kParseExitSuccess);
    EXPECT_NE(nas.out, plain.out);
}

TEST_F(CommandLineTest, UsageNamesThePlatform) {
    // The platform id chooses the name on the usage's second line.
    mutablePlatformInfo().platformId = PLATFORM_SYNOLOGY;
    EXPECT_NE(usageText("kestrund").find("Kestrune USB Server for Synology\n"), std::string::npos);
}

// stdout and stderr name the streams. A bare or "./" file name is placed next to the executable,
// which the parser finds through proc/self/exe under the test sysroot. A name with a directory
// stays relative to the working directory.
TEST_F(CommandLineTest, LogFilePlacement) {
    TempDir root, exeDir, work;
    setSysRootForTesting(root.path());
    std::filesystem::create_directories(root / "proc/self");
    // The link points into exeDir, at a file that is never created.
    std::filesystem::create_symlink(exeDir / "kestrund", root / "proc/self/exe");
    std::filesystem::create_directories(work / "sub");
    std::string saved = std::filesystem::current_path().string();
    // Working from work means a bare name placed wrongly would land in work, which the check on
    // work/bare.log catches.
    std::filesystem::current_path(work.path());

    EXPECT_EQ(parse({"-r", "stdout"}).result, kParseGoOn);
    EXPECT_EQ(commandLineOptions().logFile, stdout);
    EXPECT_EQ(parse({"-r", "stderr"}).result, kParseGoOn);
    EXPECT_EQ(commandLineOptions().logFile, stderr);

    EXPECT_EQ(parse({"-r", "bare.log"}).result, kParseGoOn);
    EXPECT_EQ(parse({"-r", "./dotted.log"}).result, kParseGoOn);
    EXPECT_EQ(parse({"-r", "sub/nested.log"}).result, kParseGoOn);
    // Only the last -r file, sub/nested.log, is current, so this line must land there.
    logInfo("a line for the last file");
    // Detaches the log before the working directory is restored and the files are read.
    setLogFile(nullptr);
    std::filesystem::current_path(saved);

    EXPECT_TRUE(std::filesystem::exists(exeDir / "bare.log"));
    EXPECT_TRUE(std::filesystem::exists(exeDir / "dotted.log"));
    EXPECT_FALSE(std::filesystem::exists(work / "bare.log"));
    EXPECT_NE(kestrun::testing::readFile(work / "sub/nested.log")
                  .find(" LOG_INFO    a line for the last file\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrun
