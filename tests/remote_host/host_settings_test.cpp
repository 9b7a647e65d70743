// Start-up rules of the remote host: the session ids it serves, the join
// credential and the device id read from the [agent] values.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "core/host_settings.h"

namespace corvel::remote {
namespace {

TEST(SessionIdTest, OnlyTheReducedFormIsAccepted) {
    EXPECT_TRUE(IsValidRemoteSessionId("abc-123-XYZ"));
    EXPECT_TRUE(IsValidRemoteSessionId(std::string(96, 'a')));
    for (const std::string& bad : {std::string(), std::string(97, 'a'), std::string("a b"), std::string("###"),
                                   std::string("a#b"), std::string("abc_123"), std::string("\xc3\xa9t\xc3\xa9"),
                                   std::string("a\0b", 3)}) {
        EXPECT_FALSE(IsValidRemoteSessionId(bad)) << bad;
    }
}

using Keys = std::map<std::wstring, std::wstring>;

RemoteHostSettings Read(const Keys& keys, const std::wstring& computer = L"PC-7") {
    return ReadRemoteHostSettings(
        [&](const wchar_t* key) {
            auto it = keys.find(key);
            return it == keys.end() ? std::wstring() : it->second;
        },
        [&] { return computer; });
}

Keys Base() {
    return {{L"server_url", L"https://c"}, {L"store_code", L"S1"}, {L"machine_no", L"07"}, {L"agent_key", L"k"}};
}

TEST(HostSettingsTest, CredentialRule) {
    struct Case {
        Keys extra;
        const wchar_t* credential;
    };
    const Case cases[] = {
        {{}, L"k"},
        {{{L"client_session_token", L"cs"}}, L"Client cs"},
        {{{L"client_session_token", L"cs"}, {L"device_credential", L"dc"}}, L"Device dc"},
    };
    for (const Case& c : cases) {
        Keys keys = Base();
        keys.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(Read(keys).credential, c.credential);
    }
}

TEST(HostSettingsTest, DeviceIdRule) {
    EXPECT_EQ(Read(Base()).deviceId, L"S1-07-PC-7");
    EXPECT_EQ(Read(Base(), L"").deviceId, L"S1-07-UNKNOWN-PC");
    Keys keys = Base();
    keys[L"device_instance_id"] = L"dev-1";
    EXPECT_EQ(Read(keys).deviceId, L"dev-1");
    EXPECT_EQ(Read(keys).serverUrl, L"https://c");
}

TEST(HostSettingsTest, MissingValuesFailStartUp) {
    for (const wchar_t* key : {L"server_url", L"store_code", L"machine_no", L"agent_key"}) {
        Keys keys = Base();
        keys.erase(key);
        try {
            Read(keys);
            ADD_FAILURE() << "accepted without a value";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "agent.ini is missing remote host values");
        }
    }
}

}  // namespace
}  // namespace corvel::remote
