// The demo beside a Tonekey that the user's host runs on the same MIDI
// system, with the default port name: the demo plays only its own plug-in.
// The user's plug-in has toggle keys on exactly what the demo feeds into
// its own plug-in's input, so any of that MIDI reaching the user's plug-in
// would show as a state change on the user's host.
#include "JackServer.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace fs = std::filesystem;

TEST(DemoIsolation, TheDemoNeverPlaysIntoAPluginItDidNotStart) {
    UsePrivateShm();
    JackServer jack;
    TestHost user;
    user.Start();
    user.Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "users-note", {{"statusByte", 144}, {"dataByte1", 62}}));
    user.Send(HostEvents::WillAppear(Actions::kCCToggle, "users-cc", {{"statusByte", 176}, {"dataByte1", 11}}));
    user.Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"portName", "Keyloom MIDI"}}));
    ASSERT_TRUE(user.WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", 20s));

    const std::string folder = MakePluginFolder();
    std::string output;
    {
        FILE* demo = popen((std::string(TONEKEY_DEVHOST_BINARY) + " '" + folder + "' 2>&1").c_str(), "r");
        ASSERT_NE(demo, nullptr);
        std::array<char, 4096> buffer;
        while (fgets(buffer.data(), buffer.size(), demo) != nullptr) output += buffer.data();
        EXPECT_EQ(pclose(demo), 0) << output;
    }
    std::error_code ignored;
    fs::remove_all(fs::path(folder).parent_path(), ignored);

    EXPECT_NE(output.find(" - everything arrived"), std::string::npos) << output;
    user.WaitQuiet(300ms);
    for (const json& command : user.Commands())
        EXPECT_NE(command.value("event", ""), "setState") << "the demo's MIDI reached the user's plug-in: " << command;
}
