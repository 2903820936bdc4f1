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
    // The synth's client goes while its server still runs.
    void TearDown() override {
        synth.reset();
        PluginTest::TearDown();
    }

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

// A program that ends its client and starts it again under the same names
// before the watch's next look: the names are there at every look, but the
// connections died with the old ports and must be made again.
TEST_F(PortWatchTest, APortThatBlinksBetweenTwoLooksIsConnectedAgain) {
    StartWithSynth();
    for (const auto gap : {0ms, 20ms, 100ms}) {
        SCOPED_TRACE("gap of " + std::to_string(gap.count()) + " ms");
        const size_t from = host->FrameCount();
        synth.reset();
        std::this_thread::sleep_for(gap);
        synth = std::make_unique<MidiPeer>("synth");
        EXPECT_TRUE(host->WaitForLog("MIDI OUT port 'synth:in' is gone - waiting for it to return", 5s, from));
        EXPECT_TRUE(host->WaitForLog("MIDI OUT port 'synth:in' is back", 5s, from));
        EXPECT_TRUE(host->WaitForLog("MIDI IN port 'synth:out' is back", 5s, from));
        ExpectPressArrives();
        ExpectInputSwitchesTheToggle();
    }
}

// The stored name is missing when the ports are set up, so the stored index
// opens whatever port is there now; once a port of the stored name appears,
// Tonekey moves to it. The same after a server restart in which another
// program registered first, at the synth's old place.
TEST_F(PortWatchTest, APortOpenedByAStaleIndexMakesWayForTheChosenOne) {
    enum class How { MissingAtSetUp, ServerRestarted };
    for (const How how : {How::MissingAtSetUp, How::ServerRestarted}) {
        SCOPED_TRACE(how == How::MissingAtSetUp ? "missing at set-up" : "server restarted");
        if (how == How::ServerRestarted) {
            TearDown();
            SetUp();
        }
        if (IsSkipped()) return;
        std::unique_ptr<MidiPeer> other;
        if (how == How::MissingAtSetUp) {
            StartPlugin();
            other = std::make_unique<MidiPeer>("other");
            host->Send(HostEvents::WillAppear(Actions::kProgramChange, "program", kProgramKey));
            const size_t from = host->FrameCount();
            host->Send(HostEvents::GlobalSettings({{"useVirtualPort", false},
                                                   {"selectedOutPortName", "synth:in"},
                                                   {"selectedOutPortIndex", 0}}));
            ASSERT_TRUE(host->WaitForLog(
                "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", 20s, from));
        } else {
            StartWithSynth();
            const std::string name = jack->name();
            const size_t from = host->FrameCount();
            synth.reset();
            jack->Stop();
            ASSERT_TRUE(host->WaitForLog("MIDI server is gone - waiting for it to return", 10s, from));
            jack = std::make_unique<JackServer>(name);
            other = std::make_unique<MidiPeer>("other");
            ASSERT_TRUE(host->WaitForLog("MIDI server is back", 10s, from));
            host->WaitQuiet();
        }
        // Until the synth comes, the port at the stored index plays.
        const size_t from = host->FrameCount();
        synth = std::make_unique<MidiPeer>("synth");
        EXPECT_TRUE(host->WaitForLog("MIDI OUT port 'synth:in' is back", 10s, from)) << LastLogLines(30);
        other->ClearReceived();
        ExpectPressArrives();
        other->WaitQuiet(300ms, 5s);
        EXPECT_EQ(other->ReceivedCount(), 0u) << "a press went to the stand-in";
        other.reset();
    }
}

// A client named with a byte that is not UTF-8 (a Latin-1 name): its ports
// are listed under the name with U+FFFD in the byte's place, and chosen by
// index or by that name they are watched and opened again when they return.
// Another program's port that is shown alike (the same name in another 8-bit
// encoding) is not taken for the chosen one.
TEST_F(PortWatchTest, APortNameThatIsNotUtf8IsListedChosenAndWatched) {
    struct Case {
        const char* what;
        std::string client;
        std::string listed;  // its "in" port, as the page lists it
        bool byName;         // else by index alone
        std::string twin;    // a client shown alike that appears while the chosen one is gone
    };
    const Case cases[] = {
        {"a byte inside the name, chosen by index", "Ger\xe4t", "Ger\xef\xbf\xbdt:in", false, ""},
        {"a byte at the end of the name, chosen by name", "caf\xe9", "caf\xef\xbf\xbd:in", true, ""},
        {"chosen by index, a port shown alike comes first", "Ger\xe4t", "Ger\xef\xbf\xbdt:in", false, "Ger\x84t"},
        {"chosen by name, a port shown alike comes first", "Ger\xe4t", "Ger\xef\xbf\xbdt:in", true, "Ger\x84t"},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        StartPlugin();
        if (IsSkipped()) return;
        synth = std::make_unique<MidiPeer>(c.client);
        host->Send(HostEvents::WillAppear(Actions::kProgramChange, "program", kProgramKey));
        size_t from = host->FrameCount();
        host->Send(HostEvents::SendToPlugin(Actions::kProgramChange, "program", {{"event", "getMidiPorts"}}));
        const auto list = host->WaitFor(
            [](const json& m) { return m.value("event", "") == "sendToPropertyInspector" &&
                                       m["payload"].value("event", "") == "midiOutPorts"; },
            10s, from);
        ASSERT_TRUE(list) << "no port list came";
        const json& ports = list->message["payload"]["midiOutPortList"];
        ASSERT_TRUE(ports.contains(c.listed)) << ports.dump();
        const int index = std::stoi(ports[c.listed].get<std::string>());

        from = host->FrameCount();
        // A port name of another value makes the settings new even where the
        // index chosen is the one the plug-in starts with.
        host->Send(HostEvents::GlobalSettings({{"useVirtualPort", false},
                                               {"portName", "Tonekey test"},
                                               {"selectedOutPortName", c.byName ? c.listed : ""},
                                               {"selectedOutPortIndex", c.byName ? 7 : index}}));
        ASSERT_TRUE(host->WaitForLog(
            "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", 20s, from))
            << LastLogLines(30);
        ExpectPressArrives();
        from = host->FrameCount();
        synth.reset();
        EXPECT_TRUE(host->WaitForLog("MIDI OUT port '" + c.listed + "' is gone - waiting for it to return", 10s, from));
        // A port may still be listed for a moment after its connections went,
        // and be found again then: once the watch is quiet, it is gone.
        host->WaitQuiet(600ms);
        from = host->FrameCount();
        std::unique_ptr<MidiPeer> twin;
        if (!c.twin.empty()) {
            twin = std::make_unique<MidiPeer>(c.twin);
            // Several looks of the port watch.
            EXPECT_FALSE(host->WaitForLog("MIDI OUT port '" + c.listed + "' is back", 1500ms, from))
                << "a port shown alike was taken for the chosen one:\n" << LastLogLines(40);
        }
        synth = std::make_unique<MidiPeer>(c.client);
        EXPECT_TRUE(host->WaitForLog("MIDI OUT port '" + c.listed + "' is back", 10s, from)) << LastLogLines(30);
        ExpectPressArrives();
        if (twin) EXPECT_EQ(twin->ReceivedCount(), 0u) << "a press went to the port shown alike";
    }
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
