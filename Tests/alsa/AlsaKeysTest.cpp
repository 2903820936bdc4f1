// Key presses leaving, and input feedback arriving, through the plug-in's
// ports on the ALSA sequencer: its virtual ports, Midi Through, and virtual
// raw MIDI devices standing for a hardware interface.
#include "AlsaFixture.h"

#include <functional>

namespace {

using namespace alsa;
using Messages = std::vector<MidiBytes>;

// One key to test: the action and settings shown for it, and `state`, which goes with the key-down
// event when set. The toggle key starts at 0 and so expects only its note on.
struct Press {
    std::string name;
    std::string action;
    json settings;
    std::optional<int> state;
    Messages expected;  // from the press and the release together
};

// One key of each kind, with what its press and release send.
const std::vector<Press> kPresses = {
    {"note on, note off on release", Actions::kNoteOn,
     {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}}, std::nullopt,
     {{144, 60, 100}, {144, 60, 0}}},
    {"note on toggle, on", Actions::kNoteOnToggle, {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}}, 0,
     {{145, 61, 90}}},
    {"control change, press and release", Actions::kCC,
     {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", 1}}, std::nullopt,
     {{176, 7, 10}, {176, 7, 20}}},
    {"program change", Actions::kProgramChange, {{"statusByte", 193}, {"dataByte1", 5}}, std::nullopt, {{193, 5}}},
    {"transport command", Actions::kMMC, {{"dataByte5", 2}}, std::nullopt, {{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}}},
};

// These fixtures drive every key kind through one port set-up. `ExpectPressesArrive` works with
// any receiver that has ClearReceived, WaitForCount, WaitQuiet and Received.
class AlsaKeysTest : public AlsaTest {
protected:
    // Presses and releases each key, and checks what `inReceiver` got.
    template <class Receiver>
    void ExpectPressesArrive(Receiver& inReceiver) {
        for (size_t i = 0; i < kPresses.size(); ++i) {
            const Press& press = kPresses[i];
            SCOPED_TRACE(press.name);
            // Each key gets its own context, such as "key-3" for the program change. Each press
            // then uses the settings shown for that key alone.
            const std::string context = "key-" + std::to_string(i);
            ShowKey(press.action, context, press.settings);
            // Clearing after ShowKey means only this key's press and release are compared.
            inReceiver.ClearReceived();
            Exchange(HostEvents::KeyDown(press.action, context, press.settings, press.state));
            Exchange(HostEvents::KeyUp(press.action, context, press.settings));
            ASSERT_TRUE(inReceiver.WaitForCount(press.expected.size(), kSlow));
            // After the expected count arrives, 300 ms of quiet gives extra messages time to show
            // up. For example, a third message after the control change's two would make the
            // comparison below fail.
            inReceiver.WaitQuiet(300ms, kSlow);
            EXPECT_EQ(inReceiver.Received(), press.expected);
        }
    }

    // Toggle keys follow what arrives through `inSend`.
    void ExpectToggleKeysFollow(const std::function<void(const MidiBytes&)>& inSend) {
        // The control-change toggle matches incoming values against dataByte2 0 and dataByte2Alt
        // 127.
        ShowKey(Actions::kNoteOnToggle, "note", {{"statusByte", 144}, {"dataByte1", 60}});
        ShowKey(Actions::kCCToggle, "cc",
                {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}});
        // Each step gives an incoming message and the state its key must then show. Note velocity
        // 127 gives 1 and velocity 0 gives 0. Control value 0, which matches dataByte2, gives 1,
        // and 127, which matches dataByte2Alt, gives 0.
        const struct {
            MidiBytes in;
            std::string context;
            int state;
        } steps[] = {
            {{144, 60, 127}, "note", 1}, {{176, 7, 0}, "cc", 1}, {{144, 60, 0}, "note", 0}, {{176, 7, 127}, "cc", 0},
        };
        for (const auto& step : steps) {
            // The frame count taken before sending limits WaitForState to frames that came after
            // this message.
            const size_t from = host->FrameCount();
            inSend(step.in);
            EXPECT_TRUE(WaitForState(step.context, step.state, from))
                << "no state " << step.state << " for " << step.context << " after "
                << json(step.in).dump() << "; lines:\n"
                << Joined(host->LogLines(from));
        }
        // Messages RtMidi takes apart on ALSA (System Exclusive, clock) still
        // reach the plug-in whole, and change no key.
        const size_t from = host->FrameCount();
        inSend({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
        inSend({0xF8});
        inSend({0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7});
        // The last of the three messages, with byte 4 = 2 and byte 5 = 247, only matches once that
        // System Exclusive message is logged whole.
        ASSERT_TRUE(host->WaitFor(
            [](const json& m) {
                return IsLogStartingWith(m, kInputLine) &&
                       m["payload"].value("message", "").find("byte 5 = 247") != std::string::npos &&
                       m["payload"].value("message", "").find("byte 4 = 2,") != std::string::npos;
            },
            kSlow, from));
        // Waiting for quiet lets any late or split input lines reach the log before they are
        // collected.
        host->WaitQuiet();
        std::vector<std::string> received;
        for (const std::string& line : host->LogLines(from))
            if (line.rfind(kInputLine, 0) == 0) received.push_back(line.substr(0, line.find(", stamp")));
        EXPECT_EQ(received, (std::vector<std::string>{
                                kInputLine + "byte 0 = 240, byte 1 = 126, byte 2 = 127, byte 3 = 6, byte 4 = 1, byte 5 = 247, ",
                                kInputLine + "byte 0 = 248, ",
                                kInputLine + "byte 0 = 240, byte 1 = 127, byte 2 = 127, byte 3 = 6, byte 4 = 2, byte 5 = 247, ",
                            }));
        // None of these three messages may lead to a setState command.
        for (const json& command : host->Commands(from)) EXPECT_NE(command.value("event", ""), "setState");
    }
};

TEST_F(AlsaKeysTest, KeyPressesLeaveThroughTheVirtualOutput) {
    Start();
    OpenVirtualPorts();
    ExpectPressesArrive(*peer);
}

// The peer listens on Midi Through, which is chosen as output by its index and name. The input is
// VirMIDI 3, which this test does not use.
TEST_F(AlsaKeysTest, KeyPressesLeaveThroughMidiThroughChosenByIndexAndName) {
    Start();
    ASSERT_TRUE(peer->ListenTo(kThrough));
    Apply(PhysicalSettings(kThroughIndex, kThrough, VirMidiIndex(3), VirMidi(3)));
    ExpectPressesArrive(*peer);
}

// Raw device 0 stands for a hardware interface. What the plug-in sends to its sequencer port is
// read from the raw side.
TEST_F(AlsaKeysTest, KeyPressesLeaveThroughAVirtualRawMidiDevice) {
    Start();
    RawMidiDevice& device = Raw(0);
    Apply(PhysicalSettings(VirMidiIndex(0), VirMidi(0), VirMidiIndex(3), VirMidi(3)));
    ExpectPressesArrive(device);
}

TEST_F(AlsaKeysTest, ToggleKeysFollowTheVirtualInput) {
    Start();
    OpenVirtualPorts();
    ExpectToggleKeysFollow([this](const MidiBytes& m) { peer->Send(m); });
}

// Midi Through is the plug-in's physical input here, and the peer sends into it.
TEST_F(AlsaKeysTest, ToggleKeysFollowMidiThroughAsPhysicalInput) {
    Start();
    Apply(PhysicalSettings(VirMidiIndex(3), VirMidi(3), kThroughIndex, kThrough));
    ASSERT_TRUE(peer->SendTo(kThrough));
    ExpectToggleKeysFollow([this](const MidiBytes& m) { peer->Send(m); });
}

TEST_F(AlsaKeysTest, ToggleKeysFollowAVirtualRawMidiDeviceAsPhysicalInput) {
    Start();
    RawMidiDevice& device = Raw(2);
    Apply(PhysicalSettings(VirMidiIndex(3), VirMidi(3), VirMidiIndex(2), VirMidi(2)));
    // Bytes written to raw device 2 come out of its sequencer port, which is chosen as input.
    ExpectToggleKeysFollow([&device](const MidiBytes& m) { device.Send(m); });
}

}  // namespace
