// The plug-in on the ALSA sequencer: the test host with the real tonekey
// binary, an ALSA peer made of RtMidi objects, and the sequencer's own
// equipment as physical ports: the "Midi Through" client (what arrives on its
// port leaves it again) and four virtual raw MIDI devices, each a sequencer
// port with a raw device (/dev/snd/midiC0D0..3) on its other side.
//
// The sequencer runs in a small guest kernel with one CPU in which system
// calls are slow: timeouts are generous, and nothing is asserted about speed.
#pragma once

#include "AlsaPeer.h"
#include "PluginFixture.h"
#include "RawMidi.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace alsa {

// The system's ports as RtMidi names them in the guest, in its order: the
// same list for both directions, before any program opens a port.
const std::string kThrough = "Midi Through:Midi Through Port-0 14:0";
inline std::string VirMidi(int inDevice) {
    const std::string device = "0-" + std::to_string(inDevice);
    return "Virtual Raw MIDI " + device + ":VirMIDI " + device + " " + std::to_string(16 + inDevice) + ":0";
}
constexpr int kThroughIndex = 0;
inline int VirMidiIndex(int inDevice) { return 1 + inDevice; }

// The plug-in's virtual ports under the default port name, without numbers.
const std::string kPluginSource = "RtMidi client:Keyloom MIDI";
const std::string kPluginDestination = "RtMidi Input Client:Keyloom MIDI";

const std::string kOutputOk = "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully";
const std::string kInputLine = "void KeyloomTonekey::GetMidiInput()";
const std::string kMarker = "void Tonekey::DeviceDidDisconnect()";

constexpr auto kSlow = std::chrono::seconds(60);

inline json PhysicalSettings(int inOutIndex, const std::string& inOutName, int inInIndex,
                             const std::string& inInName) {
    return {{"useVirtualPort", false},
            {"selectedOutPortIndex", inOutIndex},
            {"selectedOutPortName", inOutName},
            {"selectedInPortIndex", inInIndex},
            {"selectedInPortName", inInName}};
}

inline std::string Joined(const std::vector<std::string>& inLines) {
    std::string text;
    for (const std::string& line : inLines) text += "  " + line + "\n";
    return text;
}

inline bool IsLogStartingWith(const json& inFrame, const std::string& inPrefix) {
    return inFrame.is_object() && inFrame.value("event", "") == "logMessage" &&
           inFrame["payload"].value("message", "").rfind(inPrefix, 0) == 0;
}

struct PortLists {
    json out;
    json in;
};

class AlsaTest : public HostTest {
protected:
    void SetUp() override {
        if (!AlsaSequencerOpens())
            GTEST_SKIP() << "needs the ALSA sequencer: scripts/test runs this set inside "
                            "scripts/alsa-uml/run-with-alsa.sh";
        HostTest::SetUp();
        peer = std::make_unique<AlsaPeer>("peer");
    }

    void TearDown() override {
        host.reset();
        raw.clear();
        peer.reset();
    }

    void Start() { StartPlugin(kSlow); }

    // Sends the event, then a marker event, and returns the log lines the
    // event caused: handlers run one after the other, so every line before
    // the marker's belongs to the event.
    std::vector<std::string> Exchange(const json& inEvent) {
        const size_t from = host->FrameCount();
        host->Send(inEvent);
        host->Send({{"event", "deviceDidDisconnect"}, {"device", "marker"}});
        if (!host->WaitForLog(kMarker, kSlow, from)) {
            ADD_FAILURE() << "no answer to the marker; child running: " << host->ChildRunning() << "; lines:\n"
                          << Joined(host->LogLines(from)) << "stderr:\n"
                          << host->Stderr();
            return host->LogLines(from);
        }
        std::vector<std::string> lines = host->LogLines(from);
        lines.erase(std::find(lines.begin(), lines.end(), kMarker), lines.end());
        return lines;
    }

    // Applies the settings and checks that both ports were set up. (Lines of
    // the input thread may come between the set-up's lines.)
    void Apply(const json& inSettings) {
        const std::vector<std::string> lines = Exchange(HostEvents::GlobalSettings(inSettings));
        ASSERT_NE(std::find(lines.begin(), lines.end(), kOutputOk), lines.end()) << Joined(lines);
    }

    // Virtual ports under the default name, with the peer subscribed to both.
    void OpenVirtualPorts() {
        Apply({{"useVirtualPort", true}});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(peer->ListenTo(kPluginSource)) << json(peer->Sources()).dump();
        ASSERT_TRUE(peer->SendTo(kPluginDestination)) << json(peer->Destinations()).dump();
    }

    // Opens a virtual raw MIDI device's raw side (before the plug-in sends to it).
    RawMidiDevice& Raw(int inDevice) {
        raw.push_back(std::make_unique<RawMidiDevice>(VirMidiPath(inDevice)));
        return *raw.back();
    }

    void ShowKey(const std::string& inAction, const std::string& inContext, const json& inSettings) {
        Exchange(HostEvents::WillAppear(inAction, inContext, inSettings));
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
            kSlow, from);
        if (!last) {
            ADD_FAILURE() << "no port lists; stderr:\n" << host->Stderr();
            return lists;
        }
        for (const json& m : host->Commands(from)) {
            if (m.value("event", "") != "sendToPropertyInspector") continue;
            const json& payload = m["payload"];
            if (payload.value("event", "") == "midiOutPorts") lists.out = payload["midiOutPortList"];
            if (payload.value("event", "") == "midiInPorts") lists.in = payload["midiInPortList"];
        }
        return lists;
    }

    // Waits for the host to be told that the key shows `inState`.
    bool WaitForState(const std::string& inContext, int inState, size_t inFrom) {
        return host
            ->WaitFor(
                [&](const json& m) {
                    return m.is_object() && m.value("event", "") == "setState" &&
                           m.value("context", "") == inContext && m["payload"].value("state", -1) == inState;
                },
                kSlow, inFrom)
            .has_value();
    }

    std::unique_ptr<AlsaPeer> peer;
    std::vector<std::unique_ptr<RawMidiDevice>> raw;
};

// Feeds messages into a sender from a thread of its own until stopped.
template <class Sender>
class Feeder {
public:
    Feeder(Sender& inSender, std::vector<MidiBytes> inMessages, int inPerSecond)
        : mThread([this, &inSender, inMessages, inPerSecond] {
              const auto period = std::chrono::microseconds(1000000 / inPerSecond);
              auto next = std::chrono::steady_clock::now();
              for (size_t i = 0; !mStop; ++i) {
                  inSender.Send(inMessages[i % inMessages.size()]);
                  // Behind (a slow machine): go on at the pace, without a burst.
                  next = std::max(next + period, std::chrono::steady_clock::now());
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Feeder() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace alsa
