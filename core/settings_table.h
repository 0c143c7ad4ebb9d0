// The settings table: one row for every config.ini key the server reads, the
// event scripts among them (the per-device hook families are a pattern, not
// keys, and are not rows).
//
// A row says what the key is (name, type, default), where it goes and
// whether a client may touch it through a custom event. Where it goes is one
// of two things, or both:
// - a ServerSettings field that main fills once during start-up by walking
//   the rows of one start-up step (loadSettings), in table order;
// - a read at the point of use, each time, through the property store with
//   the same name and default (atUse says when, and why it is read there).
//
// The custom-event guard, the README's settings table and the defaults of
// ServerSettings come from these rows; tests check the README and the reads
// in the code against them.
//
// To add a setting: add a row; for a start-up value add its field to
// ServerSettings and name it in the row; for a point-of-use read call the
// getter of the row's type with the row's name and default. Then regenerate
// the README's table (`make readme-settings`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/property_store.h"
#include "core/settings.h"

namespace kestrun {

// The getter a row is read with: getBoolProperty (true only for "1"),
// getIntProperty, getStringProperty (with ${NAME} expansion), and
// getRawStringProperty (without).
enum class SettingType : uint8_t { kBool, kInt, kText, kRawText };

// The start-up step of main at which a row is read into ServerSettings; the
// order of the steps is main's. kNone: never read into ServerSettings.
enum class SettingStep : uint8_t {
    kNone,
    kTls,            // the TLS settings, before the serial number
    kInitialise,     // once the serial number is known, before the nickname lock
    kZeroCopy,       // after the nickname lock, before the handler table
    kClientIdMap,    // before the bind/unbind thread starts
    kServices,       // once the services are initialised
    kTransfer,       // after the URB size limits, before the engine
    kHotplug,        // before the hot-plug lists
    kAdvertisement,  // once the services run
};

struct SettingRow {
    const char* name;
    SettingType type;
    // The default the getter is given; nullptr: none (absent is off, empty
    // or none). An integer's default is its decimal text.
    const char* defaultText = nullptr;
    // Set instead of defaultText where the platform decides the default.
    const char* (*platformDefault)() = nullptr;
    // The default as the README shows it, where it is not defaultText.
    const char* shownDefault = nullptr;

    SettingStep step = SettingStep::kNone;
    // The field the start-up step fills, the one of the row's type.
    bool ServerSettings::*boolField = nullptr;
    int32_t ServerSettings::*intField = nullptr;
    std::optional<std::string> ServerSettings::*textField = nullptr;
    // Read at start-up only when this row's field is set (text) or true.
    const char* onlyWith = nullptr;
    // Logged at info level at start-up when the value is set (text; "%s"
    // is the value) or true (boolean).
    const char* startLog = nullptr;

    // nullptr: read at start-up only. Else the code that uses the key reads
    // it there, each time, and this says when (a change takes effect then).
    const char* atUse = nullptr;

    // Whether a custom event (message 47) may create, blank or remove it.
    bool clientMayChange = false;
    // What it does, for the README.
    const char* meaning = "";
};

std::span<const SettingRow> settingsTable();

// The row of name (ASCII case ignored), or nullptr.
const SettingRow* findSetting(std::string_view name);

// Reads the rows of step into s, in table order.
void loadSettings(SettingStep step, PropertyStore& store, ServerSettings& s);

// ServerSettings holding every row's default.
ServerSettings defaultServerSettings();

// The default the row's getter is given (the platform's, where it decides).
const char* settingDefault(const SettingRow& row);

// A boolean row read at its point of use.
bool readBoolSetting(const SettingRow& row, PropertyStore& store);

// The README's default text: shownDefault, else the default, else "0" for
// a boolean and "none" for the others.
std::string shownSettingDefault(const SettingRow& row);

// The README's settings table, header included, one line per row.
std::string settingsReadmeTable();

}  // namespace kestrun
