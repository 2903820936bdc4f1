// Global settings and MIDI port set-up, end to end: the real tonekey binary,
// the test host and a JACK server of the test's own.
//
// Physical ports are played by "gear" (JACK input ports Alpha, Beta, Gamma:
// destinations for the plug-in's output side) and "keys" (JACK output ports
// Alpha, Beta, Gamma: sources for the plug-in's input side). Each port keeps
// what it received on its own, so a test can tell which port the plug-in chose.
//
// What JACK means for these tests:
// - the plug-in's own ports count in the system lists (its open output port is
//   a source on the input side, and the other way round), so expected indices
//   come from the port list the plug-in itself reports, or are checked by effect;
// - full port names are unique, so the "same name twice" rules of the port
//   list and of the name scan cannot occur here (the unit tests cover them);
// - a connection takes effect when the server moves to its next graph
//   state, so MIDI is sent only once the connection shows (see Eventually);
// - clients of the same name on two servers at once collide (PrivateShm.h),
//   so each test runs with a /dev/shm of its own.
#include "PluginFixture.h"
#include "PrivateShm.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Expected log texts of the global settings handler and the port set-up, written out.

const std::string kEntry = "void Tonekey::DidReceiveGlobalSettings()";
std::string Global(const std::string& inDetail) { return kEntry + ": " + inDetail; }
const std::string kNoChange = Global("no settings changed - returning");
const std::string kDebugOn =
    Global("mGlobalSettings->printDebug is set to true - will print all debug messages");
const std::string kDebugOff =
    Global("mGlobalSettings->printDebug is set to false - won't print verbose debug messages");
const std::string kInputOk = Global("MIDI input initialised successfully");
const std::string kOutputOk = Global("MIDI output initialised successfully");
const std::string kInputFailed = Global("something went wrong initialising MIDI input");
const std::string kOutputFailed = Global("something went wrong initialising MIDI output");
std::string Changed(const std::string& inKey) { return Global(inKey + " has changed"); }

const std::string kSetupIn = "bool Tonekey::InitialiseMidi(Direction IN)";
const std::string kSetupOut = "bool Tonekey::InitialiseMidi(Direction OUT)";
const std::string kDeleteIn = kSetupIn + ": midiIn is already initialised - deleting";
const std::string kCreateIn = kSetupIn + ": creating a new midiIn";
const std::string kDeleteOut = kSetupOut + ": midiOut is already initialised - deleting";
const std::string kCreateOut = kSetupOut + ": creating a new midiOut";
const std::string kNoInDevice = kSetupIn + ": no midi IN device available";
const std::string kInOutOfRange = kSetupIn + ": selectedInPortIndex is out of range - something has gone wrong";
const std::string kOutOutOfRange = kSetupOut + ": selectedOutPortIndex is out of range - something has gone wrong";
const std::string kInMismatch = kSetupIn +
                                ": selectedInPortName and selectedInPortIndex DON'T match - setting "
                                "selectedInPortIndex to the correct name";
const std::string kOutMismatch = kSetupOut +
                                 ": selectedOutPortName and selectedOutPortIndex DON'T match - setting "
                                 "selectedOutPortIndex to the correct name";

const std::string kMarker = "void Tonekey::DeviceDidDisconnect()";
const std::string kInputEntry = "void KeyloomTonekey::HandleMidiInput()";

// The set-up lines of a virtual set-up, from the debug line on.
std::vector<std::string> VirtualSetup(bool inDebug, const std::string& inName) {
    std::vector<std::string> lines;
    if (inDebug) lines.push_back(Global("opening the virtual port with portName " + inName));
    lines.insert(lines.end(), {kSetupIn, kDeleteIn, kCreateIn});
    if (inDebug) lines.push_back(kSetupIn + ": opening virtual INPUT port called: " + inName);
    lines.insert(lines.end(), {kInputOk, kSetupOut, kDeleteOut, kCreateOut});
    if (inDebug) lines.push_back(kSetupOut + ": opening virtual OUTPUT port called: " + inName);
    lines.push_back(kOutputOk);
    return lines;
}

std::vector<std::string> Concat(std::vector<std::string> inFirst, const std::vector<std::string>& inSecond) {
    inFirst.insert(inFirst.end(), inSecond.begin(), inSecond.end());
    return inFirst;
}

std::string Joined(const std::vector<std::string>& inLines) {
    std::string text;
    for (const std::string& line : inLines) text += "  " + line + "\n";
    return text;
}

json PhysicalSettings(int inOutIndex, const std::string& inOutName, int inInIndex, const std::string& inInName) {
    return {{"useVirtualPort", false},
            {"selectedOutPortIndex", inOutIndex},
            {"selectedOutPortName", inOutName},
            {"selectedInPortIndex", inInIndex},
            {"selectedInPortName", inInName}};
}

// ---------------------------------------------------------------------------
// MIDI equipment with named ports, each recording or sending on its own.

class Gear {
public:
    // Destinations are JACK input ports (the plug-in's output side sends to
    // them); sources are JACK output ports (the plug-in's input side reads them).
    // Ports are registered in the order given, before the client is activated.
    Gear(const std::string& inClientName, const std::vector<std::string>& inDestinations,
         const std::vector<std::string>& inSources) {
        jack_status_t status;
        mClient = jack_client_open(inClientName.c_str(),
                                   static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
        if (mClient == nullptr) throw std::runtime_error("cannot open JACK client " + inClientName);
        for (const std::string& name : inDestinations) mPorts.push_back(Register(name, JackPortIsInput));
        for (const std::string& name : inSources) mPorts.push_back(Register(name, JackPortIsOutput));
        jack_set_process_callback(mClient, &Gear::Process, this);
        if (jack_activate(mClient) != 0) throw std::runtime_error("cannot activate JACK client " + inClientName);
    }

    ~Gear() {
        jack_deactivate(mClient);
        jack_client_close(mClient);
    }

    Gear(const Gear&) = delete;
    Gear& operator=(const Gear&) = delete;

    std::vector<MidiBytes> ReceivedOn(const std::string& inShortName) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return Find(inShortName).received;
    }

    size_t TotalReceived() const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t total = 0;
        for (const Port& port : mPorts) total += port.received.size();
        return total;
    }

    bool WaitReceivedOn(const std::string& inShortName, size_t inCount, std::chrono::milliseconds inTimeout) const {
        const auto deadline = std::chrono::steady_clock::now() + inTimeout;
        for (;;) {
            if (ReceivedOn(inShortName).size() >= inCount) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    void ClearReceived() {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Port& port : mPorts) port.received.clear();
    }

    void SendFrom(const std::string& inShortName, const MidiBytes& inMessage) {
        std::lock_guard<std::mutex> lock(mMutex);
        Find(inShortName).toSend.push_back(inMessage);
    }

    jack_client_t* client() const { return mClient; }

private:
    struct Port {
        std::string name;
        bool destination;
        jack_port_t* port;
        std::vector<MidiBytes> received;
        std::deque<MidiBytes> toSend;
    };

    Port Register(const std::string& inShortName, unsigned long inFlags) {
        jack_port_t* port = jack_port_register(mClient, inShortName.c_str(), JACK_DEFAULT_MIDI_TYPE, inFlags, 0);
        if (port == nullptr) throw std::runtime_error("cannot register " + inShortName);
        return Port{inShortName, inFlags == JackPortIsInput, port, {}, {}};
    }

    Port& Find(const std::string& inShortName) {
        for (Port& port : mPorts)
            if (port.name == inShortName) return port;
        throw std::runtime_error("no port " + inShortName);
    }
    const Port& Find(const std::string& inShortName) const { return const_cast<Gear*>(this)->Find(inShortName); }

    static int Process(jack_nframes_t inFrames, void* inSelf) {
        auto* self = static_cast<Gear*>(inSelf);
        std::lock_guard<std::mutex> lock(self->mMutex);
        for (Port& port : self->mPorts) {
            void* buffer = jack_port_get_buffer(port.port, inFrames);
            if (port.destination) {
                const jack_nframes_t count = jack_midi_get_event_count(buffer);
                for (jack_nframes_t i = 0; i < count; ++i) {
                    jack_midi_event_t event;
                    if (jack_midi_event_get(&event, buffer, i) == 0)
                        port.received.emplace_back(event.buffer, event.buffer + event.size);
                }
            } else {
                jack_midi_clear_buffer(buffer);
                jack_nframes_t frame = 0;
                while (!port.toSend.empty() && frame < inFrames) {
                    const MidiBytes& message = port.toSend.front();
                    if (jack_midi_event_write(buffer, frame, message.data(), message.size()) != 0) break;
                    port.toSend.pop_front();
                    ++frame;
                }
            }
        }
        return 0;
    }

    jack_client_t* mClient = nullptr;
    mutable std::mutex mMutex;  // guards the ports' queues
    std::vector<Port> mPorts;
};

// ---------------------------------------------------------------------------
// The graph as JACK reports it.

// MIDI ports with the given flags, in the system's order: what RtMidi lists
// (JackPortIsInput for an output object, JackPortIsOutput for an input object).
std::vector<std::string> JackMidiPorts(jack_client_t* inClient, unsigned long inFlags = 0) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(inClient, nullptr, JACK_DEFAULT_MIDI_TYPE, inFlags);
    if (ports == nullptr) return names;
    for (size_t i = 0; ports[i] != nullptr; ++i) names.emplace_back(ports[i]);
    jack_free(ports);
    return names;
}

bool ClientExists(jack_client_t* inClient, const std::string& inName) {
    char* uuid = jack_get_uuid_for_client_name(inClient, inName.c_str());
    if (uuid == nullptr) return false;
    jack_free(uuid);
    return true;
}

// The ports of the plug-in's two clients.
std::vector<std::string> PluginPorts(jack_client_t* inClient) {
    std::vector<std::string> ports;
    for (const std::string& name : JackMidiPorts(inClient))
        if (name.rfind("RtMidi client:", 0) == 0 || name.rfind("RtMidi Input Client:", 0) == 0)
            ports.push_back(name);
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::string> Connections(jack_client_t* inClient, const std::string& inPort) {
    std::vector<std::string> names;
    jack_port_t* port = jack_port_by_name(inClient, inPort.c_str());
    if (port == nullptr) return names;
    const char** connections = jack_port_get_all_connections(inClient, port);
    if (connections == nullptr) return names;
    for (size_t i = 0; connections[i] != nullptr; ++i) names.emplace_back(connections[i]);
    jack_free(connections);
    return names;
}

// A connection takes effect (and shows) when the server moves to its next
// graph state, which on a loaded machine can take a while: graph checks poll.
template <class Condition>
bool Eventually(Condition inCondition, std::chrono::milliseconds inTimeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        if (inCondition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// ---------------------------------------------------------------------------

struct PortLists {
    json outList;
    json outSelected;
    json inList;
    json inSelected;
    std::vector<std::string> texts;  // the four frames as sent
};

class PortsTest : public PluginTest {
protected:
    void SetUp() override {
        UsePrivateShm();
        PluginTest::SetUp();
    }

    void TearDown() override {
        host.reset();
        gear.reset();
        keys.reset();
        probe.reset();
        PluginTest::TearDown();
    }

    // The equipment around the plug-in, created before the plug-in opens any
    // port, so its ports come first in the system's lists.
    void MakeGear(const std::vector<std::string>& inNames = {"Alpha", "Beta", "Gamma"}) {
        gear = std::make_unique<Gear>("gear", inNames, std::vector<std::string>{});
        keys = std::make_unique<Gear>("keys", std::vector<std::string>{}, inNames);
    }

    // Starts the plug-in and shows the program key (192, 5), which makes it ask
    // for its global settings; returns once that willAppear is fully handled.
    void Boot() {
        host->Start();
        const size_t from = host->FrameCount();
        ShowProgramKey();
        ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "getGlobalSettings"; }, 1s, from));
    }

    jack_client_t* Probe() {
        if (!probe) probe = std::make_unique<Gear>("probe", std::vector<std::string>{}, std::vector<std::string>{});
        return probe->client();
    }

    void ExpectPluginPorts(const std::vector<std::string>& inExpected) {
        EXPECT_TRUE(Eventually([&] { return PluginPorts(Probe()) == inExpected; }))
            << "plug-in ports: " << json(PluginPorts(Probe())).dump() << ", expected " << json(inExpected).dump();
    }

    void ExpectConnections(const std::string& inPort, const std::vector<std::string>& inExpected) {
        EXPECT_TRUE(Eventually([&] { return Connections(Probe(), inPort) == inExpected; }))
            << inPort << " is connected to " << json(Connections(Probe(), inPort)).dump() << ", expected "
            << json(inExpected).dump();
    }

    // Waits until the port's connections are in effect (see Eventually).
    void AwaitConnected(const std::string& inPort) {
        ASSERT_TRUE(Eventually([&] { return !Connections(Probe(), inPort).empty(); })) << inPort << " never connected";
    }

    // Sends one event and then a marker event, and returns the log lines that
    // the event caused: the handlers run one after the other, so every line
    // before the marker's belongs to the event.
    std::vector<std::string> Exchange(const json& inEvent) { return ExchangeText(inEvent.dump()); }

    std::vector<std::string> ExchangeText(const std::string& inEventText) {
        const size_t from = host->FrameCount();
        host->SendText(inEventText);
        host->Send({{"event", "deviceDidDisconnect"}, {"device", "marker"}});
        if (!host->WaitForLog(kMarker, 30s, from)) {
            ADD_FAILURE() << "no answer to the marker; child running: " << host->ChildRunning()
                          << "; lines:\n" << Joined(host->LogLines(from)) << "stderr:\n" << host->Stderr();
            return host->LogLines(from);
        }
        std::vector<std::string> lines = host->LogLines(from);
        lines.erase(std::find(lines.begin(), lines.end(), kMarker), lines.end());
        return lines;
    }

    std::vector<std::string> ApplySettings(const json& inSettings) {
        return Exchange(HostEvents::GlobalSettings(inSettings));
    }

    // Asks for the port lists as the configuration page does.
    PortLists GetPorts() {
        const size_t from = host->FrameCount();
        host->Send(HostEvents::SendToPlugin(Actions::kProgramChange, "page", {{"event", "getMidiPorts"}}));
        PortLists lists;
        const auto last = host->WaitFor(
            [](const json& m) {
                return m.is_object() && m.value("event", "") == "sendToPropertyInspector" &&
                       m["payload"].value("event", "") == "midiInPortSelected";
            },
            20s, from);
        if (!last) {
            ADD_FAILURE() << "no port lists; stderr:\n" << host->Stderr();
            return lists;
        }
        const std::vector<HostFrame> frames = host->Frames();
        for (size_t i = from; i < frames.size(); ++i) {
            const json& m = frames[i].message;
            if (!m.is_object() || m.value("event", "") != "sendToPropertyInspector") continue;
            lists.texts.push_back(frames[i].text);
            const json& payload = m["payload"];
            const std::string event = payload.value("event", "");
            if (event == "midiOutPorts") lists.outList = payload["midiOutPortList"];
            if (event == "midiOutPortSelected") lists.outSelected = payload["midiOutPortSelected"];
            if (event == "midiInPorts") lists.inList = payload["midiInPortList"];
            if (event == "midiInPortSelected") lists.inSelected = payload["midiInPortSelected"];
        }
        return lists;
    }

    static int IndexIn(const json& inList, const std::string& inName) {
        if (!inList.is_object() || !inList.contains(inName)) {
            ADD_FAILURE() << inName << " is not in " << inList.dump();
            return -1;
        }
        return std::stoi(inList[inName].get<std::string>());
    }

    // Opens the virtual ports under `inName` and wires the MIDI peer to them.
    void OpenVirtual(const std::string& inName = "Keyloom MIDI") {
        const std::vector<std::string> lines = ApplySettings({{"useVirtualPort", true}, {"portName", inName}});
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), kOutputOk) << Joined(lines);
        if (!peer) peer = std::make_unique<MidiPeer>("peer");
        ASSERT_TRUE(peer->Connect("RtMidi client:" + inName, peer->FullName("in")));
        ASSERT_TRUE(peer->Connect(peer->FullName("out"), "RtMidi Input Client:" + inName));
    }

    // MIDI flows both ways through the virtual ports named `inName` (each
    // set-up makes new ports, so the peer is wired to them again first).
    void ExpectVirtualPortsCarryMidi(const std::string& inName = "Keyloom MIDI") {
        if (!peer) peer = std::make_unique<MidiPeer>("peer");
        ASSERT_TRUE(peer->Connect("RtMidi client:" + inName, peer->FullName("in")));
        ASSERT_TRUE(peer->Connect(peer->FullName("out"), "RtMidi Input Client:" + inName));
        AwaitConnected("RtMidi client:" + inName);
        AwaitConnected("RtMidi Input Client:" + inName);
        peer->ClearReceived();
        PressProgramKey();
        ASSERT_TRUE(peer->WaitForCount(1, 5s)) << "the key press did not reach the peer";
        EXPECT_EQ(peer->Received(), (std::vector<MidiBytes>{{192, 5}}));
        const size_t from = host->FrameCount();
        peer->Send({0xB0, 7, 64});
        // The second of the two lines input handling logs for every message.
        EXPECT_TRUE(host->WaitFor(
            [](const json& m) {
                return m.is_object() && m.value("event", "") == "logMessage" &&
                       m["payload"].value("message", "").rfind("void KeyloomTonekey::GetMidiInput()", 0) == 0;
            },
            5s, from))
            << "the peer's message did not reach the plug-in";
    }

    // A program-change key (192, 5) that the tests press to see where MIDI goes.
    void ShowProgramKey() {
        Exchange(HostEvents::WillAppear(Actions::kProgramChange, "pc", kProgramKey));
    }
    void PressProgramKey() { Exchange(HostEvents::KeyDown(Actions::kProgramChange, "pc", kProgramKey)); }

    // Presses the program key and checks that its bytes arrive on the gear
    // port `inShortName` and on no other gear port.
    void ExpectKeyPressArrivesOnlyOn(const std::string& inShortName) {
        AwaitConnected("RtMidi client:RtMidi Output");
        gear->ClearReceived();
        PressProgramKey();
        ASSERT_TRUE(gear->WaitReceivedOn(inShortName, 1, 5s)) << "nothing arrived on gear:" << inShortName;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(gear->ReceivedOn(inShortName), (std::vector<MidiBytes>{{192, 5}}));
        EXPECT_EQ(gear->TotalReceived(), 1u);
    }

    // Sends a distinct note from each keys port and checks that only the one
    // from `inShortName` reaches the plug-in's input.
    void ExpectInputOnlyFrom(const std::string& inShortName) {
        const std::map<std::string, int> notes = {{"Alpha", 11}, {"Beta", 22}, {"Gamma", 33}};
        AwaitConnected("RtMidi Input Client:RtMidi Input");
        const size_t from = host->FrameCount();
        for (const auto& entry : notes)
            if (entry.first != inShortName) keys->SendFrom(entry.first, {0x90, static_cast<unsigned char>(entry.second), 1});
        std::this_thread::sleep_for(100ms);
        keys->SendFrom(inShortName, {0x90, static_cast<unsigned char>(notes.at(inShortName)), 1});
        ASSERT_TRUE(host->WaitForLog(kInputEntry, 5s, from)) << "no input from keys:" << inShortName;
        host->WaitQuiet();
        const std::vector<std::string> lines = host->LogLines(from);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kInputEntry), 1) << Joined(lines);
        for (const auto& entry : notes) {
            const std::string needle = "byte 1 = " + std::to_string(entry.second) + ",";
            const bool seen = std::any_of(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; });
            EXPECT_EQ(seen, entry.first == inShortName) << entry.first << "\n" << Joined(lines);
        }
    }

    const json kProgramKey = {{"statusByte", 192}, {"dataByte1", 5}};
    std::unique_ptr<Gear> gear;
    std::unique_ptr<Gear> keys;
    std::unique_ptr<Gear> probe;
};

// ---------------------------------------------------------------------------
// The once-only request for the global settings

TEST_F(PortsTest, OnlyTheFirstWillAppearAsksForTheGlobalSettings) {
    host->Start();
    const size_t from = host->FrameCount();
    const std::vector<std::string> first = Exchange(HostEvents::WillAppear(Actions::kNoteOn, "k1", json::object()));
    EXPECT_EQ(first, (std::vector<std::string>{"void Tonekey::WillAppearForAction()",
                                               "void KeyloomTonekey::InitialSetup()",
                                               "void Tonekey::StoreButtonSettings()"}));
    // The answer arrives; later willAppears (the same key, other keys, with
    // verbose logging on) log the InitialSetup line again but ask no more.
    ApplySettings({{"printDebug", true}});
    for (const std::string context : {"k1", "k2", "k3"}) {
        const std::vector<std::string> lines = Exchange(HostEvents::WillAppear(Actions::kCC, context, json::object()));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "void Tonekey::WillAppearForAction()");
        EXPECT_EQ(lines[1], "void KeyloomTonekey::InitialSetup()");
        EXPECT_EQ(lines[2], "void Tonekey::WillAppearForAction(): setting the storedButtonSettings for button: " +
                                std::string(context));
    }
    const std::vector<json> commands = host->Commands(from);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].dump(), R"({"context":"U1","event":"getGlobalSettings"})");
    const std::vector<HostFrame> frames = host->Frames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const HostFrame& f) { return f.text == R"({"context":"U1","event":"getGlobalSettings"})"; }),
              1);
}

// ---------------------------------------------------------------------------
// The global settings handler's log sequences

TEST_F(PortsTest, AllSixPortKeysChangedAreLoggedInTableOrderThenPortsAreSetUp) {
    Boot();
    const std::vector<std::string> lines = ApplySettings({{"useVirtualPort", true},
                                                          {"portName", "Six"},
                                                          {"selectedOutPortIndex", 3},
                                                          {"selectedInPortIndex", 4},
                                                          {"selectedOutPortName", "o"},
                                                          {"selectedInPortName", "i"}});
    const std::vector<std::string> expected =
        Concat({kEntry, Changed("useVirtualPort"), Changed("portName"), Changed("selectedOutPortIndex"),
                Changed("selectedInPortIndex"), Changed("selectedOutPortName"), Changed("selectedInPortName")},
               VirtualSetup(false, "Six"));
    EXPECT_EQ(lines, expected) << Joined(lines);
    const PortLists lists = GetPorts();
    EXPECT_EQ(lists.outSelected, json(3));
    EXPECT_EQ(lists.inSelected, json(4));
}

TEST_F(PortsTest, EachPortKeyAloneIsAChangeAndSetsUpBothPorts) {
    Boot();
    ApplySettings({{"useVirtualPort", true}});
    const std::vector<std::pair<std::string, json>> changes = {
        {"portName", "Other"},           {"selectedOutPortIndex", 7}, {"selectedInPortIndex", 8},
        {"selectedOutPortName", "out"},  {"selectedInPortName", "in"}, {"portName", "Keyloom MIDI"},
    };
    std::string portName = "Keyloom MIDI";
    for (const auto& change : changes) {
        if (change.first == "portName") portName = change.second.get<std::string>();
        const std::vector<std::string> lines = ApplySettings({{change.first, change.second}});
        EXPECT_EQ(lines, Concat({kEntry, Changed(change.first)}, VirtualSetup(false, portName)))
            << change.first << "\n" << Joined(lines);
    }
}

TEST_F(PortsTest, APayloadEqualToTheRecordChangesNothingAndOpensNoPort) {
    Boot();
    const std::vector<std::string> nothing = {kEntry, kNoChange};
    // The defaults, an empty settings object, and printDebug at its value.
    EXPECT_EQ(ApplySettings({{"portName", "Keyloom MIDI"},
                             {"selectedOutPortIndex", 0},
                             {"selectedInPortIndex", 0},
                             {"selectedOutPortName", ""},
                             {"selectedInPortName", ""},
                             {"useVirtualPort", false},
                             {"printDebug", false}}),
              nothing);
    EXPECT_EQ(ApplySettings(json::object()), nothing);
    ExpectPluginPorts(std::vector<std::string>{});

    OpenVirtual();
    EXPECT_EQ(ApplySettings({{"useVirtualPort", true}, {"portName", "Keyloom MIDI"}}), nothing);
    // Nothing was re-opened: the peer's connections are still there.
    ExpectConnections(kPluginSource, std::vector<std::string>{"peer:in"});
    ExpectVirtualPortsCarryMidi();
}

TEST_F(PortsTest, PrintDebugAloneSwitchesVerboseLoggingAndReopensNothing) {
    Boot();
    // From the start, with no port open: none is opened.
    EXPECT_EQ(ApplySettings({{"printDebug", true}}), (std::vector<std::string>{kEntry, kDebugOn, kNoChange}));
    ExpectPluginPorts(std::vector<std::string>{});
    EXPECT_EQ(ApplySettings({{"printDebug", false}}),
              (std::vector<std::string>{Global(R"(inPayload = {"settings":{"printDebug":false}})"), kDebugOff,
                                        kNoChange}));

    // With the virtual ports open and wired: they stay as they are.
    OpenVirtual();
    EXPECT_EQ(ApplySettings({{"printDebug", true}, {"useVirtualPort", true}}),
              (std::vector<std::string>{kEntry, kDebugOn, kNoChange}));
    EXPECT_EQ(ApplySettings({{"printDebug", true}}),
              (std::vector<std::string>{Global(R"(inPayload = {"settings":{"printDebug":true}})"), kNoChange}));
    EXPECT_EQ(ApplySettings({{"printDebug", false}}),
              (std::vector<std::string>{Global(R"(inPayload = {"settings":{"printDebug":false}})"), kDebugOff,
                                        kNoChange}));
    EXPECT_EQ(ApplySettings({{"printDebug", false}}), (std::vector<std::string>{kEntry, kNoChange}));
    ExpectConnections(kPluginSource, std::vector<std::string>{"peer:in"});
    ExpectConnections(kPluginDestination, std::vector<std::string>{"peer:out"});
    ExpectVirtualPortsCarryMidi();
}

TEST_F(PortsTest, TheVerboseEntryLineCarriesThePayloadAsCompactSortedJson) {
    Boot();
    ApplySettings({{"printDebug", true}});
    const std::vector<std::string> lines = ExchangeText(
        R"({"event":"didReceiveGlobalSettings","payload":{ "zeta": [1, 2.5, "x"], "settings": { "printDebug": true, "alpha": {"b": 1, "a": null} } }})");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         Global(R"(inPayload = {"settings":{"alpha":{"a":null,"b":1},"printDebug":true},"zeta":[1,2.5,"x"]})"),
                         kNoChange}));
}

TEST_F(PortsTest, AnIndexWrittenWithAZeroFractionIsNoChangeAndAFractionIsTruncated) {
    Boot();
    OpenVirtual();
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 1}, {"selectedInPortIndex", 2}}),
              Concat({kEntry, Changed("selectedOutPortIndex"), Changed("selectedInPortIndex")},
                     VirtualSetup(false, "Keyloom MIDI")));
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 1.0}, {"selectedInPortIndex", 2.0}}),
              (std::vector<std::string>{kEntry, kNoChange}));
    // The same as text, as the host would send a float.
    EXPECT_EQ(ExchangeText(R"({"event":"didReceiveGlobalSettings","payload":{"settings":{"selectedOutPortIndex":1.0}}})"),
              (std::vector<std::string>{kEntry, kNoChange}));

    // 1.75 differs from 1 and is stored as 1; 1 is then no change.
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 1.75}}),
              Concat({kEntry, Changed("selectedOutPortIndex")}, VirtualSetup(false, "Keyloom MIDI")));
    EXPECT_EQ(GetPorts().outSelected, json(1));
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 1}}), (std::vector<std::string>{kEntry, kNoChange}));
    // Toward zero for a negative number too.
    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", -2.5}}),
              Concat({kEntry, Changed("selectedInPortIndex")}, VirtualSetup(false, "Keyloom MIDI")));
    EXPECT_EQ(GetPorts().inSelected, json(-2));
    ExpectVirtualPortsCarryMidi();
}

TEST_F(PortsTest, AValueOfTheWrongTypeStopsTheHandlerAndTheNextEventIsHandled) {
    Boot();
    OpenVirtual();
    const struct {
        json settings;
        std::vector<std::string> expected;
    } cases[] = {
        {{{"selectedOutPortIndex", "2"}}, {kEntry, Changed("selectedOutPortIndex")}},
        {{{"selectedInPortIndex", json::array({1})}}, {kEntry, Changed("selectedInPortIndex")}},
        {{{"useVirtualPort", "no"}}, {kEntry, Changed("useVirtualPort")}},
        {{{"useVirtualPort", 0}}, {kEntry, Changed("useVirtualPort")}},
        {{{"portName", 5}}, {kEntry}},
        {{{"selectedOutPortName", 5}}, {kEntry}},
        {{{"selectedInPortName", nullptr}}, {kEntry}},
        {{{"printDebug", "yes"}}, {kEntry}},
        {{{"printDebug", 1}}, {kEntry}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = ApplySettings(c.settings);
        EXPECT_EQ(lines, c.expected) << c.settings.dump() << "\n" << Joined(lines);
        ASSERT_TRUE(host->ChildRunning()) << c.settings.dump();
    }
    // None of them set anything up: the ports and the peer's wiring are intact.
    ExpectPluginPorts((std::vector<std::string>{kPluginDestination, kPluginSource}));
    ExpectConnections(kPluginSource, std::vector<std::string>{"peer:in"});
    ExpectConnections(kPluginDestination, std::vector<std::string>{"peer:out"});
    ExpectVirtualPortsCarryMidi();

    // Keys handled before the failing one stay stored; no set-up runs.
    EXPECT_EQ(ApplySettings({{"portName", "Kept"}, {"selectedOutPortIndex", "x"}}),
              (std::vector<std::string>{kEntry, Changed("portName"), Changed("selectedOutPortIndex")}));
    ExpectPluginPorts((std::vector<std::string>{kPluginDestination, kPluginSource}));
    EXPECT_EQ(ApplySettings({{"portName", "Kept"}}), (std::vector<std::string>{kEntry, kNoChange}));
    EXPECT_EQ(ApplySettings({{"printDebug", true}, {"selectedInPortName", 7}}),
              (std::vector<std::string>{kEntry, kDebugOn}));
    EXPECT_EQ(ApplySettings({{"printDebug", true}}),
              (std::vector<std::string>{Global(R"(inPayload = {"settings":{"printDebug":true}})"), kNoChange}));
    // The stored name is used by the next set-up.
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 4}}),
              Concat({Global(R"(inPayload = {"settings":{"selectedOutPortIndex":4}})"), Changed("selectedOutPortIndex")},
                     VirtualSetup(true, "Kept")));
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:Kept", "RtMidi client:Kept"}));

    // A boolean is a different JSON type than an index, but the JSON library
    // converts it (true is 1): a change, not a type error.
    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", true}}),
              Concat({Global(R"(inPayload = {"settings":{"selectedInPortIndex":true}})"), Changed("selectedInPortIndex")},
                     VirtualSetup(true, "Kept")));
    EXPECT_EQ(GetPorts().inSelected, json(1));
    ExpectVirtualPortsCarryMidi("Kept");
}

TEST_F(PortsTest, APayloadWithoutSettingsIsAnEmptySettingsObject) {
    Boot();
    OpenVirtual();
    const std::vector<std::string> nothing = {kEntry, kNoChange};
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}, {"payload", json::object()}}), nothing);
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}, {"payload", {{"useVirtualPort", false}}}}), nothing);
    // "settings" that is not an object: every key counts as absent.
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", 5}}}}), nothing);
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", json::array()}}}}), nothing);
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", nullptr}}}}), nothing);
    // No payload object at all: refused after the entry line.
    EXPECT_EQ(Exchange({{"event", "didReceiveGlobalSettings"}}), std::vector<std::string>{kEntry});
    EXPECT_TRUE(host->ChildRunning());
    ExpectConnections(kPluginSource, std::vector<std::string>{"peer:in"});
    ExpectVirtualPortsCarryMidi();
}

// ---------------------------------------------------------------------------
// Virtual ports

TEST_F(PortsTest, VirtualPortsAppearUnderTheDefaultNameAndCarryMidi) {
    Boot();
    ExpectPluginPorts(std::vector<std::string>{});
    OpenVirtual();
    ExpectPluginPorts((std::vector<std::string>{kPluginDestination, kPluginSource}));
    ExpectVirtualPortsCarryMidi();
}

TEST_F(PortsTest, ACustomPortNameNamesTheVirtualPortsAndTheNextSetUpRemovesThem) {
    MakeGear();
    Boot();
    OpenVirtual("Studio Keys");
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:Studio Keys", "RtMidi client:Studio Keys"}));
    ExpectVirtualPortsCarryMidi("Studio Keys");

    // Another name: the old ports go, the new ones come.
    ApplySettings({{"portName", "Stage"}});
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:Stage", "RtMidi client:Stage"}));

    // Physical ports: the virtual ones go.
    const std::vector<std::string> lines = ApplySettings(PhysicalSettings(0, "gear:Alpha", 0, "keys:Alpha"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kOutputOk) << Joined(lines);
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:RtMidi Input", "RtMidi client:RtMidi Output"}));
    ExpectConnections("RtMidi client:RtMidi Output", std::vector<std::string>{"gear:Alpha"});
    ExpectConnections("RtMidi Input Client:RtMidi Input", std::vector<std::string>{"keys:Alpha"});
    ExpectKeyPressArrivesOnlyOn("Alpha");
}

TEST_F(PortsTest, TheVirtualSetUpLogsItsFullSequenceWithAndWithoutVerboseLogging) {
    Boot();
    // Written out in full once; the helpers build the same sequences below.
    const std::vector<std::string> verbose = {
        kEntry,
        kDebugOn,
        Changed("useVirtualPort"),
        Global("opening the virtual port with portName Keyloom MIDI"),
        "bool Tonekey::InitialiseMidi(Direction IN)",
        "bool Tonekey::InitialiseMidi(Direction IN): midiIn is already initialised - deleting",
        "bool Tonekey::InitialiseMidi(Direction IN): creating a new midiIn",
        "bool Tonekey::InitialiseMidi(Direction IN): opening virtual INPUT port called: Keyloom MIDI",
        "void Tonekey::DidReceiveGlobalSettings(): MIDI input initialised successfully",
        "bool Tonekey::InitialiseMidi(Direction OUT)",
        "bool Tonekey::InitialiseMidi(Direction OUT): midiOut is already initialised - deleting",
        "bool Tonekey::InitialiseMidi(Direction OUT): creating a new midiOut",
        "bool Tonekey::InitialiseMidi(Direction OUT): opening virtual OUTPUT port called: Keyloom MIDI",
        "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
    };
    EXPECT_EQ(ApplySettings({{"useVirtualPort", true}, {"printDebug", true}}), verbose);

    EXPECT_EQ(ApplySettings({{"portName", "Second"}}),
              Concat({Global(R"(inPayload = {"settings":{"portName":"Second"}})"), Changed("portName")},
                     VirtualSetup(true, "Second")));
    // Switched off in the same payload: the set-up's gated lines are gone.
    EXPECT_EQ(ApplySettings({{"printDebug", false}, {"portName", "Third"}}),
              Concat({Global(R"(inPayload = {"settings":{"portName":"Third","printDebug":false}})"), kDebugOff,
                      Changed("portName")},
                     VirtualSetup(false, "Third")));
    const std::vector<std::string> quiet = {
        kEntry,
        Changed("portName"),
        "bool Tonekey::InitialiseMidi(Direction IN)",
        "bool Tonekey::InitialiseMidi(Direction IN): midiIn is already initialised - deleting",
        "bool Tonekey::InitialiseMidi(Direction IN): creating a new midiIn",
        "void Tonekey::DidReceiveGlobalSettings(): MIDI input initialised successfully",
        "bool Tonekey::InitialiseMidi(Direction OUT)",
        "bool Tonekey::InitialiseMidi(Direction OUT): midiOut is already initialised - deleting",
        "bool Tonekey::InitialiseMidi(Direction OUT): creating a new midiOut",
        "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
    };
    EXPECT_EQ(ApplySettings({{"portName", "Fourth"}}), quiet);
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:Fourth", "RtMidi client:Fourth"}));
}

TEST_F(PortsTest, EveryNewInputObjectDeliversSysExTimingAndActiveSensing) {
    Boot();
    OpenVirtual();
    // A second set-up: the filter must be set on the fresh object too.
    ApplySettings({{"portName", "Again"}});
    ExpectVirtualPortsCarryMidi("Again");
    host->WaitQuiet();
    const size_t from = host->FrameCount();
    peer->Send({0xF8});                                // timing clock
    peer->Send({0xFE});                                // active sensing
    peer->Send({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});  // system exclusive
    EXPECT_TRUE(Eventually(
        [&] {
            const std::vector<std::string> lines = host->LogLines(from);
            return std::count(lines.begin(), lines.end(), kInputEntry) >= 3;
        },
        5s));
    host->WaitQuiet();
    std::vector<std::string> firstBytes;
    for (const std::string& line : host->LogLines(from))
        if (line.rfind("void KeyloomTonekey::GetMidiInput()", 0) == 0)
            firstBytes.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(firstBytes, (std::vector<std::string>{"void KeyloomTonekey::GetMidiInput()byte 0 = 248",
                                                    "void KeyloomTonekey::GetMidiInput()byte 0 = 254",
                                                    "void KeyloomTonekey::GetMidiInput()byte 0 = 240"}));
}

// ---------------------------------------------------------------------------
// Port lists, as the configuration page receives them

TEST_F(PortsTest, PortListsAreSortedByNameWithTheSystemIndices) {
    // Registered out of alphabetical order, so the system order differs from the list order.
    MakeGear({"Gamma", "Alpha", "Beta"});
    Boot();
    const PortLists lists = GetPorts();
    const std::string prefix = R"({"action":"org.tonekey.midi.programchange","context":"page","event":"sendToPropertyInspector","payload":)";
    EXPECT_EQ(lists.texts,
              (std::vector<std::string>{
                  prefix + R"({"event":"midiOutPorts","midiOutPortList":{"gear:Alpha":"1","gear:Beta":"2","gear:Gamma":"0"}}})",
                  prefix + R"({"event":"midiOutPortSelected","midiOutPortSelected":0}})",
                  prefix + R"({"event":"midiInPorts","midiInPortList":{"keys:Alpha":"1","keys:Beta":"2","keys:Gamma":"0"}}})",
                  prefix + R"({"event":"midiInPortSelected","midiInPortSelected":0}})",
              }));

    // With verbose logging: one line per entry, in list order.
    ApplySettings({{"printDebug", true}});
    const std::vector<std::string> lines =
        Exchange(HostEvents::SendToPlugin(Actions::kProgramChange, "page", {{"event", "getMidiPorts"}}));
    const std::string out = "std::map <std::string, std::string> Tonekey::GetMidiPortList(Direction OUT)";
    const std::string in = "std::map <std::string, std::string> Tonekey::GetMidiPortList(Direction IN)";
    std::vector<std::string> listing;
    for (const std::string& line : lines)
        if (line.rfind("std::map", 0) == 0) listing.push_back(line);
    EXPECT_EQ(listing, (std::vector<std::string>{
                           out, out + ": gear:Alpha has port index: 1", out + ": gear:Beta has port index: 2",
                           out + ": gear:Gamma has port index: 0", in, in + ": keys:Alpha has port index: 1",
                           in + ": keys:Beta has port index: 2", in + ": keys:Gamma has port index: 0"}))
        << Joined(lines);
}

TEST_F(PortsTest, PortListsCountThePluginsOwnPorts) {
    MakeGear();
    Boot();
    OpenVirtual("Own");
    // The plug-in's virtual input is a destination and its virtual output a
    // source: both lists hold them, at the indices the system gives them.
    const PortLists lists = GetPorts();
    json expectedOut = json::object();
    json expectedIn = json::object();
    const std::vector<std::string> destinations = JackMidiPorts(Probe(), JackPortIsInput);
    const std::vector<std::string> sources = JackMidiPorts(Probe(), JackPortIsOutput);
    for (size_t i = 0; i < destinations.size(); ++i)
        if (!expectedOut.contains(destinations[i])) expectedOut[destinations[i]] = std::to_string(i);
    for (size_t i = 0; i < sources.size(); ++i)
        if (!expectedIn.contains(sources[i])) expectedIn[sources[i]] = std::to_string(i);
    EXPECT_EQ(lists.outList, expectedOut);
    EXPECT_EQ(lists.inList, expectedIn);
    EXPECT_TRUE(lists.outList.contains("RtMidi Input Client:Own")) << lists.outList.dump();
    EXPECT_TRUE(lists.inList.contains("RtMidi client:Own")) << lists.inList.dump();
    EXPECT_TRUE(lists.outList.contains("peer:in")) << lists.outList.dump();
    EXPECT_EQ(lists.outList.size(), 5u) << lists.outList.dump();  // Alpha, Beta, Gamma, peer:in, own input
    EXPECT_EQ(lists.inList.size(), 5u) << lists.inList.dump();
}

TEST_F(PortsTest, WithNoPortsEachListHoldsOnlyTheErrorEntry) {
    Boot();
    ApplySettings({{"printDebug", true}});
    const size_t from = host->FrameCount();
    const PortLists lists = GetPorts();
    EXPECT_EQ(lists.outList.dump(), R"({"ERROR - no MIDI output port available":"0"})");
    EXPECT_EQ(lists.inList.dump(), R"({"ERROR - no MIDI input port available":"0"})");
    // The error entry is not listed as a port in the log.
    for (const std::string& line : QuietLogLines(from))
        EXPECT_EQ(line.find("has port index"), std::string::npos) << line;

    // Destinations only: the output list is real, the input list the error entry.
    gear = std::make_unique<Gear>("gear", std::vector<std::string>{"Alpha"}, std::vector<std::string>{});
    const PortLists half = GetPorts();
    EXPECT_EQ(half.outList.dump(), R"({"gear:Alpha":"0"})");
    EXPECT_EQ(half.inList.dump(), R"({"ERROR - no MIDI input port available":"0"})");
}

// ---------------------------------------------------------------------------
// Physical ports: index and name

TEST_F(PortsTest, AStoredIndexPointingAtAnotherNameIsCorrectedByTheStoredName) {
    MakeGear();
    Boot();
    const PortLists before = GetPorts();
    const int gammaOut = IndexIn(before.outList, "gear:Gamma");
    const int betaOut = IndexIn(before.outList, "gear:Beta");
    const int gammaIn = IndexIn(before.inList, "keys:Gamma");
    const int betaIn = IndexIn(before.inList, "keys:Beta");
    ASSERT_NE(gammaOut, betaOut);
    ASSERT_NE(gammaIn, betaIn);

    json settings = PhysicalSettings(gammaOut, "gear:Beta", gammaIn, "keys:Beta");
    settings["printDebug"] = true;
    const std::vector<std::string> lines = ApplySettings(settings);
    const std::vector<std::string> expected = {
        kEntry,
        kDebugOn,
        Changed("selectedOutPortIndex"),
        Changed("selectedInPortIndex"),
        Changed("selectedOutPortName"),
        Changed("selectedInPortName"),
        Global("opening the physical OUTPUT port with index " + std::to_string(gammaOut) + " & port name gear:Gamma"),
        Global("opening the physical INPUT port with index " + std::to_string(gammaIn) + " & port name keys:Gamma"),
        kSetupIn,
        kDeleteIn,
        kCreateIn,
        kInMismatch,
        kSetupIn + ": opening INPUT port index: " + std::to_string(betaIn) + " called: keys:Beta",
        kInputOk,
        kSetupOut,
        kDeleteOut,
        kCreateOut,
        kOutMismatch,
        kSetupOut + ": opening OUTPUT port index: " + std::to_string(betaOut) + " called: gear:Beta",
        kOutputOk,
    };
    EXPECT_EQ(lines, expected) << Joined(lines);
    ExpectKeyPressArrivesOnlyOn("Beta");
    ExpectInputOnlyFrom("Beta");

    // The corrected indices live in the record only ...
    const PortLists after = GetPorts();
    EXPECT_EQ(after.outSelected, json(betaOut));
    EXPECT_EQ(after.inSelected, json(betaIn));
    // ... so the host's stored (old) indices are a change again.
    const std::vector<std::string> again = ApplySettings(PhysicalSettings(gammaOut, "gear:Beta", gammaIn, "keys:Beta"));
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(again[1], Changed("selectedOutPortIndex"));
    EXPECT_EQ(again[2], Changed("selectedInPortIndex"));
    EXPECT_EQ(again.back(), kOutputOk) << Joined(again);
    ExpectKeyPressArrivesOnlyOn("Beta");

    // Index and name agreeing: opened as they are.
    const std::vector<std::string> matching = ApplySettings(PhysicalSettings(gammaOut, "gear:Gamma", gammaIn, "keys:Gamma"));
    EXPECT_NE(std::find(matching.begin(), matching.end(),
                        kSetupIn + ": portName and portIndex match - opening INPUT port index: " +
                            std::to_string(gammaIn) + " called: keys:Gamma"),
              matching.end())
        << Joined(matching);
    EXPECT_NE(std::find(matching.begin(), matching.end(),
                        kSetupOut + ": portName and portIndex match - opening OUTPUT port index: " +
                            std::to_string(gammaOut) + " called: gear:Gamma"),
              matching.end())
        << Joined(matching);
    EXPECT_EQ(matching.back(), kOutputOk);
    ExpectKeyPressArrivesOnlyOn("Gamma");
    ExpectInputOnlyFrom("Gamma");
}

TEST_F(PortsTest, ANameFoundNowhereOpensThePortAtTheStoredIndex) {
    MakeGear();
    Boot();
    const PortLists before = GetPorts();
    const int gammaOut = IndexIn(before.outList, "gear:Gamma");
    const int gammaIn = IndexIn(before.inList, "keys:Gamma");
    const std::vector<std::string> lines =
        ApplySettings(PhysicalSettings(gammaOut, "gear:Nowhere", gammaIn, "keys:Nowhere"));
    std::vector<std::string> expected = {kEntry};
    if (gammaOut != 0) expected.push_back(Changed("selectedOutPortIndex"));
    if (gammaIn != 0) expected.push_back(Changed("selectedInPortIndex"));
    expected.insert(expected.end(), {Changed("selectedOutPortName"), Changed("selectedInPortName"), kSetupIn, kDeleteIn,
                                     kCreateIn, kInMismatch, kInputOk, kSetupOut, kDeleteOut, kCreateOut, kOutMismatch,
                                     kOutputOk});
    EXPECT_EQ(lines, expected) << Joined(lines);
    ExpectKeyPressArrivesOnlyOn("Gamma");
    ExpectInputOnlyFrom("Gamma");
    const PortLists after = GetPorts();
    EXPECT_EQ(after.outSelected, json(gammaOut));
    EXPECT_EQ(after.inSelected, json(gammaIn));
}

TEST_F(PortsTest, NoInputPortStopsTheSetUpBeforeTheOutput) {
    gear = std::make_unique<Gear>("gear", std::vector<std::string>{"Alpha"}, std::vector<std::string>{});
    Boot();
    const std::vector<std::string> lines = ApplySettings({{"selectedOutPortName", "gear:Alpha"}});
    EXPECT_EQ(lines, (std::vector<std::string>{kEntry, Changed("selectedOutPortName"), kSetupIn, kDeleteIn, kCreateIn,
                                               kNoInDevice, kInputFailed}))
        << Joined(lines);
    // The output was not set up: no port of the plug-in, nothing reaches Alpha.
    ExpectPluginPorts(std::vector<std::string>{});
    PressProgramKey();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gear->TotalReceived(), 0u);
    EXPECT_TRUE(host->ChildRunning());

    // Once a source exists the same settings open both sides.
    keys = std::make_unique<Gear>("keys", std::vector<std::string>{}, std::vector<std::string>{"Alpha"});
    const std::vector<std::string> retry = ApplySettings({{"selectedInPortName", "keys:Alpha"}});
    EXPECT_EQ(retry, (std::vector<std::string>{kEntry, Changed("selectedInPortName"), kSetupIn, kDeleteIn, kCreateIn,
                                               kInputOk, kSetupOut, kDeleteOut, kCreateOut, kOutputOk}))
        << Joined(retry);
    ExpectKeyPressArrivesOnlyOn("Alpha");
}

TEST_F(PortsTest, AStaleIndexIsRefusedAndTheProcessHandlesTheNextEvent) {
    MakeGear();
    Boot();
    const PortLists before = GetPorts();
    const int alphaOut = IndexIn(before.outList, "gear:Alpha");
    const int alphaIn = IndexIn(before.inList, "keys:Alpha");
    ASSERT_EQ(alphaOut, 0);
    ASSERT_EQ(alphaIn, 0);

    // Input side, empty name: the missing port's empty name "matches".
    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", 50}}),
              (std::vector<std::string>{kEntry, Changed("selectedInPortIndex"), kSetupIn, kDeleteIn, kCreateIn,
                                        kInOutOfRange, kInputFailed}));
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    // Input side, a name found nowhere: the scan keeps the stale index.
    EXPECT_EQ(ApplySettings({{"selectedInPortName", "keys:Nowhere"}}),
              (std::vector<std::string>{kEntry, Changed("selectedInPortName"), kSetupIn, kDeleteIn, kCreateIn,
                                        kInMismatch, kInOutOfRange, kInputFailed}));
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    // A negative index lies outside the list as well.
    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", -1}, {"selectedInPortName", ""}}),
              (std::vector<std::string>{kEntry, Changed("selectedInPortIndex"), Changed("selectedInPortName"), kSetupIn,
                                        kDeleteIn, kCreateIn, kInOutOfRange, kInputFailed}));
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    ExpectPluginPorts(std::vector<std::string>{});

    // Output side, with the input set up on Alpha.
    const std::vector<std::string> inputOk = {kSetupIn, kDeleteIn, kCreateIn, kInputOk,
                                              kSetupOut, kDeleteOut, kCreateOut};
    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", 0}, {"selectedInPortName", "keys:Alpha"},
                             {"selectedOutPortIndex", 50}}),
              Concat({kEntry, Changed("selectedOutPortIndex"), Changed("selectedInPortIndex"),
                      Changed("selectedInPortName")},
                     Concat(inputOk, {kOutOutOfRange, kOutputFailed})));
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    // With verbose logging: no "opening OUTPUT port" line for the refused index.
    EXPECT_EQ(ApplySettings({{"selectedOutPortName", "gear:Nowhere"}, {"printDebug", true}}),
              Concat({kEntry, kDebugOn, Changed("selectedOutPortName"),
                      Global("opening the physical OUTPUT port with index 50 & port name "),
                      Global("opening the physical INPUT port with index 0 & port name keys:Alpha"), kSetupIn,
                      kDeleteIn, kCreateIn,
                      kSetupIn + ": portName and portIndex match - opening INPUT port index: 0 called: keys:Alpha",
                      kInputOk, kSetupOut, kDeleteOut, kCreateOut},
                     {kOutMismatch, kOutOutOfRange, kOutputFailed}));
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    // The refused output has no port; the input works.
    ExpectPluginPorts(std::vector<std::string>{"RtMidi Input Client:RtMidi Input"});
    ExpectInputOnlyFrom("Alpha");
    PressProgramKey();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gear->TotalReceived(), 0u);

    // A good index afterwards opens the port: nothing was left broken.
    EXPECT_EQ(ApplySettings({{"selectedOutPortIndex", 1}, {"selectedOutPortName", "gear:Beta"}}).back(), kOutputOk);
    ExpectKeyPressArrivesOnlyOn("Beta");
}

TEST_F(PortsTest, AnInputSetUpThatFailsLeavesTheEarlierOutputPortOpen) {
    MakeGear();
    Boot();
    EXPECT_EQ(ApplySettings(PhysicalSettings(0, "gear:Alpha", 0, "keys:Alpha")).back(), kOutputOk);
    ExpectKeyPressArrivesOnlyOn("Alpha");
    ExpectInputOnlyFrom("Alpha");

    EXPECT_EQ(ApplySettings({{"selectedInPortIndex", 50}, {"selectedInPortName", ""}}),
              (std::vector<std::string>{kEntry, Changed("selectedInPortIndex"), Changed("selectedInPortName"), kSetupIn,
                                        kDeleteIn, kCreateIn, kInOutOfRange, kInputFailed}));
    // The output of the earlier set-up still sends to Alpha; the input object
    // is a fresh one without a port.
    ExpectPluginPorts(std::vector<std::string>{"RtMidi client:RtMidi Output"});
    ExpectKeyPressArrivesOnlyOn("Alpha");
    const size_t from = host->FrameCount();
    keys->SendFrom("Alpha", {0x90, 11, 1});
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> lines = host->LogLines(from);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kInputEntry), 0) << Joined(lines);
}

// ---------------------------------------------------------------------------
// Many set-ups in one process

TEST_F(PortsTest, FortyAlternationsBetweenTwoVirtualNames) {
    Boot();
    OpenVirtual("Name A");
    for (int i = 0; i < 40; ++i) {
        const std::string name = i % 2 == 0 ? "Name B" : "Name A";
        const std::vector<std::string> lines = ApplySettings({{"portName", name}});
        ASSERT_EQ(lines, Concat({kEntry, Changed("portName")}, VirtualSetup(false, name))) << "round " << i;
    }
    // The last round chose "Name A": exactly its two ports exist, and carry MIDI.
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:Name A", "RtMidi client:Name A"}));
    ExpectVirtualPortsCarryMidi("Name A");
}

TEST_F(PortsTest, FortyAlternationsBetweenVirtualAndPhysicalPorts) {
    MakeGear();
    Boot();
    const PortLists before = GetPorts();
    const int betaOut = IndexIn(before.outList, "gear:Beta");
    const int betaIn = IndexIn(before.inList, "keys:Beta");
    ApplySettings(PhysicalSettings(betaOut, "gear:Beta", betaIn, "keys:Beta"));
    for (int i = 0; i < 40; ++i) {
        const bool virtualPorts = i % 2 == 0;
        const std::vector<std::string> lines = ApplySettings({{"useVirtualPort", virtualPorts}});
        const std::vector<std::string> expected =
            virtualPorts ? Concat({kEntry, Changed("useVirtualPort")}, VirtualSetup(false, "Keyloom MIDI"))
                         : std::vector<std::string>{kEntry, Changed("useVirtualPort"), kSetupIn, kDeleteIn, kCreateIn,
                                                    kInputOk, kSetupOut, kDeleteOut, kCreateOut, kOutputOk};
        ASSERT_EQ(lines, expected) << "round " << i << "\n" << Joined(lines);
    }
    // The last round chose the physical ports: Beta on both sides.
    ExpectPluginPorts((std::vector<std::string>{"RtMidi Input Client:RtMidi Input", "RtMidi client:RtMidi Output"}));
    ExpectKeyPressArrivesOnlyOn("Beta");
    ExpectInputOnlyFrom("Beta");
    // And once more virtual, to see those carry MIDI after it all.
    OpenVirtual();
    ExpectVirtualPortsCarryMidi();
    EXPECT_EQ(gear->TotalReceived(), 1u);  // only the earlier press
}

// ---------------------------------------------------------------------------
// Teardown

TEST_F(PortsTest, ClosingTheConnectionExitsWithZeroAndTheJackClientsGo) {
    MakeGear();
    Boot();
    // The clients exist from construction on, before any port is open.
    EXPECT_TRUE(ClientExists(Probe(), "RtMidi client"));
    EXPECT_TRUE(ClientExists(Probe(), "RtMidi Input Client"));
    EXPECT_EQ(ApplySettings(PhysicalSettings(1, "gear:Beta", 1, "keys:Beta")).back(), kOutputOk);
    ExpectKeyPressArrivesOnlyOn("Beta");
    ExpectConnections("gear:Beta", std::vector<std::string>{"RtMidi client:RtMidi Output"});

    host->Close("host shutting down");
    EXPECT_EQ(host->WaitExit(20s), 0) << host->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline &&
           (ClientExists(Probe(), "RtMidi client") || ClientExists(Probe(), "RtMidi Input Client")))
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ClientExists(Probe(), "RtMidi client"));
    EXPECT_FALSE(ClientExists(Probe(), "RtMidi Input Client"));
    ExpectPluginPorts(std::vector<std::string>{});
    ExpectConnections("gear:Beta", std::vector<std::string>{});
    ExpectConnections("keys:Beta", std::vector<std::string>{});
}

TEST_F(PortsTest, ClosingTheConnectionWithVirtualPortsInUseExitsWithZero) {
    Boot();
    OpenVirtual();
    // Traffic both ways while the host goes.
    for (int i = 0; i < 20; ++i) peer->Send({0x90, 60, 100});
    host->Send(HostEvents::KeyDown(Actions::kProgramChange, "pc", kProgramKey));
    host->Close("bye");
    EXPECT_EQ(host->WaitExit(20s), 0) << host->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && !PluginPorts(Probe()).empty())
        std::this_thread::sleep_for(20ms);
    const std::vector<std::string> ports = peer->MidiPorts();
    EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
                            [](const std::string& p) { return p.rfind("RtMidi", 0) == 0; }),
              0);
    EXPECT_FALSE(ClientExists(Probe(), "RtMidi client"));
    EXPECT_FALSE(ClientExists(Probe(), "RtMidi Input Client"));
}

}  // namespace
