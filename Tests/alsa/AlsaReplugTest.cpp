// A chosen port that goes away and comes back, and notes left sounding, on
// the ALSA sequencer. A program that quits and starts again gets new client
// numbers there, so its ports return under names that differ from the stored
// one only in the trailing " N:M": the plug-in finds them again by name.
#include "AlsaFixture.h"

#include <functional>

namespace {

using namespace alsa;

class AlsaReplugTest : public AlsaTest {
protected:
    // The program playing the synth or the keyboard, and one that only takes
    // client numbers, so that the program comes back under other numbers.
    std::unique_ptr<AlsaPeer> gear;
    std::unique_ptr<AlsaPeer> numberTaker;

    void TearDown() override {
        gear.reset();
        numberTaker.reset();
        AlsaTest::TearDown();
    }

    // Index and full name of a port as the configuration page would store them.
    static std::pair<int, std::string> Choice(const std::vector<std::string>& inList, const std::string& inName) {
        for (size_t i = 0; i < inList.size(); ++i)
            if (WithoutAlsaAddress(inList[i]) == inName) return {static_cast<int>(i), inList[i]};
        ADD_FAILURE() << inName << " not in " << json(inList).dump();
        return {0, ""};
    }

    // The gear quits; another program takes its client numbers; the gear
    // starts again and offers its port once more.
    void Replug(const std::function<void(AlsaPeer&)>& inOffer) {
        gear.reset();
        numberTaker = std::make_unique<AlsaPeer>("number taker");
        numberTaker->OfferDestination("placeholder");
        std::this_thread::sleep_for(2s);
        gear = std::make_unique<AlsaPeer>("gear");
        inOffer(*gear);
    }
};

TEST_F(AlsaReplugTest, AnOutputPortBackUnderNewNumbersIsFoundAgainByName) {
    Start();
    gear = std::make_unique<AlsaPeer>("gear");
    gear->OfferDestination("synth");
    const auto [index, name] = Choice(peer->Destinations(), "gear:synth");
    Apply(PhysicalSettings(index, name, VirMidiIndex(3), VirMidi(3)));
    const json note = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};
    ShowKey(Actions::kNoteOn, "note", note);
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow));

    size_t from = host->FrameCount();
    gear.reset();
    ASSERT_TRUE(host->WaitForLog("MIDI OUT port '" + name + "' is gone - waiting for it to return", kSlow, from))
        << Joined(host->LogLines(from));
    // A press while it is gone is handled, and sent nowhere.
    const std::vector<std::string> lines = Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "void Tonekey::KeyDownForAction()"), lines.end());

    from = host->FrameCount();
    Replug([](AlsaPeer& inGear) { inGear.OfferDestination("synth"); });
    const std::string returned = peer->FindDestination("gear:synth");
    ASSERT_NE(returned, name) << "the gear came back under its old numbers";
    ASSERT_TRUE(host->WaitForLog("MIDI OUT port '" + returned + "' is back", kSlow, from))
        << Joined(host->LogLines(from));
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow));
    gear->WaitQuiet(500ms, kSlow);
    EXPECT_EQ(gear->Received(), (std::vector<MidiBytes>{{144, 60, 100}})) << "the press in the gap came late";
}

// A program that quits and starts again at once usually gets its old client
// number back: the same name at every look of the watch, but the subscription
// made to its old port died with it and must be made again.
TEST_F(AlsaReplugTest, APortBackUnderItsOldNumbersBeforeTheNextLookIsSubscribedAgain) {
    Start();
    gear = std::make_unique<AlsaPeer>("gear");
    gear->OfferDestination("synth");
    gear->OfferSource("keys");
    const auto [outIndex, outName] = Choice(peer->Destinations(), "gear:synth");
    const auto [inIndex, inName] = Choice(peer->Sources(), "gear:keys");
    Apply(PhysicalSettings(outIndex, outName, inIndex, inName));
    const json note = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};
    ShowKey(Actions::kNoteOn, "note", note);
    ShowKey(Actions::kNoteOnToggle, "toggle", {{"statusByte", 144}, {"dataByte1", 61}});
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow));

    size_t from = host->FrameCount();
    gear.reset();
    gear = std::make_unique<AlsaPeer>("gear");
    gear->OfferDestination("synth");
    gear->OfferSource("keys");
    if (peer->FindDestination("gear:synth") != outName) GTEST_SKIP() << "the gear came back under new numbers";
    ASSERT_TRUE(host->WaitForLog("MIDI OUT port '" + outName + "' is back", kSlow, from))
        << Joined(host->LogLines(from));
    ASSERT_TRUE(host->WaitForLog("MIDI IN port '" + inName + "' is back", kSlow, from))
        << Joined(host->LogLines(from));
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow));
    from = host->FrameCount();
    gear->Send({144, 61, 127});
    EXPECT_TRUE(WaitForState("toggle", 1, from));
}

TEST_F(AlsaReplugTest, AnInputPortBackUnderNewNumbersIsFoundAgainByName) {
    Start();
    gear = std::make_unique<AlsaPeer>("gear");
    gear->OfferSource("keys");
    const auto [index, name] = Choice(peer->Sources(), "gear:keys");
    Apply(PhysicalSettings(VirMidiIndex(3), VirMidi(3), index, name));
    ShowKey(Actions::kNoteOnToggle, "toggle", {{"statusByte", 144}, {"dataByte1", 60}});
    size_t from = host->FrameCount();
    gear->Send({144, 60, 127});
    ASSERT_TRUE(WaitForState("toggle", 1, from));

    from = host->FrameCount();
    gear.reset();
    ASSERT_TRUE(host->WaitForLog("MIDI IN port '" + name + "' is gone - waiting for it to return", kSlow, from))
        << Joined(host->LogLines(from));
    from = host->FrameCount();
    Replug([](AlsaPeer& inGear) { inGear.OfferSource("keys"); });
    const std::string returned = peer->FindSource("gear:keys");
    ASSERT_NE(returned, name) << "the gear came back under its old numbers";
    ASSERT_TRUE(host->WaitForLog("MIDI IN port '" + returned + "' is back", kSlow, from))
        << Joined(host->LogLines(from));
    from = host->FrameCount();
    gear->Send({144, 60, 127});
    EXPECT_TRUE(WaitForState("toggle", 0, from));
}

// A program whose client name is not UTF-8 (a Latin-1 name), chosen on the
// page: its port is found again when it returns, and another program's port
// shown alike (the same name in another 8-bit encoding), which may even take
// the old numbers, is not taken for it. Lines show the names with U+FFFD.
TEST_F(AlsaReplugTest, APortNamedInLatin1IsFoundAgainAndNotConfusedWithOneShownAlike) {
    const auto shown = [](std::string inName, const std::string& inByte) {
        const size_t at = inName.find(inByte);
        return at == std::string::npos ? inName : inName.replace(at, inByte.size(), "\xef\xbf\xbd");
    };
    Start();
    gear = std::make_unique<AlsaPeer>("Ger\xe4t");
    gear->OfferDestination("synth");
    const std::string name = peer->FindDestination("Ger\xe4t:synth");
    // Chosen as the page stores it: the name as listed and its index.
    const json listed = GetPorts().out;
    ASSERT_TRUE(listed.contains(shown(name, "\xe4"))) << listed.dump();
    Apply(PhysicalSettings(std::stoi(listed[shown(name, "\xe4")].get<std::string>()), shown(name, "\xe4"),
                           VirMidiIndex(3), VirMidi(3)));
    const json note = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};
    ShowKey(Actions::kNoteOn, "note", note);
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow)) << Joined(host->LogLines());

    size_t from = host->FrameCount();
    gear.reset();
    ASSERT_TRUE(host->WaitForLog("MIDI OUT port '" + shown(name, "\xe4") + "' is gone - waiting for it to return",
                                 kSlow, from))
        << Joined(host->LogLines(from));
    from = host->FrameCount();
    AlsaPeer twin("Ger\x84t");
    twin.OfferDestination("synth");
    const std::string twinName = peer->FindDestination("Ger\x84t:synth");
    // Several looks of the port watch.
    EXPECT_FALSE(host->WaitForLog("MIDI OUT port '" + shown(twinName, "\x84") + "' is back", 3s, from))
        << "a port shown alike was taken for the chosen one:\n" << Joined(host->LogLines(from));

    gear = std::make_unique<AlsaPeer>("Ger\xe4t");
    gear->OfferDestination("synth");
    const std::string returned = peer->FindDestination("Ger\xe4t:synth");
    ASSERT_TRUE(host->WaitForLog("MIDI OUT port '" + shown(returned, "\xe4") + "' is back", kSlow, from))
        << Joined(host->LogLines(from));
    Exchange(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(gear->WaitForCount(1, kSlow));
    EXPECT_EQ(twin.ReceivedCount(), 0u) << "a press went to the port shown alike";
}

// A held note and a toggled-on note get their note offs before the port
// closes: when the host closes the connection, and when the port is switched.
TEST_F(AlsaReplugTest, SoundingNotesAreTurnedOffBeforeTheirPortCloses) {
    const json held = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}};
    const json toggled = {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}};
    const std::vector<MidiBytes> noteOffs = {{144, 60, 0}, {145, 61, 0}};
    const auto playNotes = [&] {
        ShowKey(Actions::kNoteOn, "held", held);
        ShowKey(Actions::kNoteOnToggle, "toggled", toggled);
        Exchange(HostEvents::KeyDown(Actions::kNoteOn, "held", held));
        Exchange(HostEvents::KeyDown(Actions::kNoteOnToggle, "toggled", toggled, 0));
    };
    const auto sorted = [](std::vector<MidiBytes> inMessages) {
        std::sort(inMessages.begin(), inMessages.end());
        return inMessages;
    };

    {
        SCOPED_TRACE("port switched");
        Start();
        ASSERT_TRUE(peer->ListenTo(kThrough));
        Apply(PhysicalSettings(kThroughIndex, kThrough, VirMidiIndex(3), VirMidi(3)));
        playNotes();
        ASSERT_TRUE(peer->WaitForCount(2, kSlow));
        peer->ClearReceived();
        Apply(PhysicalSettings(VirMidiIndex(2), VirMidi(2), VirMidiIndex(3), VirMidi(3)));
        ASSERT_TRUE(peer->WaitForCount(2, kSlow)) << "the old port got no note offs";
        peer->WaitQuiet(500ms, kSlow);
        EXPECT_EQ(sorted(peer->Received()), noteOffs);
    }
    {
        SCOPED_TRACE("host closed");
        host = std::make_unique<TestHost>();
        Start();
        OpenVirtualPorts();
        // Nothing of the first plug-in may count as this one's.
        peer->WaitQuiet(500ms, kSlow);
        peer->ClearReceived();
        playNotes();
        ASSERT_TRUE(peer->WaitForCount(2, kSlow));
        peer->ClearReceived();
        host->Close("done");
        EXPECT_EQ(host->WaitExit(kSlow), 0) << host->Stderr();
        ASSERT_TRUE(peer->WaitForCount(2, kSlow)) << "no note offs before the plug-in closed";
        EXPECT_EQ(sorted(peer->Received()), noteOffs);
    }
}

}  // namespace
