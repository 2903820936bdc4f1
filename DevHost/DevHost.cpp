// A development host: starts tonekey from an installed plug-in folder the way
// the Keyloom host would, shows keys of every action, presses them, feeds a
// few MIDI messages into the plug-in's input, and prints a timeline of what
// the host sent, what the plug-in answered and the MIDI that arrived.
//
//   devhost [--own-jack-server] PLUGIN_FOLDER
// With --own-jack-server it runs a JACK server of its own (dummy driver) for
// the time of the run, as the test suite does.
#include "HostEvents.h"
#include "JackServer.h"
#include "MidiMonitor.h"
#include "PluginLink.h"
#include "PluginModel.h"
#include "PrivateShm.h"

#include <algorithm>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One line of the timeline: a note from the host itself, a MIDI message received, or a frame from
// the plug-in. PrintTimeline merges all of them by `at`.
struct TimelineEntry {
    Clock::time_point at;
    std::string text;
    // Entries with this flag set are counted rather than printed.
    bool midiSent = false;  // the plug-in's line for one MIDI message it sent
};

// The text of a plug-in's log line; empty for any other frame.
std::string LogText(const json& inFrame) {
    // Any frame other than an object with a logMessage event and an object payload gives an empty
    // text, and PluginModel::ReadLine then sees an empty line.
    if (!inFrame.is_object() || inFrame.value("event", "") != "logMessage" || !inFrame.contains("payload") ||
        !inFrame["payload"].is_object())
        return "";
    return inFrame["payload"].value("message", "");
}

// For example, 200 characters with the limit of 110 become 110 characters plus "...".
std::string Shorten(const std::string& inText, size_t inLimit = 110) {
    return inText.size() <= inLimit ? inText : inText.substr(0, inLimit) + "...";
}

class DevHost {
public:
    // Frames are recorded so that PrintTimeline can replay them. The process id in the port name
    // keeps two demos running at once from sharing ports.
    explicit DevHost(const std::string& inPluginFolder)
        : mHost(inPluginFolder, StderrPath(), /*inRecordFrames=*/true),
          mPortName("Tonekey demo " + std::to_string(getpid())), mMonitor("Tonekey devhost"), mStart(Clock::now()) {}
    // The host object is also destroyed while an exception unwinds out of main, so the stderr file
    // goes in that case too.
    ~DevHost() { std::remove(StderrPath().c_str()); }

    // In TMPDIR, which the demo script removes however the run ends.
    static std::string StderrPath() {
        return (std::filesystem::temp_directory_path() / ("tonekey-devhost-stderr-" + std::to_string(getpid()) + ".txt"))
            .string();
    }

    int Run();

private:
    // The note is taken before sending, so on the shared clock the host's line sorts ahead of the
    // plug-in's answer.
    void Send(const json& inEvent, const std::string& inWhat) {
        Note("host -> " + inWhat);
        mHost.Send(inEvent);
    }
    void Note(const std::string& inText) {
        // The timeline is guarded by mMutex, which the MIDI handler set in OpenMidi also takes.
        std::lock_guard<std::mutex> lock(mMutex);
        mTimeline.push_back({Clock::now(), inText});
    }
    bool WaitForCommand(const std::string& inEvent, const std::string& inContext, size_t inFrom,
                        std::chrono::milliseconds inTimeout = 10s) {
        // Only frames from index inFrom onwards count, so an answer that arrived earlier cannot
        // satisfy the wait. An empty inContext matches any context.
        return mHost
            .WaitFor(
                [&](const json& m) {
                    return m.is_object() && m.value("event", "") == inEvent &&
                           (inContext.empty() || m.value("context", "") == inContext);
                },
                inTimeout, inFrom)
            .has_value();
    }
    void Check(bool inOk, const std::string& inWhat) {
        // Checks are collected rather than thrown, so a missing event is reported at the end while
        // the run goes on.
        mChecks.push_back({inOk, inWhat});
    }
    void OpenMidi();
    void PlayKeys();
    void FeedInput();
    void PrintTimeline();

    PluginLink mHost;
    // The demo's plug-in gets a port name of its own: the demo connects to
    // that port of its own child and to nothing else, so a Tonekey that the
    // user's host runs on the same MIDI system never hears the demo.
    const std::string mPortName;
    MidiMonitor mMonitor;
    Clock::time_point mStart;
    std::mutex mMutex;
    std::vector<TimelineEntry> mTimeline;
    std::vector<std::vector<unsigned char>> mReceived;
    std::vector<std::pair<bool, std::string>> mChecks;
};

// Each key's settings are stored as a page would store them. The status bytes are MIDI note on
// (144), control change (176) and program change (192), on channel 1.
const json kNoteKey = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}};
const json kToggleKey = {{"statusByte", 144}, {"dataByte1", 62}, {"dataByte2", 90}};
const json kFaderKey = {{"statusByte", 176}, {"dataByte1", 7},    {"dataByte2", 0},
                        {"dataByte2Alt", 127}, {"ccMode", 2}, {"fadeTime", 0.4}};
const json kSweepKey = {{"statusByte", 176}, {"dataByte1", 11},     {"dataByte2", 0}, {"dataByte2Alt", 100},
                        {"toggleFade", true}, {"fadeTime", 0.25}, {"fadeCurve", 2}};
const json kProgramKey = {{"statusByte", 192}, {"dataByte1", 5}};
const json kPlayKey = {{"dataByte5", 2}};
// The per-key extras: a CC key that shows its value, a note held at least
// 120 ms however short the press, and a key that plays a C major chord.
const json kValueKey = {{"statusByte", 176}, {"dataByte1", 1}, {"dataByte2", 64}, {"ccMode", 0}, {"showValue", true}};
const json kHoldKey = {{"statusByte", 144}, {"dataByte1", 64}, {"dataByte2", 80}, {"noteOffMode", 1}, {"minHoldMs", 120}};
const json kChordKey = {{"statusByte", 144}, {"dataByte1", 48}, {"dataByte2", 70}, {"noteOffMode", 2}, {"chord", {52, 55}}};

// The exact order expected from the chord key: three note ons at velocity 70, then the same notes
// with velocity 0. PlayKeys looks for them as one unbroken run in mReceived.
const std::vector<unsigned char> kChordOrder[] = {{144, 48, 70}, {144, 52, 70}, {144, 55, 70},
                                                 {144, 48, 0},  {144, 52, 0},  {144, 55, 0}};

int DevHost::Run() {
    // The order matters here. Registration comes first, then the keys appear, then the global
    // settings open the virtual ports that OpenMidi connects to by name. Only after that are the
    // port lists requested and the keys played.
    Note("starting tonekey in " + mHost.pluginFolder());
    mHost.Launch(PluginLink::HostArguments(mHost.port(), "devhost-uuid", "registerPlugin",
                                           R"({"application":{"language":"en"}})"));
    // Registration is the first frame that carries a uuid. Without it nothing else can run, so the
    // run throws with the plug-in's stderr attached.
    if (!mHost.WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s))
        throw std::runtime_error("no registration from tonekey; stderr: " + mHost.Stderr());
    Note("tonekey registered");

    // The frame count is taken before the sends, so the waits below see only answers to them.
    size_t from = mHost.FrameCount();
    Send(HostEvents::WillAppear(Actions::kNoteOn, "key-note", kNoteKey), "willAppear note key (C4, vel 100, off on release)");
    Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "key-toggle", kToggleKey), "willAppear note toggle key (D4)");
    Send(HostEvents::WillAppear(Actions::kCC, "key-fader", kFaderKey), "willAppear CC fade key (#7, 0->127 in 0.4 s)");
    Send(HostEvents::WillAppear(Actions::kCCToggle, "key-sweep", kSweepKey), "willAppear CC toggle fade key (#11, curve 2)");
    Send(HostEvents::WillAppear(Actions::kProgramChange, "key-program", kProgramKey), "willAppear program change key (5)");
    Send(HostEvents::WillAppear(Actions::kMMC, "key-play", kPlayKey), "willAppear transport key (play)");
    Send(HostEvents::WillAppear(Actions::kCC, "key-value", kValueKey), "willAppear CC key showing its value (#1 = 64)");
    Send(HostEvents::WillAppear(Actions::kNoteOn, "key-hold", kHoldKey), "willAppear note key held at least 120 ms (E4)");
    Send(HostEvents::WillAppear(Actions::kNoteOn, "key-chord", kChordKey), "willAppear chord key (C3 with E3 G3)");
    Check(WaitForCommand("getGlobalSettings", "", from), "the plug-in asked for its global settings once");
    Check(WaitForCommand("setImage", "key-play", from), "the transport key got its icon");

    from = mHost.FrameCount();
    Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"portName", mPortName}, {"printDebug", false}}),
         "didReceiveGlobalSettings (virtual ports \"" + mPortName + "\")");
    // The ports count as open once a log line reads as outputReady to PluginModel::ReadLine.
    Check(mHost.WaitFor([](const json& m) { return PluginModel::ReadLine(LogText(m)).outputReady; }, 20s, from)
              .has_value(),
          "virtual ports opened");
    // This must follow the ports opening; if it fails, later MIDI checks fail, but the run does
    // not stop.
    OpenMidi();

    from = mHost.FrameCount();
    Send(HostEvents::SendToPlugin(Actions::kNoteOn, "key-note", {{"event", "getMidiPorts"}}),
         "sendToPlugin getMidiPorts");
    // A payload event of midiInPortSelected is taken as the sign that the configuration page got
    // its port lists.
    Check(mHost.WaitFor([](const json& m) { return m.is_object() && m.contains("payload") && m["payload"].is_object() &&
                                                   m["payload"].value("event", "") == "midiInPortSelected"; },
                        10s, from)
              .has_value(),
          "the configuration page got the port lists");

    PlayKeys();
    FeedInput();

    mHost.WaitQuiet(400ms);
    Note("host -> close the connection (\"demo finished\")");
    mHost.Close("demo finished");
    // An exit status that did not arrive in time is shown as "?" and fails the check.
    const auto status = mHost.WaitExit(20s);
    Note("tonekey exited with status " + (status ? std::to_string(*status) : std::string("?")));
    Check(status && *status == 0, "tonekey exited with status 0");

    PrintTimeline();
    const size_t failed = std::count_if(mChecks.begin(), mChecks.end(), [](const auto& c) { return !c.first; });
    for (const auto& check : mChecks)
        if (!check.first) std::cout << "MISSING: " << check.second << "\n";
    std::cout << "summary: " << (mChecks.size() - failed) << " of " << mChecks.size()
              << " expected events arrived; " << mReceived.size() << " MIDI messages received"
              << (failed == 0 ? " - everything arrived" : " - something is missing") << "\n";
    // The exit code is 0 only when every collected check passed.
    return failed == 0 ? 0 : 1;
}

void DevHost::OpenMidi() {
    // Note takes and releases mMutex before this handler takes it again, so the lock is never held
    // twice.
    mMonitor.SetHandler([this](const MidiBytes& inMessage) {
        Note("midi <- " + DescribeMidi(inMessage));
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived.push_back(inMessage);
    });
    std::string why;
    const bool open = mMonitor.Open(mPortName, 10s, why);
    if (!open) Note("MIDI not connected: " + why);
    Check(open, "connected to the plug-in's own virtual ports \"" + mPortName + "\"");
}

void DevHost::PlayKeys() {
    size_t from = mHost.FrameCount();
    Send(HostEvents::KeyDown(Actions::kNoteOn, "key-note", kNoteKey), "keyDown note key");
    // The note key is held for 150 ms before release.
    std::this_thread::sleep_for(150ms);
    Send(HostEvents::KeyUp(Actions::kNoteOn, "key-note", kNoteKey), "keyUp note key");
    std::this_thread::sleep_for(100ms);

    Send(HostEvents::KeyDown(Actions::kNoteOnToggle, "key-toggle", kToggleKey, 0), "keyDown note toggle key (state 0)");
    std::this_thread::sleep_for(100ms);

    from = mHost.FrameCount();
    Send(HostEvents::KeyDown(Actions::kCC, "key-fader", kFaderKey), "keyDown CC fade key (hold)");
    std::this_thread::sleep_for(250ms);
    // The fade is set to 0.4 s and released after 250 ms, in the middle of the fade.
    Send(HostEvents::KeyUp(Actions::kCC, "key-fader", kFaderKey), "keyUp CC fade key (turns the fade round)");
    Check(WaitForCommand("showOk", "key-fader", from), "the CC fade key ended with an OK mark");

    from = mHost.FrameCount();
    Send(HostEvents::KeyDown(Actions::kCCToggle, "key-sweep", kSweepKey, 0), "keyDown CC toggle fade key (state 0)");
    Check(WaitForCommand("showOk", "key-sweep", from), "the CC toggle fade ended with an OK mark");

    Send(HostEvents::KeyDown(Actions::kProgramChange, "key-program", kProgramKey), "keyDown program change key");
    Send(HostEvents::KeyDown(Actions::kMMC, "key-play", kPlayKey), "keyDown transport key (play)");

    from = mHost.FrameCount();
    Send(HostEvents::KeyDown(Actions::kCC, "key-value", kValueKey), "keyDown CC key showing its value");
    Check(mHost.WaitFor([](const json& m) {
        return m.is_object() && m.value("event", "") == "setTitle" && m.value("context", "") == "key-value" &&
               m["payload"].value("title", "") == "64";
    }, 5s, from).has_value(), "the value key's title shows 64");
    Send(HostEvents::KeyUp(Actions::kCC, "key-value", kValueKey), "keyUp CC key showing its value");
    Send(HostEvents::KeyDown(Actions::kNoteOn, "key-hold", kHoldKey), "keyDown held note key (its note off waits)");
    // Key up follows key down at once. minHoldMs keeps the note sounding for 120 ms, and the 200
    // ms sleep gives the late note off time to arrive.
    Send(HostEvents::KeyUp(Actions::kNoteOn, "key-hold", kHoldKey), "keyUp held note key");
    std::this_thread::sleep_for(200ms);
    Send(HostEvents::KeyDown(Actions::kNoteOn, "key-chord", kChordKey), "keyDown chord key");
    std::this_thread::sleep_for(100ms);
    Send(HostEvents::KeyUp(Actions::kNoteOn, "key-chord", kChordKey), "keyUp chord key");
    std::this_thread::sleep_for(250ms);

    // mReceived is locked while it is searched, so the handler cannot append to it in the
    // meantime.
    std::lock_guard<std::mutex> lock(mMutex);
    const auto received = [this](const std::vector<unsigned char>& bytes) {
        return std::find(mReceived.begin(), mReceived.end(), bytes) != mReceived.end();
    };
    Check(received({144, 60, 100}), "note on ch1 60 vel 100");
    Check(received({144, 60, 0}), "note off ch1 60 on release");
    Check(received({144, 62, 90}), "toggle note on ch1 62");
    Check(received({176, 7, 0}), "CC #7 fade started at 0");
    Check(received({176, 11, 100}), "CC #11 toggle fade reached 100");
    Check(received({192, 5}), "program change 5");
    Check(received({0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}), "MMC play");
    Check(received({176, 1, 64}), "CC #1 = 64 from the value key");
    Check(received({144, 64, 80}) && received({144, 64, 0}), "the held note key's note on and its late note off");
    // std::search requires the six chord messages to be adjacent and in order.
    const auto chordAt = std::search(mReceived.begin(), mReceived.end(), std::begin(kChordOrder), std::end(kChordOrder));
    Check(chordAt != mReceived.end(), "the chord key's notes C3 E3 G3 and their note offs, in order");
}

void DevHost::FeedInput() {
    const size_t from = mHost.FrameCount();
    // The note on 62 and the CC 11 at 0 match the toggle key and the sweep key. The single-byte
    // message is sent as well.
    const std::vector<std::vector<unsigned char>> messages = {{144, 62, 127}, {176, 11, 0}, {0xF8}};
    for (const auto& message : messages) {
        Note("midi -> plug-in input: " + DescribeMidi(message));
        mMonitor.Send(message);
        std::this_thread::sleep_for(50ms);
    }
    // Incoming MIDI is expected to switch both toggle keys, which shows up as setState commands
    // for their contexts.
    Check(WaitForCommand("setState", "key-toggle", from), "incoming note switched the toggle key");
    Check(WaitForCommand("setState", "key-sweep", from), "incoming CC switched the CC toggle key");
}

void DevHost::PrintTimeline() {
    std::vector<TimelineEntry> entries;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The notes are copied under the lock, so sorting and printing happen without holding it.
        entries = mTimeline;
    }
    for (const HostFrame& frame : mHost.Frames()) {
        const json& m = frame.message;
        std::string text;
        bool midiSent = false;
        if (m.is_object() && m.value("event", "") == "logMessage") {
            text = "plug-in log: " + Shorten(LogText(m));
            // The log line's midiSent flag marks one sent MIDI message; such lines are only
            // counted.
            midiSent = PluginModel::ReadLine(LogText(m)).midiSent;
        }
        else if (m.is_object() && m.value("event", "") == "setImage")
            text = "plug-in -> setImage " + m.value("context", "") + " (" +
                   std::to_string(m["payload"].value("image", "").size()) + " characters of PNG data URL)";
        else
            text = "plug-in -> " + Shorten(frame.text, 160);
        entries.push_back({frame.arrival, text, midiSent});
    }
    // The sort is stable, so entries with equal timestamps keep their insertion order: host notes
    // first, then frames.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.at < b.at; });
    // Every MIDI message has its log line: they are counted instead of
    // printed. A fade's run of CC messages on one controller is folded into
    // one line with its values.
    size_t sendLines = 0;
    std::vector<std::string> lines;
    std::string runKey;
    int runCount = 0;
    for (const TimelineEntry& entry : entries) {
        if (entry.midiSent) {
            ++sendLines;
            continue;
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.at - mStart).count();
        // A run of received CC lines that share the text before the last " = " is folded into one.
        // For example, values 0, 42 and 127 print as "... = 0, 42, 127  (3 messages)", with the
        // first entry's timestamp.
        const size_t equals = entry.text.rfind(" = ");
        const bool cc = entry.text.rfind("midi <- cc ", 0) == 0 && equals != std::string::npos;
        if (cc && entry.text.substr(0, equals) == runKey) {
            lines.back() += ", " + entry.text.substr(equals + 3);
            ++runCount;
            continue;
        }
        // The run that just ended is labelled with its count only when it had more than one
        // message.
        if (runCount > 1) lines.back() += "  (" + std::to_string(runCount) + " messages)";
        runKey = cc ? entry.text.substr(0, equals) : "";
        runCount = cc ? 1 : 0;
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "%7lld ms  ", ms);
        lines.push_back(stamp + entry.text);
    }
    // The last run is closed here, since the loop ended without a later line to close it.
    if (runCount > 1) lines.back() += "  (" + std::to_string(runCount) + " messages)";
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::printf("(the plug-in also logged one line per MIDI message: %zu)\n", sendLines);
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is accepted only as the first of exactly two arguments; in every valid form the
    // plug-in folder is the last argument.
    const bool ownServer = argc == 3 && std::string(argv[1]) == "--own-jack-server";
    if (argc != 2 && !ownServer) {
        std::cerr << "usage: devhost [--own-jack-server] PLUGIN_FOLDER\n";
        return 2;
    }
    try {
        // The server is declared before the host, so it is destroyed after the host and outlives
        // the plug-in's connection.
        std::unique_ptr<JackServer> server;
        if (ownServer) {
            // Its clients must not meet those of tests running beside it.
            UsePrivateShm();
            server = std::make_unique<JackServer>();
        }
        DevHost host(argv[argc - 1]);
        return host.Run();
    } catch (const std::exception& error) {
        std::cerr << "devhost: " << error.what() << "\n";
        return 1;
    }
}
