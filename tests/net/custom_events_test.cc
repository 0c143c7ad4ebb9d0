// The custom-event guard is the settings table: no row a client may not
// change is created, blanked or removed by a custom event, whatever its
// letter case; a name the server does not read is.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/property_store.h"
#include "core/settings_table.h"
#include "net/dispatch.h"
#include "net/message.h"

namespace kestrun {
namespace {

void customEvent(const std::string& text) {
    std::vector<uint8_t> block(kMessageHeaderSize + text.size());
    auto* m = reinterpret_cast<MessageHeader*>(block.data());
    m->type = 47;
    m->payloadLength.set(static_cast<uint32_t>(text.size()));
    memcpy(messagePayload(m), text.data(), text.size());
    handleCustomEventRequest(1, m);
}

std::string withCase(std::string s, int (*f)(int)) {
    for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return s;
}

TEST(CustomEventsTest, TheGuardIsTheSettingsTable) {
    for (const SettingRow& row : settingsTable()) {
        SCOPED_TRACE(row.name);
        std::string upper = withCase(row.name, toupper);
        std::string lower = withCase(row.name, tolower);
        // The administrator's value, empty ones included, survives.
        for (const char* admin : {"admin value", ""}) {
            propertyStore().clear();
            ASSERT_EQ(setProperty(row.name, admin), 1);
            customEvent(lower + "=");
            customEvent(upper + "=REMOVE");
            customEvent(std::string(row.name) + "=remove");
            std::optional<std::string> left = getRawStringProperty(row.name);
            if (row.clientMayChange) {
                EXPECT_FALSE(left);
            } else {
                EXPECT_EQ(left, admin);
            }
        }
        // Nor is an absent one created.
        propertyStore().clear();
        customEvent(std::string(row.name) + "=");
        EXPECT_EQ(getRawStringProperty(row.name).has_value(), row.clientMayChange);
    }
    propertyStore().clear();
    customEvent("MyEvent=");
    EXPECT_EQ(getRawStringProperty("MyEvent"), "");
    customEvent("MYEVENT=REMOVE");
    EXPECT_FALSE(getRawStringProperty("MyEvent"));
    propertyStore().clear();
}

}  // namespace
}  // namespace kestrun
