// Chosen physical ports that leave the system and come back (a device
// unplugged and plugged in again, a program restarted), and a MIDI server
// that restarts: Tonekey opens them again by itself, with no settings change.
#include "PluginFixture.h"

#include <thread>

namespace {

const json kProgramKey = {{"statusByte", 192}, {"dataByte1", 5}};
const MidiBytes kProgramBytes = {192, 5};

class PortWatchTest : public PluginTest {
protected:
    // The plug-in plays into "synth:in" and listens to "synth:out", chosen by
    // name (the stored indices are stale on purpose).
    void StartWithSynth() {
        StartPlugin();
        synth = std::make_unique<MidiPeer>("synth");
        host->Send(HostEvents::WillAppear(Actions::kProgramChange, "program", kProgramKey));
        host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", {{"statusByte", 144}, {"dataByte1", 60}}));
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings({{"useVirtualPort", false},
                                               {"selectedOutPortName", "synth:in"},
                                               {"selectedOutPortIndex", 7},
                                               {"selectedInPortName", "synth:out"},
                                               {"selectedInPortIndex", 7}}));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                     20s, from));
        ExpectPressArrives();
        ExpectInputSwitchesTheToggle();
    }

    // A new connection may carry nothing for a cycle or two: press until the
    // message comes through, then nothing else may be there.
    void ExpectPressArrives() {
        bool through = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !through && std::chrono::steady_clock::now() < deadline;) {
            host->Send(HostEvents::KeyDown(Actions::kProgramChange, "program", kProgramKey));
            through = synth->WaitForCount(1, 1s);
        }
        ASSERT_TRUE(through) << "no press reached the synth; the plug-in's last log lines:\n"
                             << LastLogLines(40) << "standard error:\n"
                             << host->Stderr();
        synth->WaitQuiet(300ms, 10s);
        for (const MidiBytes& message : synth->Received()) EXPECT_EQ(message, kProgramBytes);
        synth->ClearReceived();
    }

    // For a failure's message: where the plug-in's own account ends.
    std::string LastLogLines(size_t inCount) const {
        const std::vector<std::string> lines = host->LogLines();
        std::string text;
        for (size_t i = lines.size() > inCount ? lines.size() - inCount : 0; i < lines.size(); ++i)
            text += lines[i] + "\n";
        return text;
    }

    void ExpectInputSwitchesTheToggle() {
        bool switched = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !switched && std::chrono::steady_clock::now() < deadline;) {
            const size_t from = host->FrameCount();
            synth->Send({144, 60, 100});
            switched = host->WaitFor([](const json& m) { return m.value("event", "") == "setState"; }, 1s, from)
                           .has_value();
        }
        EXPECT_TRUE(switched) << "input from the synth never reached the toggle key";
    }

    std::unique_ptr<MidiPeer> synth;
};

TEST_F(PortWatchTest, ADeviceThatLeavesAndReturnsIsOpenedAgainByItself) {
    StartWithSynth();
    size_t from = host->FrameCount();
    synth.reset();  // unplugged
    EXPECT_TRUE(host->WaitForLog("MIDI OUT port 'synth:in' is gone - waiting for it to return", 10s, from));
    EXPECT_TRUE(host->WaitForLog("MIDI IN port 'synth:out' is gone - waiting for it to return", 10s, from));

    // Presses in the gap are handled, and their MIDI goes nowhere.
    const size_t gap = host->FrameCount();
    for (int i = 0; i < 5; ++i) host->Send(HostEvents::KeyDown(Actions::kProgramChange, "program", kProgramKey));
    host->WaitQuiet();
    const std::vector<std::string> lines = host->LogLines(gap);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "void Tonekey::KeyDownForAction()"), 5);

    from = host->FrameCount();
    synth = std::make_unique<MidiPeer>("synth");  // plugged in again
    EXPECT_TRUE(host->WaitForLog("MIDI OUT port 'synth:in' is back", 10s, from));
    EXPECT_TRUE(host->WaitForLog("MIDI IN port 'synth:out' is back", 10s, from));
    // Nothing of the gap arrives late; the next press arrives once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(synth->ReceivedCount(), 0u);
    ExpectPressArrives();
    ExpectInputSwitchesTheToggle();

    // The configuration page sees the port where it is now.
    from = host->FrameCount();
    host->Send(HostEvents::SendToPlugin(Actions::kProgramChange, "program", {{"event", "getMidiPorts"}}));
    const auto list = host->WaitFor(
        [](const json& m) { return m.value("event", "") == "sendToPropertyInspector" &&
                                   m["payload"].value("event", "") == "midiOutPorts"; },
        10s, from);
    const auto selected = host->WaitFor(
        [](const json& m) { return m.value("event", "") == "sendToPropertyInspector" &&
                                   m["payload"].value("event", "") == "midiOutPortSelected"; },
        10s, from);
    ASSERT_TRUE(list && selected);
    EXPECT_EQ(list->message["payload"]["midiOutPortList"].value("synth:in", ""),
              std::to_string(selected->message["payload"].value("midiOutPortSelected", -1)));
}

TEST_F(PortWatchTest, PortsComeBackWithARestartedMidiServer) {
    StartWithSynth();
    const std::string name = jack->name();
    size_t from = host->FrameCount();
    synth.reset();
    jack->Stop();
    EXPECT_TRUE(host->WaitForLog("MIDI server is gone - waiting for it to return", 10s, from));
    host->Send(HostEvents::KeyDown(Actions::kProgramChange, "program", kProgramKey));  // goes nowhere

    from = host->FrameCount();
    jack = std::make_unique<JackServer>(name);
    synth = std::make_unique<MidiPeer>("synth");
    EXPECT_TRUE(host->WaitForLog("MIDI server is back", 10s, from));
    ExpectPressArrives();
    ExpectInputSwitchesTheToggle();
    host->Close("done");
    EXPECT_EQ(host->WaitExit(30s), 0) << host->Stderr();
}

}  // namespace
