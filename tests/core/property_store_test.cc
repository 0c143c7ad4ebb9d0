// The configuration store: reading rules, getters, refusals, expansion, the
// file-finding order and the atomic write-back.
#include "core/property_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/sysroot.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using kestrun::testing::LogCapture;
using kestrun::testing::readFile;
using kestrun::testing::TempDir;
using kestrun::testing::waitFor;
using kestrun::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh temp directory and store, with file_ as its config.ini; load() writes the
// content and asserts that loading it succeeds.
class PropertyStoreTest : public ::testing::Test {
  protected:
    void load(const std::string& content) {
        writeFile(file_, content);
        ASSERT_EQ(store_.loadFrom(file_, false), 1);
    }
    std::string raw(const char* key) { return store_.getRawStringProperty(key, "<none>").value(); }

    TempDir dir_;
    std::string file_ = dir_ / "config.ini";
    PropertyStore store_;
    LogCapture log_;
};

TEST_F(PropertyStoreTest, ReadingRules) {
    load(
        "Key=Value\nDup=first\ndup=second\n Spaced = v \nCrLf=1\r\nno equals sign\n"
        "=empty key\na=b=c\nLast=no newline");
    // Lookups ignore case, and of two keys that differ only in case the first line wins.
    EXPECT_EQ(raw("key"), "Value");
    EXPECT_EQ(raw("DUP"), "first");
    EXPECT_EQ(raw("dup"), "first");
    // Whitespace around the key and value is kept, so " Spaced " matches and "Spaced" does not.
    EXPECT_EQ(raw(" Spaced "), " v ");
    EXPECT_EQ(raw("Spaced"), "<none>");
    // The value keeps its carriage return, so "1\r" is not the true value "1".
    EXPECT_EQ(raw("CrLf"), "1\r");
    EXPECT_FALSE(store_.getBoolProperty("CrLf", "1"));
    EXPECT_EQ(raw(""), "empty key");
    // Only the first '=' separates key from value, and an empty key is a valid key.
    EXPECT_EQ(raw("a"), "b=c");
    EXPECT_EQ(raw("Last"), "no newline");
    // A line without '=' is dropped; the written file below no longer holds it.
    EXPECT_EQ(raw("no equals sign"), "<none>");

    // setProperty replaces every match by one pair at the end.
    ASSERT_EQ(store_.setProperty("dUp", "z"), 1);
    EXPECT_EQ(raw("Dup"), "z");
    ASSERT_EQ(store_.writeBackIfDirty(), 1);
    // Both Dup lines are gone and dUp=z, spelled as passed to setProperty, sits at the end; the
    // CrLf pair is written back with its \r kept.
    EXPECT_EQ(readFile(file_),
              "Key=Value\n Spaced = v \nCrLf=1\r\n=empty key\na=b=c\nLast=no newline\ndUp=z\n");
    EXPECT_FALSE(store_.dirty());
}

TEST_F(PropertyStoreTest, GettersAndDefaults) {
    load(
        "One=1\nTrue=true\nN=42\nNeg=  -7\nPlus=+5\nTail=12abc\nWord=abc\nBig=99999999999\n"
        "Small=-99999999999\nEmpty=\n");
    EXPECT_TRUE(store_.getBoolProperty("One", "0"));
    // Only the value "1" reads as true; "true" is false.
    EXPECT_FALSE(store_.getBoolProperty("True", "1"));
    EXPECT_TRUE(store_.getBoolProperty("Absent", "1"));
    // A missing key with a null default is false for bools and an empty optional for strings.
    EXPECT_FALSE(store_.getBoolProperty("Absent", nullptr));
    EXPECT_FALSE(store_.getStringProperty("Absent", nullptr).has_value());
    EXPECT_EQ(store_.getStringProperty("Absent", "dflt").value(), "dflt");

    struct {
        const char* key;
        int32_t want;
    } ints[] = {{"N", 42},        {"Neg", -7},        {"Plus", 5},         {"Tail", 12},
                {"Absent", 1234}, {"Big", INT32_MAX}, {"Small", INT32_MIN}};
    // Leading spaces and a sign are accepted and trailing text is ignored, so "12abc" gives 12;
    // values beyond 32 bits clamp to INT32_MAX or INT32_MIN, and none of these logs an error.
    for (const auto& c : ints) EXPECT_EQ(store_.getIntProperty(c.key, 1234), c.want) << c.key;
    EXPECT_THAT(log_.text(), Not(HasSubstr("LOG_ERR")));

    // A value with no leading digits gives 0, not the default, and logs an error; an empty value
    // counts as such.
    EXPECT_EQ(store_.getIntProperty("Word", 5), 0);
    EXPECT_EQ(store_.getIntProperty("Empty", 5), 0);
    EXPECT_THAT(log_.text(),
                HasSubstr("LOG_ERR     Error, property \"Word\" is not a number \"abc\"\n"));
    EXPECT_THAT(log_.text(),
                HasSubstr("LOG_ERR     Error, property \"Empty\" is not a number \"\"\n"));
}

TEST_F(PropertyStoreTest, EnvironmentExpansion) {
    setenv("KESTRUND_T_INNER", "in", 1);
    setenv("KESTRUND_T_OUTER", "<${KESTRUND_T_INNER}>", 1);
    setenv("KESTRUND_T_SELF", "${KESTRUND_T_SELF}x", 1);
    unsetenv("KESTRUND_T_UNSET");
    load(
        "Home=${HOME}/dir\nNested=${KESTRUND_T_OUTER}\nUnset=a${KESTRUND_T_UNSET}b\n"
        "Open=keep "
        "${HOME\nTwice=${KESTRUND_T_INNER}-${KESTRUND_T_INNER}\nSelf=${KESTRUND_T_SELF}\n");
    EXPECT_EQ(store_.getStringProperty("Home").value(), std::string(getenv("HOME")) + "/dir");
    // getStringProperty expands ${NAME} from the environment, while the raw getter returns the
    // text as stored.
    EXPECT_EQ(store_.getRawStringProperty("Home").value(), "${HOME}/dir");
    // The expansion runs again over its own result, so OUTER's "<${KESTRUND_T_INNER}>" becomes
    // "<in>".
    EXPECT_EQ(store_.getStringProperty("Nested").value(), "<in>");
    // An unset variable expands to nothing and logs a warning.
    EXPECT_EQ(store_.getStringProperty("Unset").value(), "ab");
    EXPECT_THAT(log_.text(), HasSubstr("LOG_WARNING Did not find environment variable "
                                       "'KESTRUND_T_UNSET' for property 'Unset'\n"));
    // "${" without a closing brace is left as written.
    EXPECT_EQ(store_.getStringProperty("Open").value(), "keep ${HOME");
    EXPECT_EQ(store_.getStringProperty("Twice").value(), "in-in");
    // A value that expands to itself stops after a bounded number of rounds.
    EXPECT_THAT(store_.getStringProperty("Self").value(), HasSubstr("${KESTRUND_T_SELF}"));
}

// These pairs are refused because the line-based file format could not read them back as the same
// key and value.
TEST_F(PropertyStoreTest, RefusesPairsThatWouldReadBackDifferently) {
    load("Keep=old\n");
    struct {
        std::string key;
        std::string value;
    } bad[] = {{"A=B", "v"},        {"Line\nBreak", "v"},
               {"Cr\r", "v"},       {std::string("N\0l", 3), "v"},
               {"Keep", "x\ny"},    {"Keep", "x\r"},
               {"Esc\x1b[2J", "v"}, {"Keep", "tab\t"},
               {"Keep", "del\x7f"}};
    for (const auto& c : bad) {
        std::string value = c.value;
        // Both setters return 0 for each bad pair; keys with '=', CR, LF, NUL or ESC and values
        // with LF, CR, tab or DEL are refused.
        EXPECT_EQ(store_.setProperty(c.key, value.c_str()), 0);
        EXPECT_EQ(store_.updateProperty(c.key,
                                        [&](std::string& v) {
                                            v = value;
                                            return true;
                                        }),
                  0);
    }
    // An edit that declines leaves the store as it is.
    EXPECT_EQ(store_.updateProperty("Keep",
                                    [](std::string& v) {
                                        v = "changed";
                                        return false;
                                    }),
              0);
    EXPECT_EQ(raw("Keep"), "old");
    // Only the text up to the NUL reaches setProperty, so the stored value is "a".
    EXPECT_EQ(store_.setProperty("Keep", std::string("a\0b", 3).c_str()), 1);  // C text ends at NUL
    EXPECT_EQ(raw("Keep"), "a");
    ASSERT_EQ(store_.writeBackIfDirty(), 1);
    EXPECT_EQ(readFile(file_), "Keep=a\n");
    EXPECT_THAT(log_.text(), HasSubstr("LOG_WARNING Warning, refused to store property \"A=B\""));
}

TEST_F(PropertyStoreTest, UpdateStartsFromTheFirstMatch) {
    load("List=first\nlist=second\nOther=1\n");
    ASSERT_EQ(store_.updateProperty("LIST",
                                    [](std::string& v) {
                                        v += ",added";
                                        return true;
                                    }),
              1);
    // The edit starts from the first match's value, "first", and the result replaces every match.
    EXPECT_EQ(raw("list"), "first,added");
    ASSERT_EQ(store_.updateProperty("New",
                                    [](std::string& v) {
                                        v += "x";
                                        return true;
                                    }),
              1);
    // For a missing key the edit starts from an empty string.
    EXPECT_EQ(raw("New"), "x");
    // removeProperty matches without regard to case and returns how many pairs it removed.
    EXPECT_EQ(store_.removeProperty("other"), 1u);
    ASSERT_EQ(store_.writeBackIfDirty(), 1);
    // One pair for the LIST matches, under the spelling passed in, and the new pair are appended
    // at the end; Other is gone.
    EXPECT_EQ(readFile(file_), "LIST=first,added\nNew=x\n");
}

TEST(ListEntriesTest, EmptyEntriesDoNotCount) {
    struct Case {
        const char* list;
        size_t entries;
    } cases[] = {{"", 0}, {",,", 0}, {"a", 1}, {",a,,b,", 2}, {"a,b,c", 3}};
    for (const Case& c : cases) EXPECT_EQ(countListEntries(c.list), c.entries) << c.list;
}

TEST_F(PropertyStoreTest, MissingFileIsAnEmptyStoreAndANewFileIsPrivate) {
    // With true as the second argument a missing file loads as an empty store, and "Creating
    // default configuration" is logged.
    ASSERT_EQ(store_.loadFrom(file_, true), 1);
    EXPECT_THAT(log_.text(), HasSubstr("LOG_INFO    Creating default configuration " + file_));
    ASSERT_EQ(store_.setProperty("A", "1"), 1);
    ASSERT_EQ(store_.writeBackIfDirty(), 1);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // A newly created config file gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PropertyStoreTest, WriteBackKeepsModeOfTheFileItReplaces) {
    load("A=1\n");
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    ASSERT_EQ(store_.setProperty("A", "2"), 1);
    ASSERT_EQ(store_.writeBackIfDirty(), 1);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // A write-back that replaces an existing file keeps that file's mode, here 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(file_), "A=2\n");
}

TEST_F(PropertyStoreTest, UnreadableFileFailsToLoad) {
    std::filesystem::create_directory(file_);  // reading a directory fails with EISDIR
    EXPECT_EQ(store_.loadFrom(file_, true), 0);
    EXPECT_THAT(log_.text(), HasSubstr("LOG_ERR     Error 21 loading config file " + file_ +
                                       ", (Is a directory)\n"));
}

// A failed write-back leaves config.ini as it was and the store dirty; the
// next pass, once the cause is gone, writes it.
TEST_F(PropertyStoreTest, FailedWriteBackLeavesTheOldFileAndRetries) {
    load("A=old\n");
    ASSERT_EQ(store_.setProperty("A", "new"), 1);
    // With the directory not writable the write-back fails; the old file survives because
    // write-back creates a new file in the directory and renames it into place.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    if (geteuid() == 0) {
        // Root can write regardless of directory modes, so the mode is restored and the test is
        // skipped.
        chmod(dir_.path().c_str(), 0755);
        GTEST_SKIP() << "root ignores directory modes; the full-disk test covers root";
    }
    EXPECT_EQ(store_.writeBackIfDirty(), 0);
    EXPECT_TRUE(store_.dirty());
    EXPECT_EQ(readFile(file_), "A=old\n");
    EXPECT_THAT(log_.text(), HasSubstr("Error 13 updating " + file_ + ", Permission denied\n"));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The store stays dirty after the failure, so the next call writes it once the directory is
    // writable again.
    EXPECT_EQ(store_.writeBackIfDirty(), 1);
    EXPECT_EQ(readFile(file_), "A=new\n");
}

// As root: a small tmpfs in a private mount namespace, filled up, then read-only.
TEST(PropertyStoreDiskTest, FullOrReadOnlyFileSystemLeavesTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    // A private mount namespace, with / made recursively private, keeps the tmpfs mount from
    // appearing outside this process.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace";
    }
    TempDir dir;
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0);
    std::string file = dir / "config.ini";
    writeFile(file, "A=old\n");
    LogCapture log;
    PropertyStore store;
    ASSERT_EQ(store.loadFrom(file, false), 1);
    {
        // Fill the file system up.
        std::ofstream filler(dir / "filler", std::ios::binary);
        std::string block(4096, 'x');
        // Up to 64 blocks of 4096 bytes, 256 KiB in all, are written into a 64 KiB file system, so
        // writing stops when it is full.
        for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
    }
    // A value of 16384 bytes cannot fit in whatever space is left.
    ASSERT_EQ(store.setProperty("A", std::string(16384, 'n').c_str()), 1);
    EXPECT_EQ(store.writeBackIfDirty(), 0);
    EXPECT_TRUE(store.dirty());
    EXPECT_EQ(readFile(file), "A=old\n");
    EXPECT_THAT(log.text(), HasSubstr("Error 28 updating " + file + ", No space left on device\n"));

    ASSERT_EQ(unlink((dir / "filler").c_str()), 0);
    // With the filler removed there is room again, but a read-only mount still makes the
    // write-back fail.
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(store.writeBackIfDirty(), 0);
    EXPECT_EQ(readFile(file), "A=old\n");
    EXPECT_THAT(log.text(), HasSubstr("Error 30 updating " + file + ", Read-only file system\n"));

    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(store.writeBackIfDirty(), 1);
    EXPECT_EQ(readFile(file), "A=" + std::string(16384, 'n') + "\n");
    // Only config.ini remains: the failed attempts left no partial temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
    // Runs only if every ASSERT above passed.
    umount(dir.path().c_str());
}

TEST_F(PropertyStoreTest, WriteThreadWritesAChangeAndStopsPromptly) {
    load("A=1\n");
    std::atomic<bool> stop{false};
    // The writer thread runs until stop is set, writing the file whenever the store is dirty.
    std::thread writer([&] { store_.configWriteThread(stop); });
    ASSERT_EQ(store_.setProperty("B", "2"), 1);
    // The file is renamed into place just before the flag clears.
    EXPECT_TRUE(waitFor([&] { return readFile(file_) == "A=1\nB=2\n" && !store_.dirty(); }));
    stop = true;
    // The wake-up is needed because the thread may be blocked waiting for a change and would not
    // see the flag until woken.
    store_.wakeWaiters();
    writer.join();
}

// File-finding order: -c, next to the executable, $HOME, the working directory.
class FindConfigTest : public ::testing::Test {
  protected:
    // HOME is saved because tests unset or replace it, and the sysroot is pointed at root_ so that
    // its proc/self/exe is what the config lookup reads.
    void SetUp() override {
        const char* home = getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        hadHome_ = home != nullptr;
        setSysRootForTesting(root_.path());
        std::filesystem::create_directories(root_ / "proc/self");
    }
    void TearDown() override {
        // An empty sysroot clears the test override for the following tests.
        setSysRootForTesting("");
        if (hadHome_) {
            setenv("HOME", savedHome_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    void exeAt(const std::string& target) {
        // The link target does not have to exist; HomeWhenTheExecutableDirectoryFails points it
        // into a missing directory.
        std::filesystem::create_symlink(target, root_ / "proc/self/exe");
    }

    TempDir root_;
    TempDir other_;
    std::string savedHome_;
    bool hadHome_ = false;
    PropertyStore store_;
    LogCapture log_;
};

TEST_F(FindConfigTest, ExplicitPathWins) {
    exeAt(other_ / "bin/kestrund");
    std::filesystem::create_directories(other_ / "bin");
    ASSERT_EQ(store_.loadConfig((other_ / "mine.ini").c_str(), false), 1);
    EXPECT_EQ(store_.path(), other_ / "mine.ini");
    // Even with a usable executable directory, an explicit path means no config.ini is created
    // next to the executable.
    EXPECT_FALSE(std::filesystem::exists(other_ / "bin/config.ini"));
}

TEST_F(FindConfigTest, NextToTheExecutableCreatedPrivate) {
    std::filesystem::create_directories(other_ / "bin");
    exeAt(other_ / "bin/kestrund");
    ASSERT_EQ(store_.loadConfig(nullptr, false), 1);
    EXPECT_EQ(store_.path(), other_ / "bin/config.ini");
    struct stat st;
    ASSERT_EQ(stat((other_ / "bin/config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FindConfigTest, HomeWhenTheExecutableDirectoryFails) {
    // The executable's directory does not exist, so lookup falls back to $HOME/config.ini.
    exeAt(other_ / "no-such-dir/kestrund");
    setenv("HOME", other_.path().c_str(), 1);
    ASSERT_EQ(store_.loadConfig(nullptr, false), 1);
    EXPECT_EQ(store_.path(), other_ / "config.ini");
}

// SetUp creates no proc/self/exe link and HOME is unset, so only the working directory is left.
TEST_F(FindConfigTest, WorkingDirectoryWithoutExeLinkOrHome) {
    unsetenv("HOME");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(other_.path().c_str()), 0);
    int loaded = store_.loadConfig(nullptr, false);
    std::string path = store_.path();
    // The directory is restored before asserting, so a failed assertion cannot leave the process
    // in other_.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(loaded, 1);
    // Made absolute, so a daemon that changed to "/" writes back the same file.
    EXPECT_EQ(path, std::filesystem::canonical(other_.path()).string() + "/config.ini");
    std::string log = log_.text();
    EXPECT_THAT(log,
                HasSubstr("LOG_WARNING Warning, cannot lookup the exe path, 2 (No such file or "
                          "directory) (defaulting to HOME)\n"));
    EXPECT_THAT(log, HasSubstr("LOG_WARNING Warning, tried finding HOME directory but that also "
                               "failed, config.ini will be loaded from pwd\n"));
}

}  // namespace
}  // namespace kestrun
