// A key's configuration page asks for the MIDI ports: the plug-in answers
// with the system's port lists and the selected indices, refreshes a
// transport key's icon first, and logs anything else it is sent.
#include "FrameTrace.h"
#include "PluginFixture.h"
#include "PrivateShm.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Entry lines logged by the port listing for each direction. In every trace the OUT list is
// handled before the IN list.
const std::string kPortListOut = "std::map <std::string, std::string> Tonekey::GetMidiPortList(Direction OUT)";
const std::string kPortListIn = "std::map <std::string, std::string> Tonekey::GetMidiPortList(Direction IN)";

class InspectorTest : public PluginTest {
protected:
    void SetUp() override {
        UsePrivateShm();
        PluginTest::SetUp();
    }

    // The plug-in, done with its first key.
    void Start() {
        StartPlugin();
        host->WaitQuiet();
    }

    // Sends one message from a key's page and returns everything the plug-in
    // sent while handling it.
    std::vector<std::string> Ask(const std::string& inAction, const std::string& inContext, const json& inPayload) {
        // The frame count taken before sending makes the trace hold only this message's output.
        const size_t from = host->FrameCount();
        host->Send(HostEvents::SendToPlugin(inAction, inContext, inPayload));
        EXPECT_TRUE(host->WaitFor(
            [](const json& m) {
                // A prefix test, because in debug mode the entry line has the payload appended.
                // After this line, WaitQuiet collects the answers that follow it.
                return m.is_object() && m.value("event", "") == "logMessage" &&
                       m["payload"].value("message", "").rfind("void Tonekey::SendToPlugin()", 0) == 0;
            },
            20s, from));
        host->WaitQuiet();
        return FrameTrace(*host, from);
    }

    // Global settings that change no port value: nothing is set up again.
    void SendSettingsWithoutPortChange(const json& inSettings) {
        // The "no settings changed" log proves the settings were taken without a new port set-up,
        // so nothing from a set-up can land in a later trace.
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings(inSettings));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): no settings changed - returning", 20s,
                                     from));
        host->WaitQuiet();
    }
};

// The peer's input ports are what the plug-in can send to, so they fill the OUT list, and its
// output ports fill the IN list. The system numbers ports in registration order, while the list is
// sorted by name. So "gear:Alpha" maps to "1" and comes before "gear:Beta" at "0".
TEST_F(InspectorTest, PortListsNameEveryPortSortedByNameWithItsIndex) {
    Start();
    // Registered in this order, so the system lists Beta before Alpha and Zeta before Eta.
    peer = std::make_unique<MidiPeer>("gear", false);
    peer->AddInputPort("Beta");
    peer->AddInputPort("Alpha");
    peer->AddOutputPort("Zeta");
    peer->AddOutputPort("Eta");

    // Each list is followed by its selected index. No index has been stored, so both selected
    // values are 0.
    const std::string outPorts =
        R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiOutPorts","midiOutPortList":{"gear:Alpha":"1","gear:Beta":"0"}}})";
    const std::string outSelected =
        R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiOutPortSelected","midiOutPortSelected":0}})";
    const std::string inPorts =
        R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiInPorts","midiInPortList":{"gear:Eta":"1","gear:Zeta":"0"}}})";
    const std::string inSelected =
        R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiInPortSelected","midiInPortSelected":0}})";

    // Without debug output: the entry line and the port-list lines only.
    const std::vector<std::string> quiet = {
        "void Tonekey::SendToPlugin()", kPortListOut, outPorts, outSelected, kPortListIn, inPorts, inSelected,
    };
    // Without debug output only the entry line, the two port-list entry lines and the four answers
    // appear.
    EXPECT_EQ(Ask(Actions::kNoteOn, "pi", {{"event", "getMidiPorts"}}), quiet);

    // With it: the payload, every port, and every answer before it is sent.
    // Members other than "event" are only logged.
    SendSettingsWithoutPortChange({{"printDebug", true}});
    // In debug mode, every port is logged with its index and every answer is logged before it is
    // sent. The payload appears on the entry line, including members such as "page" that change
    // nothing else.
    const std::vector<std::string> verbose = {
        R"(void Tonekey::SendToPlugin(): {"event":"getMidiPorts","page":"noteon"})",
        kPortListOut,
        kPortListOut + ": gear:Alpha has port index: 1",
        kPortListOut + ": gear:Beta has port index: 0",
        R"(void Tonekey::SendToPlugin(): get list of MIDI OUT ports - {"event":"midiOutPorts","midiOutPortList":{"gear:Alpha":"1","gear:Beta":"0"}})",
        outPorts,
        R"(void Tonekey::SendToPlugin(): selected MIDI OUT port - {"event":"midiOutPortSelected","midiOutPortSelected":0})",
        outSelected,
        kPortListIn,
        kPortListIn + ": gear:Eta has port index: 1",
        kPortListIn + ": gear:Zeta has port index: 0",
        R"(void Tonekey::SendToPlugin(): get list of MIDI IN ports - {"event":"midiInPorts","midiInPortList":{"gear:Eta":"1","gear:Zeta":"0"}})",
        inPorts,
        R"({"event":"midiInPortSelected","midiInPortSelected":0})",
        inSelected,
    };
    EXPECT_EQ(Ask(Actions::kNoteOn, "pi", {{"event", "getMidiPorts"}, {"page", "noteon"}}), verbose);
}

// No peer exists, so the system has no ports at all. Each list then holds a single error entry
// mapped to "0".
TEST_F(InspectorTest, WithoutAnyPortTheListsHoldTheirErrorEntryAndTheStoredIndicesAreAnswered) {
    Start();
    // New indices start a port set-up, which finds no input port and stops.
    const size_t from = host->FrameCount();
    // New indices start a port set-up. The test waits for its input-side failure so that the
    // set-up's output stays out of the trace being checked.
    host->Send(HostEvents::GlobalSettings({{"printDebug", true}, {"selectedOutPortIndex", 3}, {"selectedInPortIndex", 2}}));
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): something went wrong initialising MIDI input",
                                 20s, from));
    host->WaitQuiet();

    // The stored indices 3 and 2 are answered as they are, even though no port exists at either.
    // The answers carry the action of the asking key, here the CC action.
    const std::vector<std::string> expected = {
        R"(void Tonekey::SendToPlugin(): {"event":"getMidiPorts"})",
        kPortListOut,
        R"(void Tonekey::SendToPlugin(): get list of MIDI OUT ports - {"event":"midiOutPorts","midiOutPortList":{"ERROR - no MIDI output port available":"0"}})",
        R"({"action":"org.tonekey.midi.cc","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiOutPorts","midiOutPortList":{"ERROR - no MIDI output port available":"0"}}})",
        R"(void Tonekey::SendToPlugin(): selected MIDI OUT port - {"event":"midiOutPortSelected","midiOutPortSelected":3})",
        R"({"action":"org.tonekey.midi.cc","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiOutPortSelected","midiOutPortSelected":3}})",
        kPortListIn,
        R"(void Tonekey::SendToPlugin(): get list of MIDI IN ports - {"event":"midiInPorts","midiInPortList":{"ERROR - no MIDI input port available":"0"}})",
        R"({"action":"org.tonekey.midi.cc","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiInPorts","midiInPortList":{"ERROR - no MIDI input port available":"0"}}})",
        R"({"event":"midiInPortSelected","midiInPortSelected":2})",
        R"({"action":"org.tonekey.midi.cc","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiInPortSelected","midiInPortSelected":2}})",
    };
    EXPECT_EQ(Ask(Actions::kCC, "pi", {{"event", "getMidiPorts"}}), expected);
}

// Registration order puts Alpha at 0, Beta at 1 and Gamma at 2. The settings pair index 2 with the
// name "gear:Beta", and the set-up's answer is 1, the index at which that name is listed.
TEST_F(InspectorTest, AnIndexCorrectedByPortSetUpIsTheOneAnswered) {
    Start();
    peer = std::make_unique<MidiPeer>("gear", false);
    peer->AddInputPort("Alpha");
    peer->AddInputPort("Beta");
    peer->AddInputPort("Gamma");
    peer->AddOutputPort("Zeta");
    // The page stored index 2 for Beta, which the system lists at index 1.
    const size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"selectedOutPortIndex", 2},
                                           {"selectedOutPortName", "gear:Beta"},
                                           {"selectedInPortIndex", 0},
                                           {"selectedInPortName", "gear:Zeta"}}));
    // Waiting for a successful output set-up means the corrected index is in place before the page
    // asks.
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                 20s, from));
    host->WaitQuiet();

    const size_t asked = host->FrameCount();
    // The log trace is not needed here; the JSON commands sent after "asked" are checked instead.
    Ask(Actions::kNoteOn, "pi", {{"event", "getMidiPorts"}});
    const std::vector<json> answers = host->Commands(asked);
    // Four answers are expected, in this order: OUT list, OUT selected, IN list, IN selected.
    // Asserting the count keeps the indexing below in range.
    ASSERT_EQ(answers.size(), 4u);
    // The lists also hold the plug-in's own ports, now that two are open.
    const json& outList = answers[0]["payload"]["midiOutPortList"];
    EXPECT_EQ(outList.value("gear:Alpha", ""), "0");
    EXPECT_EQ(outList.value("gear:Beta", ""), "1");
    EXPECT_EQ(outList.value("gear:Gamma", ""), "2");
    EXPECT_EQ(answers[1].dump(),
              R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiOutPortSelected","midiOutPortSelected":1}})");
    EXPECT_EQ(answers[2]["payload"]["midiInPortList"].value("gear:Zeta", ""), "0");
    EXPECT_EQ(answers[3].dump(),
              R"({"action":"org.tonekey.midi.noteon","context":"pi","event":"sendToPropertyInspector","payload":{"event":"midiInPortSelected","midiInPortSelected":0}})");
}

// Each payload is written as its parsed JSON would be dumped. That lets the complaint line be
// compared against the very same text.
TEST_F(InspectorTest, AnyOtherMessageIsLoggedWithItsPayloadAndNotAnswered) {
    Start();
    const std::string payloads[] = {
        R"({"event":"GetMidiPorts"})",          // letter case matters
        R"({})",                                // no request name
        R"({"event":""})",
        R"({"event":7})",                       // a name that is not text
        R"({"event":"getMidiPorts "})",
        R"({"request":"getMidiPorts"})",
        R"({"event":"setPort","index":2})",
    };
    // Debug output is off here, so the entry line carries no payload. The complaint always does,
    // and no answer frame is sent.
    for (const std::string& payload : payloads) {
        const std::vector<std::string> expected = {
            "void Tonekey::SendToPlugin()",
            "void Tonekey::SendToPlugin(): something went wrong - not expecting this message to be sent. Dumping "
            "payload: " + payload,
        };
        EXPECT_EQ(Ask(Actions::kNoteOnToggle, "pi", json::parse(payload)), expected) << payload;
    }
}

// Writing the four-byte file before start makes the expected data URL known exactly.
TEST_F(InspectorTest, TransportKeyPageRefreshesTheIconBeforeHandlingTheMessage) {
    // A small stand-in for the play icon, so the image is known to the byte.
    std::ofstream(fs::path(host->pluginFolder()) / "Icons" / "play_inactive.png", std::ios::binary | std::ios::trunc)
        << "play";
    Start();
    // Debug output is switched on so the refresh announces itself and the entry lines carry the
    // payload.
    SendSettingsWithoutPortChange({{"printDebug", true}});
    // The key must appear before its page asks. Waiting for its setImage and then for quiet keeps
    // that frame out of the trace that Ask returns.
    host->Send(HostEvents::WillAppear(Actions::kMMC, "mmc", {{"dataByte5", 2}}));
    ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "setImage"; }, 20s));
    host->WaitQuiet();

    const std::string image =
        R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,cGxheQ==","target":0}})";
    // Icon refresh lines, the same for each message sent from this page.
    const std::vector<std::string> refresh = {
        "void Tonekey::SendToPlugin(): new MMC action - set the action icon",
        "void Tonekey::SetActionIcon()",
        "std::string Tonekey::GetPngAsString()",
        "std::vector<unsigned char> Tonekey::ReadFile()",
        image,
    };

    // For this transport key the refresh comes right after the entry line and before any port
    // answer.
    std::vector<std::string> expected = {R"(void Tonekey::SendToPlugin(): {"event":"getMidiPorts"})"};
    expected.insert(expected.end(), refresh.begin(), refresh.end());
    // No peer and no stored indices: both lists hold only the error entry, and both selected
    // indices are 0.
    const std::vector<std::string> answers = {
        kPortListOut,
        R"(void Tonekey::SendToPlugin(): get list of MIDI OUT ports - {"event":"midiOutPorts","midiOutPortList":{"ERROR - no MIDI output port available":"0"}})",
        R"({"action":"org.tonekey.midi.mmc","context":"mmc","event":"sendToPropertyInspector","payload":{"event":"midiOutPorts","midiOutPortList":{"ERROR - no MIDI output port available":"0"}}})",
        R"(void Tonekey::SendToPlugin(): selected MIDI OUT port - {"event":"midiOutPortSelected","midiOutPortSelected":0})",
        R"({"action":"org.tonekey.midi.mmc","context":"mmc","event":"sendToPropertyInspector","payload":{"event":"midiOutPortSelected","midiOutPortSelected":0}})",
        kPortListIn,
        R"(void Tonekey::SendToPlugin(): get list of MIDI IN ports - {"event":"midiInPorts","midiInPortList":{"ERROR - no MIDI input port available":"0"}})",
        R"({"action":"org.tonekey.midi.mmc","context":"mmc","event":"sendToPropertyInspector","payload":{"event":"midiInPorts","midiInPortList":{"ERROR - no MIDI input port available":"0"}}})",
        R"({"event":"midiInPortSelected","midiInPortSelected":0})",
        R"({"action":"org.tonekey.midi.mmc","context":"mmc","event":"sendToPropertyInspector","payload":{"event":"midiInPortSelected","midiInPortSelected":0}})",
    };
    expected.insert(expected.end(), answers.begin(), answers.end());
    EXPECT_EQ(Ask(Actions::kMMC, "mmc", {{"event", "getMidiPorts"}}), expected);

    // A page message without a request name: the icon all the same, then the complaint.
    expected = {R"(void Tonekey::SendToPlugin(): {"sdpi":{"key":"dataByte5","value":"2"}})"};
    expected.insert(expected.end(), refresh.begin(), refresh.end());
    expected.push_back(
        R"(void Tonekey::SendToPlugin(): something went wrong - not expecting this message to be sent. Dumping payload: {"sdpi":{"key":"dataByte5","value":"2"}})");
    EXPECT_EQ(Ask(Actions::kMMC, "mmc", {{"sdpi", {{"key", "dataByte5"}, {"value", "2"}}}}), expected);
}

}  // namespace
