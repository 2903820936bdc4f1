// Which MIDI system the plug-in uses, and the port lists it shows the
// configuration page on the ALSA sequencer.
#include "AlsaFixture.h"

#include <regex>

namespace {

using namespace alsa;

// The names in a port list, in list order.
std::vector<std::string> NamesOf(const json& inList) {
    std::vector<std::string> names;
    for (const auto& entry : inList.items()) names.push_back(entry.key());
    return names;
}

// A port list as the plug-in builds it, from the names an RtMidi object of
// our own reads at the same moment: name -> index, first index of a name.
json ListOf(const std::vector<std::string>& inNames) {
    json list = json::object();
    for (size_t i = 0; i < inNames.size(); ++i)
        if (!list.contains(inNames[i])) list[inNames[i]] = std::to_string(i);
    return list;
}

// Runs on every machine: where the sequencer opens the plug-in's virtual
// ports are ALSA ports ("client:port N:M"), elsewhere JACK ports
// ("client:port") of a server that the test starts.
class MidiBackendTest : public HostTest {
protected:
    // Before the test host exists: it starts the plug-in from a thread of
    // its own, which stays in the mount namespace it was made in.
    void SetUp() override {
        if (!AlsaSequencerOpens()) UsePrivateShm();
        HostTest::SetUp();
    }
    void TearDown() override {
        host.reset();
        jackPeer.reset();
        jack.reset();
    }

    std::unique_ptr<JackServer> jack;
    std::unique_ptr<MidiPeer> jackPeer;
};

TEST_F(MidiBackendTest, TheAlsaSequencerWhenItOpensOtherwiseJack) {
    const bool alsa = AlsaSequencerOpens();
    if (!alsa) jack = std::make_unique<JackServer>();
    StartPlugin(kSlow);
    const size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"useVirtualPort", true}}));
    ASSERT_TRUE(host->WaitForLog(kOutputOk, kSlow, from)) << host->Stderr();

    if (alsa) {
        AlsaPeer peer;
        const std::string source = peer.FindSource(kPluginSource);
        EXPECT_TRUE(std::regex_match(source, std::regex("RtMidi client:Keyloom MIDI 1[2-9][0-9]:0"))) << source;
        const std::string destination = peer.FindDestination(kPluginDestination);
        EXPECT_TRUE(std::regex_match(destination, std::regex("RtMidi Input Client:Keyloom MIDI 1[2-9][0-9]:0")))
            << destination;
    } else {
        jackPeer = std::make_unique<MidiPeer>("probe", false);
        EXPECT_TRUE(jackPeer->PortExists("RtMidi client:Keyloom MIDI"));
        EXPECT_TRUE(jackPeer->PortExists("RtMidi Input Client:Keyloom MIDI"));
    }
}

class AlsaPortsTest : public AlsaTest {};

TEST_F(AlsaPortsTest, ListsNameEveryPortWithItsClientAndPortNumbers) {
    Start();
    // Before any set-up the plug-in has no port open: only the system's.
    const json system = {{kThrough, "0"}, {VirMidi(0), "1"}, {VirMidi(1), "2"}, {VirMidi(2), "3"}, {VirMidi(3), "4"}};
    PortLists lists = GetPorts();
    EXPECT_EQ(lists.out, system);
    EXPECT_EQ(lists.in, system);

    // Ports of programs follow the system's, under numbers from 128 up; the
    // plug-in's own virtual ports count too (its input is a destination,
    // its output a source).
    peer->OfferDestination("synth");
    peer->OfferSource("keys");
    Apply({{"useVirtualPort", true}});
    const std::vector<std::string> destinations = peer->Destinations();
    const std::vector<std::string> sources = peer->Sources();
    lists = GetPorts();
    EXPECT_EQ(lists.out, ListOf(destinations));
    EXPECT_EQ(lists.in, ListOf(sources));
    for (const json* list : {&lists.out, &lists.in}) {
        for (const std::string& name : NamesOf(*list))
            EXPECT_TRUE(HasAlsaAddress(name)) << name << " has no client and port numbers";
    }
    EXPECT_FALSE(peer->FindDestination("peer:synth").empty()) << json(destinations).dump();
    EXPECT_FALSE(peer->FindDestination(kPluginDestination).empty()) << json(destinations).dump();
    EXPECT_FALSE(peer->FindSource("peer:keys").empty()) << json(sources).dump();
    EXPECT_FALSE(peer->FindSource(kPluginSource).empty()) << json(sources).dump();
    EXPECT_EQ(destinations.size(), 7u) << json(destinations).dump();
    EXPECT_EQ(sources.size(), 7u) << json(sources).dump();
}

TEST_F(AlsaPortsTest, TheOutputPortIsChosenByIndexAndName) {
    // Stored index and name as the configuration page stores them; every case
    // should end on VirMIDI 0-1, whose raw side the test reads.
    const struct {
        const char* name;
        int outIndex;
        std::string outName;
    } cases[] = {
        {"index and name agree", VirMidiIndex(1), VirMidi(1)},
        {"stale index, found by name", VirMidiIndex(3), VirMidi(1)},
        {"a name found nowhere keeps the index", VirMidiIndex(1), "Gone:Port 140:0"},
    };
    Start();
    RawMidiDevice& device = Raw(1);
    ShowKey(Actions::kProgramChange, "program", {{"statusByte", 192}, {"dataByte1", 9}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(PhysicalSettings(c.outIndex, c.outName, VirMidiIndex(2), VirMidi(2)));
        device.ClearReceived();
        Exchange(HostEvents::KeyDown(Actions::kProgramChange, "program", json::object()));
        ASSERT_TRUE(device.WaitForCount(1, kSlow));
        EXPECT_EQ(device.Received(), (std::vector<MidiBytes>{{192, 9}}));
        // Switch away so that the next case sets the port up afresh.
        Apply({{"useVirtualPort", true}});
    }
}

}  // namespace
