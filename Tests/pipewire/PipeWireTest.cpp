// Tonekey on PipeWire's JACK, against a headless PipeWire server of the
// test's own: bytes reach a reader, a note on with velocity 0 switches a
// toggle key as on jackd2, and a server restart is seen, survived and
// followed by presses that arrive.
#include "MidiMonitor.h"
#include "PipeWireServer.h"
#include "PluginFixture.h"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const json kNoteKey = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}};
const json kToggleKey = {{"statusByte", 144}, {"dataByte1", 62}};
const std::string kOutputReady = "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully";

// The quantum each node of that name asked for, as the server lists it.
std::vector<std::string> NodeLatencies(const std::string& inNodeName) {
    std::string dump;
    if (FILE* pipe = popen("pw-dump 2>/dev/null", "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) dump.append(buffer, n);
        pclose(pipe);
    }
    std::vector<std::string> latencies;
    const json objects = json::parse(dump, nullptr, false);
    if (!objects.is_array()) return latencies;
    for (const json& object : objects) {
        const json props = object.value("info", json::object()).value("props", json::object());
        if (object.value("type", "") == "PipeWire:Interface:Node" && props.value("node.name", "") == inNodeName)
            latencies.push_back(props.value("node.latency", "none"));
    }
    return latencies;
}

class PipeWireTest : public HostTest {
protected:
    void SetUp() override {
        if (const std::string why = PipeWireServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (AlsaSequencerOpens()) GTEST_SKIP() << "the plug-in picks the ALSA sequencer on this machine";
        server = std::make_unique<PipeWireServer>();
        host = std::make_unique<TestHost>();
    }

    void TearDown() override {
        host.reset();
        // A frozen server would hold the peer's closing up.
        if (server) server->Resume();
        peer.reset();
        server.reset();
    }

    // The plug-in on its virtual ports, the peer wired to them, these keys shown.
    void StartWithVirtualPorts() {
        StartPlugin();
        if (HasFatalFailure()) return;
        host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note", kNoteKey));
        host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", kToggleKey));
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings({{"useVirtualPort", true}}));
        ASSERT_TRUE(host->WaitForLog(kOutputReady, 20s, from));
        WirePeer();
    }

    void WirePeer() {
        peer = std::make_unique<MidiPeer>("peer");
        ASSERT_TRUE(peer->Connect("RtMidi client:Keyloom MIDI", peer->FullName("in")));
        ASSERT_TRUE(peer->Connect(peer->FullName("out"), "RtMidi Input Client:Keyloom MIDI"));
    }

    // A link just made may carry nothing for a cycle or two: press until the
    // note comes through; then all that came is that press's note on and off.
    // The peer reads as any other program on PipeWire does: its libjack
    // hands it the note off (a note on with velocity 0) as 8n kk 40.
    void ExpectPressArrives() {
        bool through = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !through && std::chrono::steady_clock::now() < deadline;) {
            host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", kNoteKey));
            host->Send(HostEvents::KeyUp(Actions::kNoteOn, "note", kNoteKey));
            through = peer->WaitForCount(2, 1s);
        }
        ASSERT_TRUE(through) << "no press reached the reader; standard error:\n" << host->Stderr();
        peer->WaitQuiet(300ms, 10s);
        const std::vector<MidiBytes> received = peer->Received();
        ASSERT_EQ(received.size() % 2, 0u);
        for (size_t i = 0; i < received.size(); i += 2) {
            EXPECT_EQ(received[i], (MidiBytes{144, 60, 100}));
            EXPECT_EQ(received[i + 1], (MidiBytes{128, 60, 64}));
        }
        peer->ClearReceived();
    }

    // The toggle key's state as the host is told it after one message in.
    std::optional<int> StateAfter(const MidiBytes& inMessage) {
        const size_t from = host->FrameCount();
        peer->Send(inMessage);
        const auto state = host->WaitFor([](const json& m) { return m.value("event", "") == "setState"; }, 5s, from);
        if (!state) return std::nullopt;
        return state->message["payload"].value("state", -1);
    }

    // The close is answered at once, whatever MIDI does.
    void ExpectPromptExit() {
        const auto closed = std::chrono::steady_clock::now();
        host->Close("done");
        EXPECT_EQ(host->WaitExit(10s), 0) << host->Stderr();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    }

    std::unique_ptr<PipeWireServer> server;
    std::unique_ptr<MidiPeer> peer;
};

TEST_F(PipeWireTest, KeysPlayAndVelocityZeroSwitchesAToggleOff) {
    StartWithVirtualPorts();
    ExpectPressArrives();
    // The plug-in's clients ask for a small quantum.
    EXPECT_EQ(NodeLatencies("RtMidi client"), (std::vector<std::string>{"64/48000"}));
    EXPECT_EQ(NodeLatencies("RtMidi Input Client"), (std::vector<std::string>{"64/48000"}));
    // A note on switches the toggle on, one with velocity 0 off again: the
    // plug-in's input reads what was sent, not a note off made of it.
    EXPECT_EQ(StateAfter({144, 62, 100}), 1);
    EXPECT_EQ(StateAfter({144, 62, 0}), 0);

    // A burst more than the MIDI library's buffer holds: the server's cycles
    // empty it as they come, and nothing is dropped for want of room.
    const size_t from = host->FrameCount();
    const int presses = 2000;
    EXPECT_EQ(PressAndRelease(*host, kNoteKey, presses), static_cast<size_t>(presses));
    for (const std::string& line : host->LogLines(from))
        EXPECT_EQ(line.rfind("MIDI output is not taking messages", 0), std::string::npos) << line;
    peer->WaitQuiet(300ms, 10s);
    std::printf("a burst of %d presses: %zu of %d messages arrived\n", presses, peer->ReceivedCount(), 2 * presses);
    ExpectPromptExit();
}

TEST_F(PipeWireTest, AServerRestartIsSeenAndPortsComeBack) {
    StartWithVirtualPorts();
    ExpectPressArrives();
    size_t from = host->FrameCount();
    peer.reset();
    server->Stop();
    EXPECT_TRUE(host->WaitForLog("MIDI server is gone - waiting for it to return", 10s, from));
    // Presses meanwhile are answered, and their MIDI goes nowhere.
    const int presses = 3000;
    EXPECT_EQ(PressAndRelease(*host, kNoteKey, presses), static_cast<size_t>(presses));

    from = host->FrameCount();
    server->Start();
    EXPECT_TRUE(host->WaitForLog("MIDI server is back", 10s, from));
    WirePeer();
    ExpectPressArrives();
    ExpectPromptExit();
}

// A server that stops answering without a word: no notice comes, nothing
// empties the MIDI library's buffer. Presses are answered all the same,
// their MIDI dropped once a bounded wait for room is over, and the close
// is answered at once.
TEST_F(PipeWireTest, AServerThatStopsAnsweringNeverHoldsUpTheHost) {
    StartWithVirtualPorts();
    ExpectPressArrives();
    server->Pause();
    const size_t from = host->FrameCount();
    const int presses = 3000;
    EXPECT_EQ(PressAndRelease(*host, kNoteKey, presses), static_cast<size_t>(presses));
    EXPECT_TRUE(host->WaitForLog("MIDI output is not taking messages - dropping them until it does", 1s, from));
    ExpectPromptExit();
}

// The host's monitor hears of the restart as the plug-in does, and once
// the server is back its next open makes its clients again.
TEST(MidiMonitorOnPipeWire, ItReadsAgainOnceTheServerIsBack) {
    if (const std::string why = PipeWireServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (AlsaSequencerOpens()) GTEST_SKIP() << "the monitor picks the ALSA sequencer on this machine";
    PipeWireServer server;
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<MidiBytes> messages;
    } heard;
    MidiMonitor monitor("device test");
    monitor.SetHandler([&heard](const MidiBytes& inBytes) {
        std::lock_guard<std::mutex> lock(heard.mutex);
        heard.messages.push_back(inBytes);
        heard.changed.notify_all();
    });
    // A link carries from the server's next cycle: the device plays until heard.
    const auto hears = [&heard](MidiPeer& ioDevice, const MidiBytes& inMessage) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            ioDevice.Send(inMessage);
            std::unique_lock<std::mutex> lock(heard.mutex);
            const auto found = [&] {
                return std::find(heard.messages.begin(), heard.messages.end(), inMessage) != heard.messages.end();
            };
            if (heard.changed.wait_for(lock, 100ms, found)) return true;
        }
        return false;
    };
    auto device = std::make_unique<MidiPeer>("Device");
    std::string why;
    ASSERT_TRUE(monitor.Open(MonitorPorts{"out", "in", ""}, 5s, why)) << why;
    EXPECT_TRUE(hears(*device, {0x90, 60, 1}));

    device.reset();
    server.Stop();
    server.Start();
    device = std::make_unique<MidiPeer>("Device");
    EXPECT_FALSE(monitor.PortsStillThere());
    ASSERT_TRUE(monitor.Open(MonitorPorts{"out", "in", ""}, 5s, why)) << why;
    EXPECT_TRUE(hears(*device, {0x90, 60, 2}));
    monitor.Close();
}

// Started with jackd2's libjack where only PipeWire serves JACK clients,
// tonekey-host runs itself and its plug-in with PipeWire's libjack: the
// plug-in's ports appear on the PipeWire server.
TEST(TonekeyHostOnPipeWire, ItRunsThePlugInWithPipeWiresLibjack) {
    if (const std::string why = PipeWireServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (AlsaSequencerOpens()) GTEST_SKIP() << "the plug-in picks the ALSA sequencer on this machine";
    PipeWireServer server;
    const std::string pluginFolder = MakePluginFolder();
    const std::filesystem::path scratch = std::filesystem::path(pluginFolder).parent_path();
    const std::string settings = (scratch / "config" / "settings.json").string();
    const std::string errors = (scratch / "host-stderr.txt").string();
    // One key shown: the plug-in then asks for its settings and opens its ports.
    std::filesystem::create_directories(scratch / "config");
    std::ofstream(settings) << R"({"globalSettings": {"useVirtualPort": true, "portName": "Tonekey host pw"},
        "keys": [{"row": 0, "column": 0, "action": "org.tonekey.midi.noteon", "context": "k",
                  "settings": {"statusByte": 144, "dataByte1": 60, "dataByte2": 100}}]})";
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        // As a user's shell starts it: no library path of PipeWire's, and
        // no JACK server of that name anywhere.
        unsetenv("LD_LIBRARY_PATH");
        setenv("JACK_DEFAULT_SERVER", ("tonekey-none-" + std::to_string(parent)).c_str(), 1);
        const int quiet = open("/dev/null", O_WRONLY);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (quiet < 0 || err < 0) _exit(1);
        dup2(quiet, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl(TONEKEY_HOST_BINARY, TONEKEY_HOST_BINARY, "--no-browser", "--settings", settings.c_str(),
              pluginFolder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    MidiPeer peer("peer", false);
    bool found = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !found && std::chrono::steady_clock::now() < deadline;) {
        for (const std::string& port : peer.MidiPorts())
            found = found || port == "RtMidi client:Tonekey host pw";
        if (!found) std::this_thread::sleep_for(50ms);
    }
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream file(errors);
    const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(found) << "no port of the host's plug-in on the PipeWire server; the host said:\n" << said;
    EXPECT_NE(said.find("tonekey-host: no JACK server answers; using PipeWire's JACK library ("), std::string::npos)
        << said;
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
