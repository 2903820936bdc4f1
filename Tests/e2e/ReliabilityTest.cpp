// Faults and load against the real binary: the host going away mid-flight,
// the MIDI server dying, sustained playing, bursts, input floods, hostile
// frames, and a long soak.
#include "PluginFixture.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer builds run several times slower: the load tests keep their shape
// there but play at a pace such a build can follow, and memory is measured
// only where the sanitizer's own bookkeeping does not grow with time.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

long ResidentKilobytes(pid_t inPid) {
    std::ifstream status("/proc/" + std::to_string(inPid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

size_t CountLines(const std::vector<std::string>& inLines, const std::string& inText) {
    return static_cast<size_t>(std::count(inLines.begin(), inLines.end(), inText));
}

// Feeds the plug-in's input from a thread of its own until stopped.
class InputFeeder {
public:
    InputFeeder(MidiPeer& inPeer, std::vector<MidiBytes> inMessages, int inPerSecond)
        : mThread([this, &inPeer, inMessages, inPerSecond] {
              const auto period = std::chrono::microseconds(1000000 / inPerSecond);
              auto next = Clock::now();
              for (size_t i = 0; !mStop; ++i) {
                  if (inPeer.PendingSends() < 1000) inPeer.Send(inMessages[i % inMessages.size()]);
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~InputFeeder() {
        mStop = true;
        mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

json FadeKey(int inController, double inSeconds) {
    return {{"statusByte", 176}, {"dataByte1", inController}, {"dataByte2", 0}, {"dataByte2Alt", 127},
            {"ccMode", 2},       {"fadeTime", inSeconds}};
}

class ReliabilityTest : public PluginTest {
protected:
    void StartWithPorts() {
        StartPlugin();
        OpenVirtualPorts();
    }

    // Holds `inCount` CC fade keys (controllers 1..count) down.
    void HoldFades(int inCount, double inSeconds) {
        for (int i = 1; i <= inCount; ++i) {
            const std::string context = "fade-" + std::to_string(100 + i);
            host->Send(HostEvents::WillAppear(Actions::kCC, context, FadeKey(i, inSeconds)));
            host->Send(HostEvents::KeyDown(Actions::kCC, context, FadeKey(i, inSeconds)));
        }
    }
};

TEST_F(ReliabilityTest, HostClosingWhileFadesRunAndInputFlowsExitsCleanlyEveryTime) {
    peer = std::make_unique<MidiPeer>("peer");
    for (int cycle = 0; cycle < 50; ++cycle) {
        host = std::make_unique<TestHost>();
        StartWithPorts();
        host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", {{"dataByte1", 60}}));
        InputFeeder feeder(*peer, {{144, 60, 100}, {0xF8}, {176, 7, 64}}, 400);
        HoldFades(4, 2.0);
        ASSERT_TRUE(peer->WaitForCount(8, 10s)) << "cycle " << cycle;
        host->Close("cycle " + std::to_string(cycle));
        ASSERT_EQ(host->WaitExit(20s), 0) << "cycle " << cycle << "\n" << host->Stderr();
        peer->ClearReceived();
    }
}

TEST_F(ReliabilityTest, TheMidiServerDyingLeavesTheHostLinkWorking) {
    StartWithPorts();
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note", {{"dataByte1", 60}, {"dataByte2", 90}}));
    HoldFades(2, 5.0);
    ASSERT_TRUE(peer->WaitForCount(2, 10s));
    peer.reset();
    jack->Stop();
    host->WaitQuiet();

    const size_t from = host->FrameCount();
    for (int i = 0; i < 20; ++i) {
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", {{"dataByte1", 60}}));
        host->Send(HostEvents::KeyUp(Actions::kNoteOn, "note", {{"dataByte1", 60}}));
    }
    host->Send(HostEvents::SendToPlugin(Actions::kNoteOn, "note", {{"event", "getMidiPorts"}}));
    ASSERT_TRUE(host->WaitFor(
        [](const json& m) { return m.value("event", "") == "sendToPropertyInspector" &&
                                   m["payload"].value("event", "") == "midiInPortSelected"; },
        20s, from));
    const std::vector<std::string> lines = QuietLogLines(from);
    EXPECT_EQ(CountLines(lines, "void Tonekey::KeyDownForAction()"), 20u);
    EXPECT_TRUE(host->ChildRunning());
    host->Close("done");
    EXPECT_EQ(host->WaitExit(30s), 0) << host->Stderr();
}

TEST_F(ReliabilityTest, PortSetUpWithoutAMidiServerFailsCleanly) {
    StartWithPorts();
    peer.reset();
    jack->Stop();
    // Physical ports: there are none to be found, and nothing crashes.
    size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"useVirtualPort", false}, {"selectedInPortIndex", 1}}));
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): something went wrong initialising MIDI input",
                                 20s, from));
    host->Send(HostEvents::SendToPlugin(Actions::kNoteOn, "k", {{"event", "getMidiPorts"}}));
    const auto inputs = host->WaitFor(
        [](const json& m) { return m.value("event", "") == "sendToPropertyInspector" &&
                                   m["payload"].value("event", "") == "midiInPorts"; },
        20s, from);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(inputs->message["payload"].dump(),
              R"({"event":"midiInPorts","midiInPortList":{"ERROR - no MIDI input port available":"0"}})");
    // A virtual port needs a server: the library refuses, and the process
    // ends as designed, with status 1 and no crash.
    from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"useVirtualPort", true}}));
    EXPECT_EQ(host->WaitExit(30s), 1) << host->Stderr();
    EXPECT_TRUE(host->WaitForLog("bool Tonekey::InitialiseMidi(Direction IN): problem with RtMidi - exiting with prejudice",
                                 1s, from));
}

TEST_F(ReliabilityTest, PortsComeBackWithTheMidiServer) {
    StartWithPorts();
    const json note = {{"dataByte1", 64}, {"dataByte2", 80}};
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note", note));
    const std::string name = jack->name();
    peer.reset();
    jack->Stop();
    host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", note));  // goes nowhere
    jack = std::make_unique<JackServer>(name);
    const size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"portName", "Back Again"}}));
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                 20s, from));
    peer = std::make_unique<MidiPeer>("peer");
    ASSERT_TRUE(peer->Connect("RtMidi client:Back Again", peer->FullName("in")));
    host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
    ASSERT_TRUE(peer->WaitForCount(1, 10s));
    EXPECT_EQ(peer->Received().front(), (MidiBytes{144, 64, 80}));
    host->Close("done");
    EXPECT_EQ(host->WaitExit(30s), 0) << host->Stderr();
}

// With no port open, every message goes nowhere at once. The JACK library's
// send waits for room in a buffer that only an open port empties: after a few
// thousand messages the plug-in would hang for good.
void PlayWithNoPortOpen(TestHost& ioHost) {
    const int presses = 3000;
    const int fades = 20;
    const json cc = {{"statusByte", 176}, {"dataByte1", 1}, {"dataByte2", 64}};
    ioHost.Send(HostEvents::WillAppear(Actions::kCC, "cc", cc));
    const size_t from = ioHost.FrameCount();
    for (int i = 1; i <= fades; ++i) {
        const std::string context = "fade-" + std::to_string(i);
        ioHost.Send(HostEvents::WillAppear(Actions::kCC, context, FadeKey(i, 0.5)));
        ioHost.Send(HostEvents::KeyDown(Actions::kCC, context, FadeKey(i, 0.5)));
    }
    for (int i = 0; i < presses; ++i) ioHost.Send(HostEvents::KeyDown(Actions::kCC, "cc", cc));
    size_t answered = 0;
    ioHost.WaitFor(
        [&answered](const json& m) {
            if (m.value("event", "") == "logMessage" &&
                m["payload"].value("message", "") == "void Tonekey::KeyDownForAction()")
                ++answered;
            return answered == static_cast<size_t>(presses + fades);
        },
        60s, from);
    EXPECT_EQ(answered, static_cast<size_t>(presses + fades));
    // Every fade ends, and the host hears of each.
    size_t oks = 0;
    ioHost.WaitFor(
        [&oks](const json& m) {
            if (m.value("event", "") == "showOk") ++oks;
            return oks == static_cast<size_t>(fades);
        },
        30s, from);
    EXPECT_EQ(oks, static_cast<size_t>(fades));
    ioHost.Close("done");
    EXPECT_EQ(ioHost.WaitExit(10s), 0) << ioHost.Stderr();
}

TEST_F(ReliabilityTest, MessagesBeforeAnyPortIsOpenGoNowhereAndNeverStall) {
    StartPlugin();
    PlayWithNoPortOpen(*host);
}

TEST_F(ReliabilityTest, MessagesAfterTheMidiServerDiedGoNowhereAndNeverStall) {
    StartWithPorts();
    peer.reset();
    jack->Stop();
    PlayWithNoPortOpen(*host);
}

// A server that stops answering without a word: no notice comes, and the
// MIDI library's buffer is never emptied. Presses are answered all the
// same, their MIDI dropped once a bounded wait for room is over, and the
// close is answered within a second.
TEST_F(ReliabilityTest, AFrozenMidiServerNeverHoldsUpTheHost) {
    // Woken at the end, the server lets go of the clients the plug-in left
    // behind after ten client timeouts each: short ones, so that it can stop.
    jack.reset();
    jack = std::make_unique<JackServer>("", 50);
    StartWithPorts();
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note", {{"dataByte1", 60}, {"noteOffMode", 2}}));
    peer.reset();
    host->WaitQuiet();
    jack->Pause();
    const size_t from = host->FrameCount();
    const int presses = 3000;
    EXPECT_EQ(PressAndRelease(*host, {{"dataByte1", 60}}, presses), static_cast<size_t>(presses));
    EXPECT_TRUE(host->WaitForLog("MIDI output is not taking messages - dropping them until it does", 1s, from));
    const auto closed = std::chrono::steady_clock::now();
    host->Close("done");
    EXPECT_EQ(host->WaitExit(10s), 0) << host->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    jack->Resume();
}

TEST_F(ReliabilityTest, MessagesToAMissingDeviceGoNowhereAndNeverStall) {
    StartPlugin();
    // No device of that name, and no input device at all.
    const size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"useVirtualPort", false}, {"selectedOutPortName", "Not Here"},
                                           {"selectedInPortName", "Not Here"}, {"selectedOutPortIndex", 5}}));
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): something went wrong initialising MIDI input",
                                 20s, from));
    PlayWithNoPortOpen(*host);
}

// A host that keeps the connection open but stops reading while MIDI input
// pours in: log lines are dropped beyond a bound (and counted once it reads
// again), key states never are.
TEST_F(ReliabilityTest, AHostThatStopsReadingCostsBoundedMemoryAndKeepsEachKeysLatestState) {
    StartWithPorts();
    // Verbose lines of long System Exclusive messages fill any buffer fast.
    host->Send(HostEvents::GlobalSettings({{"printDebug", true}}));
    host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", {{"statusByte", 144}, {"dataByte1", 60}}));
    host->WaitQuiet();
    MidiBytes sysex(400, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const long before = ResidentKilobytes(host->childPid());
    const size_t from = host->FrameCount();
    host->PauseReading();
    const int rounds = kSanitized ? 300 : 600;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 9; ++i) peer->Send(sysex);
        peer->Send({144, 60, 100});
        std::this_thread::sleep_for(10ms);
    }
    peer->WaitQuiet(500ms, 60s);
    std::this_thread::sleep_for(1s);
    const long after = ResidentKilobytes(host->childPid());
    ASSERT_TRUE(host->ChildRunning()) << host->Stderr();
    host->ResumeReading();
    std::printf("resident memory while the host did not read: %ld kB before, %ld kB after\n", before, after);
    // A sanitizer's own bookkeeping (quarantined frames) would hide the bound.
    if (!kSanitized) {
        EXPECT_LT(after, before + 8 * 1024) << "from " << before << " kB to " << after << " kB";
    }

    // Once the host reads again: the key's states in order, the history of
    // the backlog folded into its latest, which is the key's state now; and
    // the count of what was dropped.
    host->WaitQuiet();
    std::vector<int> states;
    for (const json& m : host->Commands(from))
        if (m.value("event", "") == "setState") states.push_back(m["payload"].value("state", -1));
    ASSERT_FALSE(states.empty());
    EXPECT_LT(states.size(), static_cast<size_t>(rounds)) << "the backlog kept every state";
    EXPECT_EQ(states.back(), rounds % 2 == 0 ? 0 : 1) << "the last state shown is not the key's";
    const std::vector<std::string> lines = host->LogLines(from);
    const auto notice = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("void KLDConnectionManager::LogMessage(): the host was not reading - ", 0) == 0;
    });
    EXPECT_NE(notice, lines.end());
    EXPECT_TRUE(host->ChildRunning());
}

// A JACK client that takes its time in every cycle: on a synchronous server
// the whole graph runs at its pace, so the plug-in's output drains slower
// than a thousand fades fill it.
class SlowClient {
public:
    explicit SlowClient(std::chrono::milliseconds inPerCycle) : mPerCycle(inPerCycle) {
        mClient = jack_client_open("slow", JackNoStartServer, nullptr);
        if (mClient == nullptr) throw std::runtime_error("no JACK server for the slow client");
        jack_set_process_callback(mClient, &SlowClient::Process, this);
        jack_activate(mClient);
    }
    ~SlowClient() {
        jack_deactivate(mClient);
        jack_client_close(mClient);
    }

private:
    static int Process(jack_nframes_t, void* inSelf) {
        std::this_thread::sleep_for(static_cast<SlowClient*>(inSelf)->mPerCycle);
        return 0;
    }
    const std::chrono::milliseconds mPerCycle;
    jack_client_t* mClient = nullptr;
};

// The fade tick sends outside the keys lock and lets key presses go first:
// with an output that cannot keep up with the fades, host events are still
// answered at once and a key's note waits only behind what the MIDI library
// already holds, never behind seconds of fade steps. Nothing is lost on the
// way either: JACK drops, and reports on the sender's standard error, what
// overflows a port in one cycle, and a note written into such a cycle was
// once among it.
TEST_F(ReliabilityTest, KeyPressesAreNotHeldUpByFadesAnOutputCannotKeepUpWith) {
    StartWithPorts();
    const json noteKey = {{"statusByte", 144}, {"dataByte1", 1}, {"dataByte2", 100}};
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note", noteKey));
    host->WaitQuiet();
    SlowClient slow(100ms);
    // A sanitizer build composes a thousand fades slower than their ticks:
    // fewer there, where the test is about races more than time.
    HoldFades(kSanitized ? 250 : 1000, 2.0);
    std::this_thread::sleep_for(500ms);
    std::chrono::milliseconds worstAnswer{0};
    std::chrono::milliseconds worstNote{0};
    for (int press = 0; press < 20; ++press) {
        const unsigned char velocity = static_cast<unsigned char>(1 + press);
        json settings = noteKey;
        settings["dataByte2"] = velocity;
        host->Send(HostEvents::DidReceiveSettings(Actions::kNoteOn, "note", settings));
        const size_t from = host->FrameCount();
        const size_t seen = peer->ReceivedCount();
        const auto sent = Clock::now();
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", settings));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::KeyDownForAction()", 20s, from));
        worstAnswer = std::max(worstAnswer, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        const MidiBytes note = {144, 1, velocity};
        bool arrived = false;
        while (!arrived && Clock::now() - sent < 20s) {
            const std::vector<MidiBytes> received = peer->Received();
            arrived = std::find(received.begin() + static_cast<long>(seen), received.end(), note) != received.end();
            if (!arrived) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(arrived) << "press " << press << "\n" << host->Stderr();
        worstNote = std::max(worstNote, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(50ms);
    }
    std::printf("with many fades into a slow output: host events answered within %lld ms, notes arrived within %lld ms\n",
                static_cast<long long>(worstAnswer.count()), static_cast<long long>(worstNote.count()));
    // Seconds of fade steps ahead of a note were the fault; the library's own
    // buffer holds a fraction of a second.
    const auto bound = kSanitized ? 10s : 1s;
    EXPECT_LT(worstAnswer, bound);
    EXPECT_LT(worstNote, bound);
    // Also where a sanitizer build beside another saturates both cores and
    // JACK's drain of the library's buffer is held up for many ticks.
    EXPECT_EQ(host->Stderr().find("JackMidiBuffer::ReserveEvent"), std::string::npos) << host->Stderr();
}

// 10,000 presses at 500 a second while 16 fades run: every press handled,
// every message delivered once, in order.
TEST_F(ReliabilityTest, SustainedPlayingLosesNothing) {
    StartWithPorts();
    const int presses = kSanitized ? 2000 : 10000;
    const auto interval = kSanitized ? 10ms : 2ms;
    for (int key = 0; key < 8; ++key)
        host->Send(HostEvents::WillAppear(Actions::kNoteOn, "note-" + std::to_string(key),
                                          {{"statusByte", 144 + key}, {"dataByte1", 60}, {"dataByte2", 100}}));
    const size_t from = host->FrameCount();
    HoldFades(16, 8.0);
    std::vector<MidiBytes> expectedNotes;
    auto next = Clock::now();
    for (int i = 0; i < presses; ++i) {
        const int key = i % 8;
        const json settings = {{"statusByte", 144 + key}, {"dataByte1", 60}, {"dataByte2", 100}};
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note-" + std::to_string(key), settings));
        expectedNotes.push_back({static_cast<unsigned char>(144 + key), 60, 100});
        next += interval;
        std::this_thread::sleep_until(next);
    }
    // 16 fades of 128 values each, and the presses.
    ASSERT_TRUE(peer->WaitForCount(presses + 16 * 128, 180s)) << peer->ReceivedCount();
    peer->WaitQuiet(500ms, 10s);

    std::vector<MidiBytes> notes;
    std::map<int, std::vector<int>> fades;
    for (const MidiBytes& message : peer->Received()) {
        if (message.size() == 3 && message[0] == 176) fades[message[1]].push_back(message[2]);
        else notes.push_back(message);
    }
    EXPECT_EQ(notes, expectedNotes);
    std::vector<int> fullFade;
    for (int value = 0; value <= 127; ++value) fullFade.push_back(value);
    ASSERT_EQ(fades.size(), 16u);
    for (const auto& fade : fades) EXPECT_EQ(fade.second, fullFade) << "controller " << fade.first;

    const std::vector<std::string> lines = QuietLogLines(from);
    EXPECT_EQ(CountLines(lines, "void Tonekey::KeyDownForAction()"), static_cast<size_t>(presses + 16));
    EXPECT_EQ(CountLines(lines, "void Tonekey::SendMidiMessage()"), static_cast<size_t>(presses + 16 * 128));
}

// As fast as the host can send: the plug-in itself drops nothing. What the
// MIDI system delivers is measured, not promised (a JACK port carries a
// bounded number of events per period).
TEST_F(ReliabilityTest, ABurstIsHandledWholeByThePlugin) {
    StartWithPorts();
    const json settings = {{"statusByte", 192}, {"dataByte1", 5}};
    host->Send(HostEvents::WillAppear(Actions::kProgramChange, "burst", settings));
    const int presses = 5000;
    const size_t from = host->FrameCount();
    const auto start = Clock::now();
    for (int i = 0; i < presses; ++i) host->Send(HostEvents::KeyDown(Actions::kProgramChange, "burst", settings));
    // A sanitizer build on a busy machine takes tens of seconds for the lot:
    // wait for the last send, then for quiet, which shows any line too many.
    const auto deadline = Clock::now() + 180s;
    while (CountLines(host->LogLines(from), "void Tonekey::SendMidiMessage()") < static_cast<size_t>(presses) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const std::vector<std::string> lines = QuietLogLines(from);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(CountLines(lines, "void Tonekey::KeyDownForAction()"), static_cast<size_t>(presses));
    EXPECT_EQ(CountLines(lines, "void Tonekey::SendMidiMessage()"), static_cast<size_t>(presses));
    peer->WaitQuiet(500ms, 10s);
    const size_t delivered = peer->ReceivedCount();
    std::printf("burst: %d presses handled in %.2f s (%.0f per second); %zu delivered by the MIDI system\n",
                presses, seconds, presses / seconds, delivered);
    RecordProperty("delivered", static_cast<int>(delivered));
    EXPECT_LE(delivered, static_cast<size_t>(presses));
    EXPECT_TRUE(host->ChildRunning());
}

TEST_F(ReliabilityTest, AnInputFloodStaysBoundedAndTheHostLinkResponsive) {
    StartWithPorts();
    for (int key = 0; key < 64; ++key) {
        host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "nt-" + std::to_string(key),
                                          {{"statusByte", 144}, {"dataByte1", 1 + key}}));
        host->Send(HostEvents::WillAppear(Actions::kCCToggle, "ct-" + std::to_string(key),
                                          {{"statusByte", 176}, {"dataByte1", 1 + key}, {"dataByte2Alt", 127}}));
    }
    std::vector<MidiBytes> flood;
    for (int i = 0; i < 64; ++i) {
        flood.push_back({144, static_cast<unsigned char>(1 + i), 100});
        flood.push_back({0xF8});
        flood.push_back({176, static_cast<unsigned char>(1 + i), static_cast<unsigned char>(i % 2 ? 127 : 0)});
        flood.push_back({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    }
    const json noteKey = {{"statusByte", 144}, {"dataByte1", 100}, {"dataByte2", 1}};
    host->Send(HostEvents::WillAppear(Actions::kNoteOn, "probe", noteKey));
    {
        InputFeeder feeder(*peer, flood, kSanitized ? 1000 : 3000);
        std::this_thread::sleep_for(3s);
        const long warm = ResidentKilobytes(host->childPid());
        for (int probe = 0; probe < 5; ++probe) {
            const size_t from = host->FrameCount();
            const auto sent = Clock::now();
            host->Send(HostEvents::KeyDown(Actions::kNoteOn, "probe", noteKey));
            ASSERT_TRUE(host->WaitForLog("void Tonekey::KeyDownForAction()", 5s, from)) << "probe " << probe;
            std::printf("keyDown answered after %lld ms during the flood\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
            std::this_thread::sleep_for(1s);
        }
        const long late = ResidentKilobytes(host->childPid());
        std::printf("resident memory during the flood: %ld kB after warm-up, %ld kB at the end\n", warm, late);
        if (kMemoryIsMeasurable) {
            EXPECT_LT(late, warm + 64 * 1024) << "resident memory grew from " << warm << " kB to " << late << " kB";
        }
    }
    EXPECT_TRUE(host->ChildRunning());
}

TEST_F(ReliabilityTest, OversizedAndMalformedFramesDisturbNothingElse) {
    StartPlugin();
    const size_t from = host->FrameCount();
    // Eight megabytes of settings: handled like any other.
    json big = {{"statusByte", 192}, {"dataByte1", 9}, {"notes", std::string(8 * 1024 * 1024, 'x')}};
    host->Send(HostEvents::WillAppear(Actions::kProgramChange, "big", big));
    // Nested far too deep, lone surrogates, not JSON, not text: ignored.
    host->SendText(R"({"event":"keyDown","context":"big","payload":)" + std::string(200000, '[') +
                   std::string(200000, ']') + "}");
    host->SendText(R"({"event":"keyDown","action":"org.tonekey.midi.programchange","context":"\udc00","payload":{}})");
    host->SendText(std::string(3 * 1024 * 1024, '{'));
    host->SendBinary(std::string("\xff\xfe\x00\x01", 4));
    host->Send({{"event", "deviceDidConnect"}, {"device", "after"}});
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DeviceDidConnect()", 30s, from));
    const std::vector<std::string> expected = {"void Tonekey::WillAppearForAction()",
                                               "void KeyloomTonekey::InitialSetup()",
                                               "void Tonekey::StoreButtonSettings()",
                                               "void Tonekey::DeviceDidConnect()"};
    EXPECT_EQ(QuietLogLines(from), expected);
    EXPECT_TRUE(host->ChildRunning());
}

// Minutes of everything at once; run by scripts/test in the AddressSanitizer
// build (TONEKEY_SOAK_SECONDS), skipped otherwise.
TEST_F(ReliabilityTest, SoakKeepsResidentMemoryFlat) {
    const char* configured = std::getenv("TONEKEY_SOAK_SECONDS");
    if (configured == nullptr) GTEST_SKIP() << "set TONEKEY_SOAK_SECONDS to soak";
    const auto duration = std::chrono::seconds(std::max(60, std::atoi(configured)));
    StartWithPorts();
    host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", {{"dataByte1", 60}}));
    host->Send(HostEvents::WillAppear(Actions::kCCToggle, "cctoggle",
                                      {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127},
                                       {"toggleFade", true}, {"fadeTime", 0.3}}));
    InputFeeder feeder(*peer, {{144, 60, 100}, {0xF8}, {176, 7, 127}, {176, 7, 0}}, 500);
    const auto start = Clock::now();
    long warm = -1;
    long peak = 0;
    for (int round = 0; Clock::now() - start < duration; ++round) {
        const json note = {{"dataByte1", 40 + round % 40}, {"dataByte2", 90}, {"noteOffMode", 2}};
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", note));
        host->Send(HostEvents::KeyUp(Actions::kNoteOn, "note", note));
        host->Send(HostEvents::KeyDown(Actions::kCCToggle, "cctoggle", json::object(), round % 2));
        host->Send(HostEvents::SendToPlugin(Actions::kMMC, "play", {{"event", "getMidiPorts"}}));
        host->Send(HostEvents::DidReceiveSettings(Actions::kCC, "fade", FadeKey(9, 0.2)));
        host->Send(HostEvents::KeyDown(Actions::kCC, "fade", FadeKey(9, 0.2)));
        std::this_thread::sleep_for(100ms);
        host->Send(HostEvents::KeyUp(Actions::kCC, "fade", FadeKey(9, 0.2)));
        if (round % 50 == 0) {
            host->WaitQuiet(50ms, 2s);
            peer->ClearReceived();
            const long now = ResidentKilobytes(host->childPid());
            if (Clock::now() - start > duration / 3 && warm < 0) warm = now;
            peak = std::max(peak, now);
        }
        ASSERT_TRUE(host->ChildRunning());
    }
    const long end = ResidentKilobytes(host->childPid());
    std::printf("soak: resident memory %ld kB after warm-up, %ld kB at the end, %ld kB peak\n", warm, end, peak);
    ASSERT_GT(warm, 0);
    EXPECT_LT(end, warm + warm / 10 + 16 * 1024);
    host->Close("soak over");
    EXPECT_EQ(host->WaitExit(30s), 0);
}

}  // namespace
