// The process as the host starts it: command line, registration, dispatch
// over the real connection, and the two ways the connection ends.
#include "PluginFixture.h"

namespace {

// A well-formed -info value, used wherever a command line is meant to get past the info check.
const std::string kInfo = R"({"application":{"language":"en"}})";

// Each case expects exit code 1, its reason on stderr followed by a newline, and no frame sent.
// The counts in the messages match argc, which includes the program name: seven arguments give 8.
// The "abc" port with an empty UUID shows the port is checked before the UUID. An unknown flag
// such as -other leaves the UUID unset.
TEST_F(PluginTest, RejectedCommandLinesPrintTheirReasonAndExitWithOne) {
    const std::string port = std::to_string(host->port());
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"-port", port, "-pluginUUID", "U1", "-registerEvent", "R1", "-info"}, "Invalid number of parameters 8 instead of 9"},
        {{"-port", port, "-pluginUUID", "U1", "-registerEvent", "R1", "-info", kInfo, "x"},
         "Invalid number of parameters 10 instead of 9"},
        {{"-port", "abc", "-pluginUUID", "U1", "-registerEvent", "R1", "-info", kInfo}, "Invalid port number"},
        {{"-port", "abc", "-pluginUUID", "", "-registerEvent", "R1", "-info", kInfo}, "Invalid port number"},
        {{"-port", port, "-pluginUUID", "", "-registerEvent", "R1", "-info", kInfo}, "Invalid plugin UUID"},
        {{"-port", port, "-pluginUUID", "U1", "-registerEvent", "", "-info", kInfo}, "Invalid registerEvent"},
        {{"-port", port, "-pluginUUID", "U1", "-pluginUUID", "U2", "-registerEvent", "R1"}, "Invalid info"},
        {{"-port", port, "-other", "U1", "-registerEvent", "R1", "-info", kInfo}, "Invalid plugin UUID"},
    };
    // Each case launches its own TestHost, so the fixture's host never sees these processes. A
    // frame count of zero means no registration was ever sent.
    for (const auto& c : cases) {
        TestHost local;
        local.Launch(c.args);
        EXPECT_EQ(local.WaitExit(20s), 1) << c.text;
        EXPECT_NE(local.Stderr().find(c.text + "\n"), std::string::npos) << local.Stderr();
        EXPECT_EQ(local.FrameCount(), 0u);
    }
}

// Registration is the first frame, with "event" before "uuid".
TEST_F(PluginTest, RegistersWithTheUuidAndEventItWasGiven) {
    host->Start("U1", "R1");
    EXPECT_EQ(host->Frames().front().text, R"({"event":"R1","uuid":"U1"})");
}

// A quote, a backslash and a newline must come out as JSON escapes in both fields.
TEST_F(PluginTest, RegistrationEscapesBothValues) {
    host->Start("U\"1\\", "R\n1");
    EXPECT_EQ(host->Frames().front().text, R"({"event":"R\n1","uuid":"U\"1\\"})");
}

// Flag pairs may come in any order, and a port given as "<digits>xyz" still connects. An -info
// value that is not JSON does not stop registration.
TEST_F(PluginTest, PairsInReverseOrderAndPortWithTrailingLettersWork) {
    host->Launch({"-info", "not json", "-registerEvent", "R1", "-pluginUUID", "U1", "-port",
                  std::to_string(host->port()) + "xyz"});
    // Launch, unlike Start, does not wait for registration, so this waits for the frame carrying
    // "uuid".
    ASSERT_TRUE(host->WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s));
    EXPECT_EQ(host->Frames().front().text, R"({"event":"R1","uuid":"U1"})");
}

TEST_F(PluginTest, HostClosingEndsTheProcessWithZeroAndLogsTheReason) {
    host->Start();
    host->Close("host shutting down");
    EXPECT_EQ(host->WaitExit(20s), 0);
    EXPECT_NE(host->Stderr().find("Close with reason: host shutting down\n"), std::string::npos) << host->Stderr();
}

// A failed connection is logged once and still ends the process with zero, not with the error code
// used for bad command lines.
TEST_F(PluginTest, NoServerOnThePortFailsOnceAndExitsWithZero) {
    TestHost other;
    // A port nobody listens on: bind one, note it, release it.
    int freePort = 0;
    {
        // The probe binds a free port and releases it when its scope closes, so nothing listens
        // there afterwards.
        TestHost probe;
        freePort = probe.port();
    }
    other.Launch({"-port", std::to_string(freePort), "-pluginUUID", "U1", "-registerEvent", "R1", "-info", kInfo});
    EXPECT_EQ(other.WaitExit(20s), 0);
    const std::string err = other.Stderr();
    const size_t first = err.find("Failed with reason: ");
    ASSERT_NE(first, std::string::npos) << err;
    // The search resumes after the first match, so a second "Failed with reason" would mean the
    // connection was retried.
    EXPECT_EQ(err.find("Failed with reason: ", first + 1), std::string::npos) << "retried: " << err;
}

// Both WillAppear events log three lines each, yet getGlobalSettings is asked for only once. The
// wait is on the disconnect line because it comes from the last event sent, so every earlier line
// is logged by then.
TEST_F(PluginTest, LifecycleEventsLogTheirLinesAndAskForGlobalSettingsOnce) {
    host->Start();
    const size_t from = host->FrameCount();
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "k1", {{"dataByte1", 60}}));
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "k2", {{"dataByte1", 61}}));
    host->Send({{"event", "willDisappear"}, {"action", Actions::kNoteOn}, {"context", "k1"}, {"device", "D"},
                {"payload", json::object()}});
    host->Send({{"event", "deviceDidConnect"}, {"device", "D"}, {"deviceInfo", {{"name", "grid"}}}});
    host->Send({{"event", "deviceDidDisconnect"}, {"device", "D"}});
    host->WaitForLog("void Tonekey::DeviceDidDisconnect()", 10s, from);
    const std::vector<std::string> expected = {
        "void Tonekey::WillAppearForAction()",
        "void KeyloomTonekey::InitialSetup()",
        "void Tonekey::StoreButtonSettings()",
        "void Tonekey::WillAppearForAction()",
        "void KeyloomTonekey::InitialSetup()",
        "void Tonekey::StoreButtonSettings()",
        "void KeyloomTonekey::WillDisappearForAction()",
        "void Tonekey::DeviceDidConnect()",
        "void Tonekey::DeviceDidDisconnect()",
    };
    EXPECT_EQ(QuietLogLines(from), expected);
    const std::vector<json> commands = host->Commands(from);
    ASSERT_EQ(commands.size(), 1u);
    // "U1" is the UUID Start registers with by default.
    EXPECT_EQ(commands[0].dump(), R"({"context":"U1","event":"getGlobalSettings"})");
}

TEST_F(PluginTest, MalformedFramesAreIgnoredAndTheNextMessageIsHandled) {
    host->Start();
    const size_t from = host->FrameCount();
    host->SendText("{} {}");
    host->SendText("not json at all");
    host->SendText("[1,2,3]");
    host->SendText(R"({"event":"KeyDown","action":"x","context":"c","payload":{}})");
    host->SendBinary(R"({"event":"deviceDidConnect","device":"D"})");
    host->Send({{"event", "didReceiveGlobalSettings"}, {"payload", "text"}});  // payload not an object: refused
    host->Send({{"event", "deviceDidDisconnect"}, {"device", "D"}});
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DeviceDidDisconnect()", 10s, from));
    // None of the first five frames logs a line. The global-settings frame still logs its
    // handler's name before its payload is refused.
    const std::vector<std::string> expected = {"void Tonekey::DidReceiveGlobalSettings()",
                                               "void Tonekey::DeviceDidDisconnect()"};
    EXPECT_EQ(QuietLogLines(from), expected);
    // After all of these frames the process must still be alive.
    EXPECT_TRUE(host->ChildRunning());
}

}  // namespace
