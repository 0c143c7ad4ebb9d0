// The settings table against what it stands for: the keys the daemon's code
// reads and the defaults it passes, the README's tables, and the start-up
// walk that fills ServerSettings.
#include "core/settings_table.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/property_store.h"
#include "tests/core/readme_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::LogCapture;
using testing::readFile;

// Root of the source tree. Every file this test reads is joined to it.
const std::string kSource = KESTRUND_SOURCE_DIR;

// The calls that read or write a key, with the key first.
const char* const kKeyCalls[] = {
    "getRawStringProperty", "getStringProperty", "getBoolProperty", "getIntProperty",
    "setProperty",          "updateProperty",    "editProperty",    "removeProperty",
    "settingIsOne",  // devices/admission.cc: getStringProperty(key) == "1"
};
// Writes only need a row for their key; the default and read-at-use checks apply to reads alone.
bool isWrite(const std::string& call) {
    return call == "setProperty" || call == "updateProperty" || call == "editProperty" ||
           call == "removeProperty";
}

// Calls whose key is not a literal: the keys each expression can hold. A new
// one fails the scan until it is listed here with its keys.
struct IndirectKey {
    const char* file;
    const char* expression;
    std::vector<const char*> keys;  // empty: no key of the table (said why)
};
// Lookup is by exact file and collapsed expression text. Differences in spacing are absorbed, but
// a renamed variable or a new file must be listed again.
const IndirectKey kIndirectKeys[] = {
    {"net/reverse_clients.cc", "listKey", {"ReverseClients", "SSLReverseClients"}},
    {"net/reverse_clients.cc", "listKey()", {"ReverseClients", "SSLReverseClients"}},
    {"net/reverse_clients.cc", "kind.portKey", {"ReverseClientsPort", "SSLReverseClientsPort"}},
    {"net/reverse_clients.cc", "event", {"OnAddReverseClient", "OnRemoveReverseClient"}},
    {"devices/ignore.cc", "kIgnoredDevicesKey", {"IgnoredDevices"}},
    // The per-device hook families, guarded by their pattern.
    {"devices/hooks.cc", "key", {}},
    {"devices/hooks.cc", "event", {}},
    // settingIsOne itself; its callers name the keys.
    {"devices/admission.cc", "std::string_view key", {}},
    {"devices/admission.cc", "key", {}},
    // The name a client's custom event carries.
    {"net/custom_events.cc", "name", {}},
    // The test build's KESTRUND_TEST_SET.
    {"main.cc", "std::string_view(pair, eq - pair)", {}},
};

// One entry per textual occurrence of a listed call, so a key read in three places yields three
// entries.
struct Call {
    std::string file;
    std::string call;
    std::string key;         // the literal, or empty
    std::string expression;  // the first argument, blanks collapsed
    std::string defaultArg;  // the second argument of a getter, "" when none
    // This stays false for writes, and for reads whose second argument is missing or is nullptr.
    bool hasDefault = false;
};

// Each run of spaces, newlines and tabs becomes one space, and blanks at either end are dropped.
// For example, "  a\n\tb " becomes "a b".
std::string collapse(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Accepts only one plain string literal. Anything with an inner quote, such as two adjacent
// literals or an escaped quote, is rejected, and text is written only on success.
bool isLiteral(const std::string& arg, std::string* text) {
    if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return false;
    std::string inner = arg.substr(1, arg.size() - 2);
    if (inner.find('"') != std::string::npos) return false;
    *text = inner;
    return true;
}

// The top-level arguments of the call whose "(" is at open.
std::vector<std::string> arguments(const std::string& text, size_t open) {
    // The list starts with one empty slot so the first argument's characters have somewhere to go.
    std::vector<std::string> args(1);
    int depth = 0;
    for (size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        // A string literal is copied whole, stepping over backslash escapes, so commas and
        // brackets inside it neither split arguments nor change depth.
        if (c == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            args.back() += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            // A closer at depth 0 is the call's own ")", which ends the scan.
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.emplace_back();
            continue;
        }
        args.back() += c;
    }
    for (std::string& a : args) a = collapse(a);
    // "f()" collects one empty argument, which is turned into none. For example, f(g(a, b), c)
    // gives "g(a, b)" and "c".
    if (args.size() == 1 && args[0].empty()) args.clear();
    return args;
}

// Only the character before a match is checked, so a match that is the tail of a longer identifier
// is skipped.
bool identifierChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Drops // comments, which may name a getter in their text.
std::string withoutComments(const std::string& text) {
    // String literals are tracked so a "//" inside one is kept. Each dropped comment leaves its
    // newline, so line structure survives.
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            out += c;
            // The escaped character is copied with its backslash, so \" does not end the string.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            out += '\n';
            continue;
        }
        out += c;
    }
    return out;
}

// Collects main.cc and the .cc and .h files directly inside six directories. A directory that
// cannot be opened is skipped without a message.
std::vector<std::string> daemonSources() {
    std::vector<std::string> files = {"main.cc"};
    for (const char* dir : {"core", "net", "devices", "transfer", "advertise", "server"}) {
        DIR* d = opendir((kSource + "/" + dir).c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            bool source = name.size() > 3 && (name.ends_with(".cc") || name.ends_with(".h"));
            // The store's own getters and the table's walk take the key as a parameter.
            if (!source || name.starts_with("property_store.") ||
                name.starts_with("settings_table."))
                continue;
            files.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    return files;
}

std::vector<Call> scanCalls() {
    std::vector<Call> calls;
    for (const std::string& file : daemonSources()) {
        std::string text = withoutComments(readFile(kSource + "/" + file));
        for (const char* name : kKeyCalls) {
            const std::string call = name;
            for (size_t at = text.find(call); at != std::string::npos;
                 at = text.find(call, at + 1)) {
                // The match is part of a longer name, so it is not this call.
                if (at > 0 && identifierChar(text[at - 1])) continue;
                size_t open = at + call.size();
                while (open < text.size() && text[open] == ' ') ++open;
                // A name not followed by "(" (after spaces) is a mention, not a call.
                if (open >= text.size() || text[open] != '(') continue;
                std::vector<std::string> args = arguments(text, open);
                if (args.empty()) continue;
                Call c{file, call, "", args[0], "", false};
                (void)isLiteral(args[0], &c.key);
                if (!isWrite(call) && args.size() > 1 && args[1] != "nullptr") {
                    c.hasDefault = true;
                    c.defaultArg = args[1];
                }
                calls.push_back(c);
            }
        }
    }
    return calls;
}

// Every key the code reads or writes has its row; each read at the point of
// use passes the row's default and belongs to a row that says it is read
// there; every row is read somewhere.
TEST(SettingsTableTest, EveryKeyTheCodeReadsHasItsRowAndItsDefault) {
    std::vector<Call> calls = scanCalls();
    // Directories that fail to open are skipped silently, so a wrong source root would find
    // nothing and let every check pass vacuously; this floor catches that.
    ASSERT_GT(calls.size(), 40u) << "the scan found too few calls to be looking at the code";
    std::set<std::string> readAtUse;
    for (const Call& c : calls) {
        std::string where = c.file + ": " + c.call + "(" + c.expression + ")";
        std::vector<std::string> keys;
        if (!c.key.empty()) {
            keys.push_back(c.key);
        } else {
            const IndirectKey* known = nullptr;
            for (const IndirectKey& k : kIndirectKeys) {
                if (c.file == k.file && c.expression == k.expression) known = &k;
            }
            EXPECT_NE(known, nullptr)
                << where << ": a key that is not a literal; list the keys it can be in "
                << "kIndirectKeys";
            if (known == nullptr) continue;
            // A listed expression with no keys is accepted and checks nothing further.
            for (const char* k : known->keys) keys.emplace_back(k);
        }
        for (const std::string& key : keys) {
            const SettingRow* row = findSetting(key);
            EXPECT_NE(row, nullptr) << where << ": \"" << key << "\" has no row in the table";
            if (row == nullptr) continue;
            EXPECT_EQ(key, row->name) << where << ": spelt as the row spells it";
            if (isWrite(c.call)) continue;
            readAtUse.insert(row->name);
            // Defaults are compared only for literal keys, because an indirect expression may
            // stand for rows with different defaults.
            if (!c.key.empty()) {
                std::string shown;
                // A platform-default row must be passed a non-literal expression. A row with no
                // default must get no second argument. Otherwise the literal's inner text, or the
                // expression as written, must equal defaultText, so 9 compares as "9" and "abc" as
                // "abc".
                if (row->platformDefault != nullptr) {
                    EXPECT_TRUE(c.hasDefault && !isLiteral(c.defaultArg, &shown))
                        << where << ": the platform's default";
                } else if (row->defaultText == nullptr) {
                    EXPECT_FALSE(c.hasDefault) << where << ": the row has no default";
                } else {
                    std::string given = c.defaultArg;
                    (void)isLiteral(c.defaultArg, &given);
                    EXPECT_EQ(given, row->defaultText) << where << ": the row's default";
                }
            }
        }
    }
    // This checks the reverse direction: a row claiming use-site reads must have one, and a
    // start-up-only row must have none.
    for (const SettingRow& row : settingsTable()) {
        bool atUse = readAtUse.count(row.name) != 0;
        if (row.atUse != nullptr) {
            EXPECT_TRUE(atUse) << row.name << ": the row says it is read where it is used";
        } else {
            EXPECT_FALSE(atUse) << row.name << ": read at start-up only, but read again here";
        }
    }
}

// What each row says about itself holds together.
TEST(SettingsTableTest, RowsAreWhole) {
    // Names are compared lowercased, so two keys that differ only in case count as one key.
    std::set<std::string> names;
    for (const SettingRow& row : settingsTable()) {
        SCOPED_TRACE(row.name);
        std::string lower = row.name;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(names.insert(lower).second) << "two rows of one key";
        EXPECT_NE(*row.meaning, '\0');
        EXPECT_FALSE(row.defaultText != nullptr && row.platformDefault != nullptr);
        int fields =
            (row.boolField != nullptr) + (row.intField != nullptr) + (row.textField != nullptr);
        // kNone rows are never filled at start-up, so they own no field and must be read where
        // used.
        if (row.step == SettingStep::kNone) {
            EXPECT_EQ(fields, 0);
            EXPECT_NE(row.atUse, nullptr) << "read neither at start-up nor where it is used";
        } else {
            // A start-up row fills its field, or is read for its log line only.
            EXPECT_TRUE(fields == 1 || (fields == 0 && row.startLog != nullptr));
            EXPECT_EQ(row.platformDefault, nullptr) << "the platform is not known yet";
        }
        // The type decides which kind of field a row may point at.
        switch (row.type) {
            case SettingType::kBool:
                EXPECT_EQ(row.intField == nullptr && row.textField == nullptr, true);
                break;
            case SettingType::kInt:
                EXPECT_EQ(row.boolField == nullptr && row.textField == nullptr, true);
                // An int row must have a default of one kind or the other.
                EXPECT_TRUE(row.defaultText != nullptr || row.platformDefault != nullptr);
                break;
            case SettingType::kText:
            case SettingType::kRawText:
                EXPECT_EQ(row.boolField == nullptr && row.intField == nullptr, true);
                break;
        }
        if (row.onlyWith != nullptr) {
            const SettingRow* gate = findSetting(row.onlyWith);
            ASSERT_NE(gate, nullptr);
            EXPECT_EQ(gate->step, row.step);
            // Comparing addresses inside the table checks that the gate's row comes earlier than
            // the row it gates. The gate must also belong to the same step.
            EXPECT_LT(gate, &row) << "the gate is read first";
        }
    }
}

// The README's settings table is the table's, row for row.
TEST(SettingsTableTest, ReadmeTableIsTheTable) {
    std::string readme = readFile(kSource + "/README.md");
    std::optional<std::string> block = readmeSettingsBlock(readme);
    ASSERT_TRUE(block) << "README.md has no block between \"" << kReadmeSettingsBegin << "\" and \""
                       << kReadmeSettingsEnd << "\"";
    std::vector<std::vector<std::string>> rows = markdownRows(*block);
    std::span<const SettingRow> table = settingsTable();
    // markdownRows drops the "|---" rule, which leaves the header plus one line per table row.
    ASSERT_EQ(rows.size(), table.size() + 1) << "one line per row and the header";
    for (size_t i = 0; i < table.size(); ++i) {
        const std::vector<std::string>& cells = rows[i + 1];
        // Only the name, default and client columns are checked cell by cell; the block comparison
        // below covers the rest.
        ASSERT_EQ(cells.size(), 6u) << i;
        EXPECT_EQ(cells[0], std::string("`") + table[i].name + "`");
        EXPECT_EQ(cells[2], shownSettingDefault(table[i])) << table[i].name;
        EXPECT_EQ(cells[4], table[i].clientMayChange ? "yes" : "no") << table[i].name;
    }
    // Byte-for-byte comparison with the generated text, so a hand edit inside the markers fails
    // here.
    EXPECT_EQ(*block, settingsReadmeTable())
        << "make readme-settings writes the README's table from the settings table";
}

// Other README tables that give a key's default give the table's.
TEST(SettingsTableTest, ReadmeDefaultsElsewhereAreTheTables) {
    std::string readme = readFile(kSource + "/README.md");
    std::optional<std::string> block = readmeSettingsBlock(readme);
    ASSERT_TRUE(block);
    // The settings block is removed first so its rows are not checked again as "other" tables.
    readme.erase(readme.find(*block), block->size());
    int checked = 0;
    for (const std::vector<std::string>& cells : markdownRows(readme)) {
        // Only rows whose first cell starts with a backtick, meaning a key name, are considered.
        if (cells.size() < 2 || cells[0].empty() || cells[0][0] != '`') continue;
        std::vector<std::string> names = splitCell(cells[0]);
        std::vector<std::string> defaults = splitCell(cells[1]);
        for (size_t i = 0; i < names.size(); ++i) {
            // Names without backticks, and keys that have no row, are skipped.
            if (names[i].size() < 2 || names[i].front() != '`') continue;
            const SettingRow* row = findSetting(names[i].substr(1, names[i].size() - 2));
            if (row == nullptr) continue;
            // When the defaults cell lists as many values as there are names, they pair by
            // position: "`A`, `B`" with "1, 2" gives A 1 and B 2. Otherwise each name is checked
            // against the whole cell.
            const std::string& shown = defaults.size() == names.size() ? defaults[i] : cells[1];
            EXPECT_EQ(shown, shownSettingDefault(*row)) << names[i] << " in | " << cells[0];
            ++checked;
        }
    }
    // Requires that at least one default elsewhere was found, so the check cannot pass by finding
    // nothing.
    EXPECT_GT(checked, 0);
}

// Each test starts from an empty store and the default settings.
class LoadSettingsTest : public ::testing::Test {
  protected:
    void load(const std::map<std::string, std::string>& config, SettingStep step) {
        // ASSERT inside this void helper returns from load early, so a failed set skips the
        // loadSettings call.
        for (const auto& [k, v] : config) ASSERT_EQ(store_.setProperty(k, v.c_str()), 1);
        loadSettings(step, store_, settings_);
    }
    PropertyStore store_;
    ServerSettings settings_ = defaultServerSettings();
};

// Rows with a gate are read only behind it, the others take their defaults
// when absent and the store's text when present.
TEST_F(LoadSettingsTest, ReadsEachStepsRowsWithTheirDefaultsAndGates) {
    // These are the defaults before any step has run.
    EXPECT_EQ(settings_.pingTimeout, 9);
    EXPECT_EQ(settings_.minIsoZeroCopySize, 16384);
    EXPECT_TRUE(settings_.useAvahi);
    EXPECT_FALSE(settings_.enableIsoZeroCopy);

    // Keys of three different steps are stored, but only the TLS step is loaded.
    load({{"SSLCAFile", "/ca.pem"}, {"RemoteAdminPassword", "secret"}, {"PingTimeout", "12"}},
         SettingStep::kTls);
    EXPECT_FALSE(settings_.sslCaFile) << "read only with SSLCert";
    EXPECT_EQ(settings_.pingTimeout, 9) << "another step's row";
    loadSettings(SettingStep::kInitialise, store_, settings_);
    EXPECT_FALSE(settings_.remoteAdminPassword) << "read only with RemoteAdmin";
    loadSettings(SettingStep::kServices, store_, settings_);
    EXPECT_EQ(settings_.pingTimeout, 12);

    // The store keeps the earlier keys, so once RemoteAdmin is set, reloading the step picks up
    // the password stored before. "1 " has a trailing blank and so is false.
    load({{"RemoteAdmin", "1"}, {"HideClientInfo", "1 "}}, SettingStep::kInitialise);
    EXPECT_TRUE(settings_.remoteAdmin);
    EXPECT_EQ(settings_.remoteAdminPassword, "secret");
    EXPECT_FALSE(settings_.hideClientInfo) << "a boolean is exactly \"1\"";

    // UseAVAHI belongs to the advertisement step, so loading kClientIdMap leaves it untouched
    // until that step runs.
    load({{"ClientIdMap", "${HOME},b"}, {"UseAVAHI", "0"}}, SettingStep::kClientIdMap);
    EXPECT_EQ(settings_.clientIdMap, "${HOME},b") << "raw: not expanded";
    EXPECT_TRUE(settings_.useAvahi);
    loadSettings(SettingStep::kAdvertisement, store_, settings_);
    EXPECT_FALSE(settings_.useAvahi);
}

// The TLS step logs each setting it finds, right after reading it.
TEST_F(LoadSettingsTest, TlsStepLogsWhatItFinds) {
    // The positions of the three lines are compared to check the order in which they are logged.
    LogCapture log;
    load({{"SSLCert", "/s.pem"}, {"SSLCRLFile", "/crl.pem"}, {"SSLUseClientCerts", "1"}},
         SettingStep::kTls);
    EXPECT_EQ(settings_.sslCert, "/s.pem");
    EXPECT_FALSE(settings_.sslCaFile);
    EXPECT_EQ(settings_.sslCrlFile, "/crl.pem");
    std::string text = log.text();
    size_t cert = text.find("Using SSL Server certificate at /s.pem");
    size_t crl = text.find("Using SSL CRL's at /crl.pem");
    size_t certs = text.find("Clients are required to use SSL Client certificates");
    ASSERT_NE(cert, std::string::npos) << text;
    ASSERT_NE(crl, std::string::npos) << text;
    ASSERT_NE(certs, std::string::npos) << text;
    EXPECT_LT(cert, crl);
    EXPECT_LT(crl, certs);
    // SSLCAFile was not set here, so its line must not appear.
    EXPECT_FALSE(log.contains("Using SSL CA at"));
}

}  // namespace
}  // namespace kestrun
