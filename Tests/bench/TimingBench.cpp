// How fast Tonekey is, against the floor its libraries allow: key-to-MIDI
// latency (at a playing rate and in a burst) beside the bare path, the timing
// of fade steps against the 5 ms tick, idle cost, and start-up time. Plays the
// host with the test host and listens with a JACK client of its own on the
// JACK server named by JACK_DEFAULT_SERVER (scripts/bench starts one).
//
//   timing_bench --plugin FOLDER --bare BARE_PATH [--quick] [--burst PRESSES] [--json FILE]
//
// A measurement, not a test: it prints figures and asserts nothing.
#include "KeyloomTonekey.h"
#include "TestHost.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <sched.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The defaults are the full run's sizes; --quick shrinks every one of them.
struct Options {
    std::string pluginFolder;
    std::string barePath;
    std::string jsonPath;
    int playingPresses = 2000;
    int burstPresses = 500;
    int burstRounds = 6;  // bursts of each subject, in turns
    int fadeRounds = 10;  // four fades each
    double idleSeconds = 10.0;
    int startups = 20;
};

// Two passes over the arguments: the first applies --quick wherever it stands, the second reads
// everything else. So "--burst 100 --quick" still plays bursts of 100. An unknown argument, or a
// value option given last without its value, throws the usage text.
Options ReadOptions(int argc, char** argv) {
    Options options;
    // --quick first, so that a size given beside it wins wherever it stands.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--quick") {
            // Enough to exercise every path, so that the tool cannot rot.
            options.playingPresses = 60;
            options.burstPresses = 60;
            options.burstRounds = 2;
            options.fadeRounds = 1;
            options.idleSeconds = 1.0;
            options.startups = 3;
        }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--plugin" && hasValue) {
            options.pluginFolder = argv[++i];
        } else if (argument == "--bare" && hasValue) {
            options.barePath = argv[++i];
        } else if (argument == "--json" && hasValue) {
            options.jsonPath = argv[++i];
        } else if (argument == "--burst" && hasValue) {
            // A --burst of 0, below 0, or not a number becomes 1.
            options.burstPresses = std::max(1, std::atoi(argv[++i]));
        } else if (argument != "--quick") {
            throw std::invalid_argument("usage: timing_bench --plugin FOLDER --bare BARE_PATH [--quick] [--burst PRESSES] [--json FILE]");
        }
    }
    // Both paths are required; without either one no subject can be started.
    if (options.pluginFolder.empty() || options.barePath.empty())
        throw std::invalid_argument("--plugin and --bare are required");
    return options;
}

// ---------------------------------------------------------------- statistics

struct Summary {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentile on already sorted values, with the rank kept within 1..size. With 60
// values, p50 is rank 30 and p99 is ceil(59.4) = 60, the largest. An empty set gives 0.
double Percentile(const std::vector<double>& inSorted, double inShare) {
    if (inSorted.empty()) return 0;
    const size_t rank = static_cast<size_t>(std::ceil(inShare * static_cast<double>(inSorted.size())));
    return inSorted[std::min(inSorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// Takes the values by copy because it sorts them before taking percentiles.
Summary Summarise(std::vector<double> inValues) {
    std::sort(inValues.begin(), inValues.end());
    Summary summary;
    summary.count = inValues.size();
    summary.p50 = Percentile(inValues, 0.50);
    summary.p99 = Percentile(inValues, 0.99);
    summary.max = inValues.empty() ? 0 : inValues.back();
    return summary;
}

json ToJson(const Summary& inSummary) {
    return {{"count", inSummary.count}, {"p50_ms", inSummary.p50}, {"p99_ms", inSummary.p99}, {"max_ms", inSummary.max}};
}

// A floor of 0, as from an empty summary, gives a ratio of 0 instead of a division by zero.
double Ratio(double inValue, double inFloor) { return inFloor > 0 ? inValue / inFloor : 0; }

// ---------------------------------------------------------------- receiver

struct Arrival {
    // The receiver port's index, as AddPort returned it.
    int port;
    std::array<unsigned char, 3> bytes;
    Clock::time_point at;  // the process cycle that saw it: quantised by the period
};

// A JACK client with one MIDI input per subject; every event is stamped with
// the time of the process cycle that delivered it. The process callback takes
// no lock: with JACK running real-time, a lock held by this program's
// ordinary threads would stall the whole JACK graph and show as latency.
class Receiver {
public:
    // The arrival store is allocated in full here, so the process callback never allocates.
    // JackNoStartServer makes the constructor throw when no server is running instead of starting
    // one.
    Receiver() : mArrivals(kCapacity) {
        mClient = jack_client_open("bench receiver", JackNoStartServer, nullptr);
        if (mClient == nullptr) throw std::runtime_error("no JACK server (JACK_DEFAULT_SERVER)");
        jack_set_process_callback(mClient, &Receiver::Process, this);
    }
    // Deactivates first, so the process callback has stopped before the client and its ports are
    // closed.
    ~Receiver() {
        jack_deactivate(mClient);
        jack_client_close(mClient);
    }

    // All ports come before Activate: the process callback reads the list unlocked.
    int AddPort(const std::string& inName) {
        // Refused once active, since the process callback walks mPorts without a lock. The
        // returned index is what Connect and Arrival::port use.
        if (mActive) throw std::logic_error("ports are added before activation");
        jack_port_t* port = jack_port_register(mClient, inName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (port == nullptr) throw std::runtime_error("cannot register port " + inName);
        mPorts.push_back(port);
        return static_cast<int>(mPorts.size()) - 1;
    }
    // The flag is set before activating, so after a failed activation AddPort is refused too.
    void Activate() {
        mActive = true;
        if (jack_activate(mClient) != 0) throw std::runtime_error("cannot activate the receiver");
    }
    // Connects a source port, waiting for it to appear.
    void Connect(const std::string& inSource, int inPort) {
        // Polls every 20 ms for up to 20 s for the source port to appear. The port index must be
        // one that AddPort returned; it is not checked.
        const auto deadline = Clock::now() + 20s;
        while (jack_port_by_name(mClient, inSource.c_str()) == nullptr) {
            if (Clock::now() > deadline) throw std::runtime_error("no port " + inSource);
            std::this_thread::sleep_for(20ms);
        }
        if (jack_connect(mClient, inSource.c_str(), jack_port_name(mPorts[inPort])) != 0)
            throw std::runtime_error("cannot connect " + inSource);
    }

    // Arrivals not taken yet.
    size_t Count() const { return mWritten.load(std::memory_order_acquire) - mTaken; }
    // The acquire load pairs with the callback's release store, so every slot below `written` is
    // fully written when it is copied. Marks them taken.
    std::vector<Arrival> Take() {
        const size_t written = mWritten.load(std::memory_order_acquire);
        std::vector<Arrival> taken(mArrivals.begin() + static_cast<std::ptrdiff_t>(mTaken),
                                   mArrivals.begin() + static_cast<std::ptrdiff_t>(written));
        mTaken = written;
        return taken;
    }
    // Until nothing has arrived for the quiet period.
    void WaitQuiet(std::chrono::milliseconds inQuiet = 300ms) const {
        size_t before = Count();
        for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            std::this_thread::sleep_for(inQuiet);
            const size_t now = Count();
            if (now == before) return;
            before = now;
        }
    }
    // Events the process callback saw after the store was full.
    size_t Dropped() const { return mDropped.load(); }

    // How far the gaps between JACK's process cycles in the time span stray
    // from one period: what JACK itself adds to every arrival time.
    Summary CycleJitter(Clock::time_point inFrom, Clock::time_point inTo) const {
        // For each pair of consecutive recorded cycles with both inside the span, the absolute
        // difference between their gap and one period. At 48000 Hz with 64 frames the period is
        // 1.333 ms, so a 1.5 ms gap counts 0.167 ms. Cycles past kCycleCapacity are not recorded
        // and not counted.
        const size_t cycles = std::min(mCycleCount.load(std::memory_order_acquire), kCycleCapacity);
        const double periodMs = 1000.0 * Period() / Rate();
        std::vector<double> deviations;
        for (size_t i = 1; i < cycles; ++i)
            if (mCycles[i - 1] >= inFrom && mCycles[i] <= inTo)
                deviations.push_back(std::fabs(Millis(mCycles[i] - mCycles[i - 1]).count() - periodMs));
        return Summarise(std::move(deviations));
    }

    // Whether every process cycle from inFrom to inTo came within
    // inToleranceMs of one period after the cycle before it.
    bool CyclesKeptTime(Clock::time_point inFrom, Clock::time_point inTo, double inToleranceMs) const {
        // The cycle times are in steady-clock order, so lower_bound finds the first cycle at or
        // after inFrom. The gap leading into that cycle is checked too, which needs a cycle before
        // it; with none before it, or none at or after inFrom, the answer is false.
        const size_t cycles = std::min(mCycleCount.load(std::memory_order_acquire), kCycleCapacity);
        const double periodMs = 1000.0 * Period() / Rate();
        const auto begin = mCycles.begin(), end = mCycles.begin() + static_cast<std::ptrdiff_t>(cycles);
        const auto first = std::lower_bound(begin, end, inFrom);
        if (first == begin || first == end) return false;
        for (auto cycle = first; cycle != end && *cycle <= inTo; ++cycle)
            if (std::fabs(Millis(*cycle - *(cycle - 1)).count() - periodMs) > inToleranceMs) return false;
        return true;
    }

    // The server's current period and rate, read on each call.
    jack_nframes_t Period() const { return jack_get_buffer_size(mClient); }
    jack_nframes_t Rate() const { return jack_get_sample_rate(mClient); }
    bool RealTime() const { return jack_is_realtime(mClient) != 0; }

private:
    static constexpr size_t kCapacity = 1 << 18;        // far more than a full run receives
    static constexpr size_t kCycleCapacity = 1 << 20;   // over 10 minutes of 64-frame cycles

    // All events of a cycle share the time taken at its start. The cycle slot is published with
    // release, and the local write index is stored once at the end, so a reader never sees a
    // half-written Arrival. Each event is cut to 3 bytes; a shorter one is padded with zeros.
    static int Process(jack_nframes_t inFrames, void* inSelf) {
        auto* self = static_cast<Receiver*>(inSelf);
        const Clock::time_point now = Clock::now();
        const size_t cycle = self->mCycleCount.load(std::memory_order_relaxed);
        if (cycle < kCycleCapacity) {
            self->mCycles[cycle] = now;
            self->mCycleCount.store(cycle + 1, std::memory_order_release);
        }
        size_t written = self->mWritten.load(std::memory_order_relaxed);
        for (size_t p = 0; p < self->mPorts.size(); ++p) {
            void* buffer = jack_port_get_buffer(self->mPorts[p], inFrames);
            const jack_nframes_t events = jack_midi_get_event_count(buffer);
            for (jack_nframes_t e = 0; e < events; ++e) {
                jack_midi_event_t event;
                // An event JACK will not hand out is skipped, not counted.
                if (jack_midi_event_get(&event, buffer, e) != 0) continue;
                // Once full, the store stays full: there is no wrap-around, so later events are
                // only counted as dropped.
                if (written == kCapacity) {
                    ++self->mDropped;
                    continue;
                }
                Arrival& arrival = self->mArrivals[written++];
                arrival = Arrival{static_cast<int>(p), {0, 0, 0}, now};
                std::copy_n(event.buffer, std::min<size_t>(event.size, 3), arrival.bytes.begin());
            }
        }
        self->mWritten.store(written, std::memory_order_release);
        return 0;
    }

    // Held from the constructor to the destructor; the constructor throws rather than leave it
    // null.
    jack_client_t* mClient = nullptr;
    bool mActive = false;
    std::vector<jack_port_t*> mPorts;  // fixed once active
    // Written by the process callback only, up to mWritten; read up to it by
    // the bench's thread, which alone moves mTaken.
    std::vector<Arrival> mArrivals;
    std::atomic<size_t> mWritten{0};
    size_t mTaken = 0;
    std::atomic<size_t> mDropped{0};
    // The start of each process cycle, written like the arrivals.
    std::vector<Clock::time_point> mCycles = std::vector<Clock::time_point>(kCycleCapacity);
    std::atomic<size_t> mCycleCount{0};
};

// ---------------------------------------------------------------- the keys

constexpr int kNoteKeys = 8;
// The fade keys use controllers 20 to 23, one for each key index.
constexpr int kFadeKeys = 4;
constexpr int kShownKeys = 32;
constexpr int kFirstNote = 60;
constexpr int kFirstFadeController = 20;
constexpr float kFadeSeconds = 1.0f;
// Must equal the plug-in's tick, because ExpectedTicks builds the plug-in's own FadeSet with it.
constexpr int kTickMs = 5;

// Key index 0 to 7 gives notes 60 to 67.
json NoteKey(int inIndex) {
    return {{"statusByte", 144}, {"dataByte1", kFirstNote + inIndex}, {"dataByte2", 100}, {"noteOffMode", 0}};
}

// A controller toggle between 0 and 127 with a 1 s fade, which MeasureFades plays up and down.
json FadeKey(int inIndex) {
    return {{"statusByte", 176}, {"dataByte1", kFirstFadeController + inIndex}, {"dataByte2", 0},
            {"dataByte2Alt", 127}, {"toggleFade", true}, {"fadeTime", kFadeSeconds}};
}

// 32 keys as a user's page might hold them: the bench's note and fade keys,
// and keys of every other kind that are only shown.
std::vector<json> ShownKeys() {
    // Indices 0 to 7 are note keys and 8 to 11 fade keys. The other 20 keys, 12 to 31, take their
    // kind from i % 5: 12 gives 2, a program change, and 15 gives 0, a controller in ccMode 1.
    std::vector<json> events;
    for (int i = 0; i < kNoteKeys; ++i)
        events.push_back(HostEvents::WillAppear(Actions::kNoteOn, "note-" + std::to_string(i), NoteKey(i)));
    for (int i = 0; i < kFadeKeys; ++i)
        events.push_back(HostEvents::WillAppear(Actions::kCCToggle, "fade-" + std::to_string(i), FadeKey(i)));
    for (int i = kNoteKeys + kFadeKeys; i < kShownKeys; ++i) {
        const std::string context = "shown-" + std::to_string(i);
        switch (i % 5) {
            case 0:
                events.push_back(HostEvents::WillAppear(Actions::kCC, context,
                                                        {{"statusByte", 176}, {"dataByte1", i}, {"ccMode", 1}}));
                break;
            case 1:
                events.push_back(HostEvents::WillAppear(Actions::kNoteOnToggle, context,
                                                        {{"statusByte", 145}, {"dataByte1", i}, {"dataByte2", 90}}));
                break;
            case 2:
                events.push_back(HostEvents::WillAppear(Actions::kProgramChange, context,
                                                        {{"statusByte", 192}, {"dataByte1", i}}));
                break;
            case 3:
                // dataByte5 runs from 1 to 6 as i % 6 goes from 0 to 5.
                events.push_back(HostEvents::WillAppear(Actions::kMMC, context, {{"dataByte5", 1 + i % 6}}));
                break;
            default:
                events.push_back(HostEvents::WillAppear(
                    Actions::kCC, context,
                    {{"statusByte", 177}, {"dataByte1", i}, {"dataByte2Alt", 100}, {"ccMode", 2}, {"fadeTime", 0.5}}));
        }
    }
    return events;
}

// ---------------------------------------------------------------- subjects

// One plug-in process under its own test host: Tonekey or the bare path.
struct Subject {
    // receiverPort stays −1 until MeasureAll assigns it; idle subjects never get one.
    std::string label;
    std::unique_ptr<TestHost> host;
    int receiverPort = -1;
};

// A note-on with velocity 0 is a note-off in MIDI, so it does not count.
bool IsNoteOn(const Arrival& inArrival) { return (inArrival.bytes[0] & 0xF0) == 0x90 && inArrival.bytes[2] != 0; }

// A folder the test host can start the bare path from (it runs "tonekey").
std::string BareFolder(const std::string& inBarePath) {
    // mkdtemp fills in the X's with a new, unique folder name. The symlink is named "tonekey" and
    // points at the absolute bare-path binary; BareFolderOf removes the folder again.
    char pattern[] = "/tmp/tonekey-bench-bare-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    fs::create_symlink(fs::absolute(inBarePath), fs::path(pattern) / "tonekey");
    return pattern;
}

// The variable is set in this process before the host starts its child; the bare path reads it at
// start-up to choose 1 to 3 clients. Tonekey starts with the variable set as well.
std::unique_ptr<Subject> StartSubject(const std::string& inLabel, const std::string& inFolder, bool inTonekey,
                                      int inClients) {
    auto subject = std::make_unique<Subject>();
    subject->label = inLabel;
    setenv("BARE_PATH_CLIENTS", std::to_string(inClients).c_str(), 1);
    subject->host = std::make_unique<TestHost>(inFolder);
    TestHost& host = *subject->host;
    host.Start();
    for (const json& event : ShownKeys()) host.Send(event);
    // Tonekey asks for its global settings first. The reply names its virtual output "Bench",
    // which SourcePortOf relies on, and the log line confirms the port opened.
    if (inTonekey) {
        if (!host.WaitFor([](const json& m) { return m.value("event", "") == "getGlobalSettings"; }, 20s))
            throw std::runtime_error("tonekey did not ask for its global settings");
        const size_t from = host.FrameCount();
        host.Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"portName", "Bench"}}));
        if (!host.WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", 20s,
                             from))
            throw std::runtime_error("tonekey did not open its ports: " + host.Stderr());
    }
    // Lets the start-up traffic die down before anything is measured.
    host.WaitQuiet(300ms, 20s);
    return subject;
}

// Must match the ports the subjects open: Tonekey's "Bench" port under RtMidi's default client
// name, and the bare path's "Bare path" client with its "out" port.
std::string SourcePortOf(bool inTonekey) { return inTonekey ? "RtMidi client:Bench" : "Bare path:out"; }

// Presses a note key until its note comes through: a fresh connection may
// carry nothing for a cycle or two.
void WaitUntilWired(Subject& ioSubject, Receiver& ioReceiver) {
    // Sends note-0's keyDown every 100 ms for up to 20 s. After the first note arrives, it waits
    // for quiet and takes everything, so these notes are never matched against measured presses.
    const std::string text = HostEvents::KeyDown(Actions::kNoteOn, "note-0", NoteKey(0)).dump();
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        const size_t before = ioReceiver.Count();
        ioSubject.host->SendText(text);
        std::this_thread::sleep_for(100ms);
        if (ioReceiver.Count() > before) {
            ioReceiver.WaitQuiet();
            ioReceiver.Take();
            return;
        }
    }
    throw std::runtime_error(ioSubject.label + ": no note reached the receiver");
}

// ---------------------------------------------------------------- key to MIDI

struct Press {
    // The note the press should produce, and the time just before its keyDown was written.
    int note;
    Clock::time_point sent;
};

// lost counts presses that were never paired with a note-on.
struct LatencyResult {
    Summary summary;
    size_t lost = 0;
};

// Pairs each press with the next note-on of its note on the subject's port.
// The latencies of the matched presses are added to ioLatencies.
LatencyResult MatchPresses(const std::vector<Press>& inPresses, const std::vector<Arrival>& inArrivals, int inPort,
                           std::vector<double>* ioLatencies = nullptr) {
    // Arrivals on the port are walked in order; presses whose note differs are skipped, and a
    // skipped press is never matched again. Presses of 60, 61, 62 against note-ons of 60 and 62
    // give two latencies and one lost. Matching stops once the presses run out, so later arrivals
    // are ignored.
    std::vector<double> latencies;
    size_t next = 0;
    for (const Arrival& arrival : inArrivals) {
        if (arrival.port != inPort || !IsNoteOn(arrival)) continue;
        while (next < inPresses.size() && inPresses[next].note != arrival.bytes[1]) ++next;
        if (next == inPresses.size()) break;
        latencies.push_back(Millis(arrival.at - inPresses[next].sent).count());
        ++next;
    }
    LatencyResult result;
    result.lost = inPresses.size() - latencies.size();
    if (ioLatencies != nullptr) ioLatencies->insert(ioLatencies->end(), latencies.begin(), latencies.end());
    result.summary = Summarise(std::move(latencies));
    return result;
}

// Presses cycle over the eight note keys: press 10 uses note-2, whose note is 62.
std::string PressText(const char* inEvent, int inPress) {
    const int key = inPress % kNoteKeys;
    const std::string context = "note-" + std::to_string(key);
    const json event = std::string(inEvent) == "keyDown" ? HostEvents::KeyDown(Actions::kNoteOn, context, NoteKey(key))
                                                         : HostEvents::KeyUp(Actions::kNoteOn, context, NoteKey(key));
    return event.dump();
}

// Both subjects play in turns at about 20 presses a second each, so that
// whatever else the machine does falls on both alike.
std::vector<LatencyResult> MeasurePlaying(std::vector<Subject*> ioSubjects, Receiver& ioReceiver, int inPresses) {
    // Each subject's slot is split into a down and an up step. The 50 ms literal is integer
    // milliseconds, so with two subjects the step is 50 / 4 = 12 ms, a subject's presses come
    // every 48 ms, and the rate is about 20.8 a second.
    std::vector<std::vector<Press>> presses(ioSubjects.size());
    const auto slot = 50ms;
    const auto step = slot / (2 * static_cast<int>(ioSubjects.size()));
    auto next = Clock::now() + 50ms;
    for (int i = 0; i < inPresses; ++i) {
        const std::string down = PressText("keyDown", i);
        const std::string up = PressText("keyUp", i);
        for (size_t s = 0; s < ioSubjects.size(); ++s) {
            std::this_thread::sleep_until(next);
            // Stamped right before the keyDown is written, as in PlayBurst.
            presses[s].push_back({kFirstNote + i % kNoteKeys, Clock::now()});
            ioSubjects[s]->host->SendText(down);
            next += step;
            std::this_thread::sleep_until(next);
            ioSubjects[s]->host->SendText(up);
            next += step;
        }
    }
    // Arrivals are taken once for the whole run and split by each subject's receiver port during
    // matching.
    ioReceiver.WaitQuiet();
    const std::vector<Arrival> arrivals = ioReceiver.Take();
    std::vector<LatencyResult> results;
    for (size_t s = 0; s < ioSubjects.size(); ++s)
        results.push_back(MatchPresses(presses[s], arrivals, ioSubjects[s]->receiverPort));
    return results;
}

// Presses sent as fast as the host can send them; each latency counts from
// its own keyDown. Added to ioLatencies; returns how many were lost.
size_t PlayBurst(Subject& ioSubject, Receiver& ioReceiver, int inPresses, std::vector<double>& ioLatencies) {
    // All frames are serialised before the first press, so only sending is timed. Each keyUp
    // follows its keyDown at once.
    std::vector<std::string> downs, ups;
    for (int i = 0; i < inPresses; ++i) {
        downs.push_back(PressText("keyDown", i));
        ups.push_back(PressText("keyUp", i));
    }
    std::vector<Press> presses;
    for (int i = 0; i < inPresses; ++i) {
        presses.push_back({kFirstNote + i % kNoteKeys, Clock::now()});
        ioSubject.host->SendText(downs[i]);
        ioSubject.host->SendText(ups[i]);
    }
    // Waits for both the receiver and the host to go quiet, so that a slow subject's tail lands in
    // this burst and not in the next subject's.
    ioReceiver.WaitQuiet();
    ioSubject.host->WaitQuiet(300ms, 30s);
    return MatchPresses(presses, ioReceiver.Take(), ioSubject.receiverPort, &ioLatencies).lost;
}

// A single burst of each depends on what the machine did just then (the
// bare path's p50 ranged from 3 to 19 ms between runs): the subjects take
// turns over several bursts, each going first in every other round, and
// each one's latencies are pooled.
std::vector<LatencyResult> MeasureBursts(const std::vector<Subject*>& ioSubjects, Receiver& ioReceiver,
                                         int inPresses, int inRounds) {
    // The turn order rotates by round: with two subjects, round 0 plays 0 then 1 and round 1 plays
    // 1 then 0. Lost presses add up over all rounds, and each subject's latencies are pooled
    // across rounds before a single summary.
    std::vector<std::vector<double>> latencies(ioSubjects.size());
    std::vector<LatencyResult> results(ioSubjects.size());
    for (int round = 0; round < inRounds; ++round) {
        for (size_t k = 0; k < ioSubjects.size(); ++k) {
            const size_t s = (k + static_cast<size_t>(round)) % ioSubjects.size();
            results[s].lost += PlayBurst(*ioSubjects[s], ioReceiver, inPresses, latencies[s]);
        }
    }
    for (size_t s = 0; s < ioSubjects.size(); ++s) results[s].summary = Summarise(std::move(latencies[s]));
    return results;
}

// ---------------------------------------------------------------- fades

struct FadeResult {
    int fades = 0;
    Summary jackCycleJitter;   // JACK's own cycles over the same time
    Summary spacingDeviation;  // |received spacing - expected ticks x 5 ms|
    // The same, only for values whose cycles, and every cycle between them,
    // came on time: what is left is the tick's own timing and the quantising.
    Summary spacingDeviationSteadyJack;
    // The largest first-to-last duration error of any single fade, as a percentage of the fade
    // time.
    double worstDurationErrorPercent = 0;
    Summary duration;
    // Summed over every fade and every key.
    size_t missing = 0, repeated = 0, outOfOrder = 0;
};

// The tick on which each value of a fade is sent, from the plug-in's own step rule.
std::map<int, int> ExpectedTicks(int inDirection) {
    // Runs the plug-in's FadeSet from 0 to 127 over 1 s on the 5 ms tick, counting ticks from 1,
    // until it reports itself finished. Each tick that changes the value maps the new value to
    // that tick; emplace keeps the first tick if a value comes again.
    KeyloomTonekey::FadeSet fade(0, 127, kFadeSeconds, 0.0f, kTickMs);
    fade.fadeDirection = inDirection;
    fade.fadeRunning = true;
    std::map<int, int> ticks;
    for (int tick = 1; !fade.fadeFinished; ++tick)
        if (fade.UpdateFade()) ticks.emplace(fade.currentValue, tick);
    return ticks;
}

// JACK's cycles count as on time within this much of one period.
constexpr double kSteadyCycleMs = 0.2;

// Pooled over all fades and rounds; they are summarised only once, at the end.
struct FadeSamples {
    std::vector<double> deviations, steadyDeviations, durations;
};

// Every arrival counts toward repeats, even values outside the table, but only table values take
// part in spacing. Each gap is compared with the ticks between the two values times 5 ms: values
// of ticks 3 and 5 arriving 11.3 ms apart deviate by 1.3 ms. A value whose tick is not later than
// the previous one's counts as out of order and adds no spacing.
void ScoreFade(const std::vector<Arrival>& inValues, const std::map<int, int>& inExpected, const Receiver& inReceiver,
               FadeSamples& ioSamples, FadeResult& ioResult) {
    std::map<int, int> seen;
    const Arrival* previous = nullptr;
    int previousTick = 0;
    int firstTick = -1, lastTick = -1;
    Clock::time_point firstAt, lastAt;
    for (const Arrival& arrival : inValues) {
        const int value = arrival.bytes[2];
        if (seen[value]++ > 0) ++ioResult.repeated;
        const auto expected = inExpected.find(value);
        if (expected == inExpected.end()) continue;
        const int tick = expected->second;
        if (previous != nullptr) {
            if (tick <= previousTick) {
                ++ioResult.outOfOrder;
            } else {
                const double spacing = Millis(arrival.at - previous->at).count();
                const double deviation = std::fabs(spacing - (tick - previousTick) * kTickMs);
                ioSamples.deviations.push_back(deviation);
                // Kept as steady only if JACK's cycles kept time from the previous arrival to this
                // one.
                if (inReceiver.CyclesKeptTime(previous->at, arrival.at, kSteadyCycleMs))
                    ioSamples.steadyDeviations.push_back(deviation);
            }
        }
        if (firstTick < 0) {
            firstTick = tick;
            firstAt = arrival.at;
        }
        lastTick = tick;
        lastAt = arrival.at;
        // Points into inValues, which outlives this loop.
        previous = &arrival;
        previousTick = tick;
    }
    // Missing counts table values that never arrived.
    for (const auto& entry : inExpected)
        if (seen.count(entry.first) == 0) ++ioResult.missing;
    // A duration needs two different ticks. The error is taken against the whole fade time: 995 ms
    // measured where 990 ms were expected is 5 / 1000, so 0.5 %.
    if (firstTick >= 0 && lastTick > firstTick) {
        const double duration = Millis(lastAt - firstAt).count();
        const double expected = (lastTick - firstTick) * kTickMs;
        ioSamples.durations.push_back(duration);
        ioResult.worstDurationErrorPercent = std::max(ioResult.worstDurationErrorPercent,
                                                      100.0 * std::fabs(duration - expected) / (kFadeSeconds * 1000));
    }
    ++ioResult.fades;
}

// Rounds of four 1 s fades at once, alternately up and down.
FadeResult MeasureFades(Subject& ioTonekey, Receiver& ioReceiver, int inRounds) {
    // All four keys start together in one state; each one's end is its showOk after this round's
    // first frame. Then the receiver goes quiet and the round's arrivals are split by port, status
    // 176 and controller. State 0 is scored against the table of direction 1, state 1 against
    // direction 0.
    FadeResult result;
    FadeSamples samples;
    const auto start = Clock::now();
    for (int round = 0; round < inRounds; ++round) {
        const int state = round % 2;  // 0: up along the forward table, 1: down along the reverse one
        const size_t from = ioTonekey.host->FrameCount();
        for (int key = 0; key < kFadeKeys; ++key)
            ioTonekey.host->Send(
                HostEvents::KeyDown(Actions::kCCToggle, "fade-" + std::to_string(key), FadeKey(key), state));
        for (int key = 0; key < kFadeKeys; ++key) {
            const std::string context = "fade-" + std::to_string(key);
            if (!ioTonekey.host->WaitFor(
                    [&](const json& m) { return m.value("event", "") == "showOk" && m.value("context", "") == context; },
                    10s, from))
                throw std::runtime_error("a fade did not end");
        }
        ioReceiver.WaitQuiet();
        const std::vector<Arrival> arrivals = ioReceiver.Take();
        const std::map<int, int> expected = ExpectedTicks(state == 0 ? 1 : 0);
        for (int key = 0; key < kFadeKeys; ++key) {
            std::vector<Arrival> values;
            for (const Arrival& arrival : arrivals)
                if (arrival.port == ioTonekey.receiverPort && arrival.bytes[0] == 176 &&
                    arrival.bytes[1] == kFirstFadeController + key)
                    values.push_back(arrival);
            ScoreFade(values, expected, ioReceiver, samples, result);
        }
    }
    // The spacing figures, the steady-JACK figures and the durations all summarise samples pooled
    // over every round.
    result.spacingDeviation = Summarise(samples.deviations);
    result.spacingDeviationSteadyJack = Summarise(std::move(samples.steadyDeviations));
    result.duration = Summarise(samples.durations);
    // JACK's jitter covers the whole span of all rounds, idle waits included.
    result.jackCycleJitter = ioReceiver.CycleJitter(start, Clock::now());
    return result;
}

// ---------------------------------------------------------------- idle cost

// CPU time of all the process's threads, in nanoseconds.
double CpuNanoseconds(pid_t inPid) {
    // The first field of each thread's schedstat is its time on the CPU in nanoseconds. Only
    // threads alive at the time of reading are summed.
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(inPid) + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        double runNs = 0;
        if (schedstat >> runNs) total += runNs;
    }
    return total;
}

// A field of /proc/PID/status in kB.
double StatusKb(pid_t inPid, const std::string& inField) {
    // atof skips the blanks after the colon and stops at " kB": "VmRSS:    5120 kB" gives 5120. A
    // field that is absent gives 0.
    std::ifstream status("/proc/" + std::to_string(inPid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(inField + ":", 0) == 0) return std::atof(line.c_str() + inField.size() + 1);
    return 0;
}

// Whether one of the process's threads runs at the lowest real-time
// priority, as the fade tick asks to.
bool HasLowestRealTimeThread(pid_t inPid) {
    // Parsing starts after the last ')', because the thread name inside the parentheses may hold
    // spaces or parentheses. The three blank entries make field[n] stat field n, so field 40 is
    // the real-time priority and field 41 the policy. A thread matches on SCHED_FIFO at that
    // policy's minimum priority.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(inPid) + "/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        std::vector<std::string> field{"", "", ""};  // after the name: field 3 on
        for (std::string value; fields >> value;) field.push_back(value);
        if (field.size() > 41 && std::atoi(field[41].c_str()) == SCHED_FIFO &&
            std::atoi(field[40].c_str()) == sched_get_priority_min(SCHED_FIFO))
            return true;
    }
    return false;
}

// CPU is a percentage of one core; memory is in MB, with and without shared memory.
struct IdleResult {
    std::string label;
    double cpuPercent = 0;
    double rssMb = 0;
    double rssWithoutSharedMb = 0;
};

// One window over all subjects, so that load falls on all alike.
std::vector<IdleResult> MeasureIdleWindow(const std::vector<Subject*>& inSubjects, double inSeconds) {
    // A one-second settle comes before the first CPU reading. CPU is the rise in thread time over
    // the wall time of the window: 50 ms over 10 s is 0.5 %. Memory is read once, at the end of
    // the window.
    std::this_thread::sleep_for(1s);
    std::vector<double> before;
    for (Subject* subject : inSubjects) before.push_back(CpuNanoseconds(subject->host->childPid()));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(inSeconds));
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::vector<IdleResult> results;
    for (size_t i = 0; i < inSubjects.size(); ++i) {
        const pid_t pid = inSubjects[i]->host->childPid();
        IdleResult result;
        result.label = inSubjects[i]->label;
        result.cpuPercent = 100.0 * (CpuNanoseconds(pid) - before[i]) / wallNs;
        result.rssMb = StatusKb(pid, "VmRSS") / 1024.0;
        result.rssWithoutSharedMb = (StatusKb(pid, "VmRSS") - StatusKb(pid, "RssShmem")) / 1024.0;
        results.push_back(result);
    }
    return results;
}

// clients is the BARE_PATH_CLIENTS value; for Tonekey it is 0.
struct IdleSubject {
    std::string label;
    std::string folder;
    bool tonekey;
    int clients;
};

// A JACK client's cost per cycle depends on where it sits in the graph: the
// program started first paid about 1.5 % of a core more here than the same
// program started second. So the subjects run once in each rotation of their
// start order, on fresh processes, and each one's figures are the mean.
std::vector<IdleResult> MeasureIdle(const std::vector<IdleSubject>& inSubjects, double inSeconds) {
    // Each rotation starts fresh processes in a shifted order: with three subjects, 0 1 2, then 1
    // 2 0, then 2 0 1. Results are stored by subject index, so they line up with inSubjects. CPU
    // is the mean over rotations, memory the largest seen. A rotation's processes are destroyed
    // before the next rotation starts.
    std::vector<IdleResult> means(inSubjects.size());
    for (size_t rotation = 0; rotation < inSubjects.size(); ++rotation) {
        std::vector<std::unique_ptr<Subject>> running(inSubjects.size());
        for (size_t k = 0; k < inSubjects.size(); ++k) {
            const size_t i = (rotation + k) % inSubjects.size();
            const IdleSubject& subject = inSubjects[i];
            running[i] = StartSubject(subject.label, subject.folder, subject.tonekey, subject.clients);
        }
        std::vector<Subject*> subjects;
        for (const auto& subject : running) subjects.push_back(subject.get());
        const std::vector<IdleResult> window = MeasureIdleWindow(subjects, inSeconds);
        for (size_t i = 0; i < window.size(); ++i) {
            means[i].label = window[i].label;
            means[i].cpuPercent += window[i].cpuPercent / static_cast<double>(inSubjects.size());
            means[i].rssMb = std::max(means[i].rssMb, window[i].rssMb);
            means[i].rssWithoutSharedMb = std::max(means[i].rssWithoutSharedMb, window[i].rssWithoutSharedMb);
        }
    }
    return means;
}

// ---------------------------------------------------------------- start-up

// From starting the process to its registration frame.
Summary MeasureStartup(const std::string& inFolder, int inRuns) {
    // Starts the binary directly with the host's command line, instead of through Start, and times
    // from just before the launch to the arrival of the first frame carrying "uuid".
    std::vector<double> times;
    for (int run = 0; run < inRuns; ++run) {
        TestHost host(inFolder);
        const auto start = Clock::now();
        host.Launch({"-port", std::to_string(host.port()), "-pluginUUID", "U1", "-registerEvent", "R1", "-info",
                     R"({"application":{"language":"en"}})"});
        const auto registration = host.WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s);
        if (!registration) throw std::runtime_error("no registration");
        times.push_back(Millis(registration->arrival - start).count());
    }
    return Summarise(times);
}

// ---------------------------------------------------------------- report

std::string ReadFirstLine(const std::string& inPath, const std::string& inPrefix = "") {
    // An empty prefix matches the first line. Without a match, or without the file, the result is
    // an empty string.
    std::ifstream file(inPath);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(inPrefix, 0) == 0) return line;
    return "";
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string LoadAverage() {
    std::istringstream line(ReadFirstLine("/proc/loadavg"));
    std::string one, five, fifteen;
    line >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The model is the text after ": " on the "model name" line; without a colon the line is kept
// whole.
json Machine() {
    std::string model = ReadFirstLine("/proc/cpuinfo", "model name");
    if (const size_t colon = model.find(':'); colon != std::string::npos) model = model.substr(colon + 2);
    std::string kernel = ReadFirstLine("/proc/sys/kernel/osrelease");
    return {{"cpu", model}, {"cores", std::thread::hardware_concurrency()}, {"kernel", kernel}};
}

// Shared formatting for the printed table, with a fixed number of decimals.
std::string Fixed(double inValue, int inDecimals = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", inDecimals, inValue);
    return text;
}

// The ratio row divides Tonekey's figure by the bare path's and prints 0.00 where the bare path's
// figure is 0.
void PrintLatencyRows(const std::string& inWhat, const LatencyResult& inTonekey, const LatencyResult& inBare) {
    const auto row = [](const std::string& inLabel, const LatencyResult& inResult) {
        std::printf("  %-24s %-10s %6zu %8s %8s %8s %6zu\n", "", inLabel.c_str(), inResult.summary.count,
                    Fixed(inResult.summary.p50).c_str(), Fixed(inResult.summary.p99).c_str(),
                    Fixed(inResult.summary.max).c_str(), inResult.lost);
    };
    std::printf("  %s\n", inWhat.c_str());
    row("tonekey", inTonekey);
    row("bare path", inBare);
    std::printf("  %-24s %-10s %6s %8s %8s %8s   (targets: 1.10, 1.10, 2.00)\n", "", "ratio", "",
                Fixed(Ratio(inTonekey.summary.p50, inBare.summary.p50), 2).c_str(),
                Fixed(Ratio(inTonekey.summary.p99, inBare.summary.p99), 2).c_str(),
                Fixed(Ratio(inTonekey.summary.max, inBare.summary.max), 2).c_str());
}

json LatencyJson(const LatencyResult& inTonekey, const LatencyResult& inBare) {
    json tonekey = ToJson(inTonekey.summary), bare = ToJson(inBare.summary);
    tonekey["lost"] = inTonekey.lost;
    bare["lost"] = inBare.lost;
    return {{"tonekey", tonekey},
            {"bare_path", bare},
            {"ratio", {{"p50", Ratio(inTonekey.summary.p50, inBare.summary.p50)},
                       {"p99", Ratio(inTonekey.summary.p99, inBare.summary.p99)},
                       {"max", Ratio(inTonekey.summary.max, inBare.summary.max)}}}};
}

// Everything MeasureAll gathers, both for the printed table and for the JSON file.
struct Results {
    json machine;
    std::string loadBefore, loadAfter;
    jack_nframes_t rate = 0, period = 0;
    double periodMs = 0;
    bool jackRealTime = false;
    bool tickRealTime = false;
    int burstPresses = 0;
    int burstRounds = 0;
    LatencyResult playingTonekey, playingBare, burstTonekey, burstBare;
    FadeResult fades;
    double idleSeconds = 0;
    std::vector<IdleResult> idle;  // tonekey, bare path with 3 clients, with 2
    int startups = 0;
    Summary startTonekey, startBare;
    size_t receiverDropped = 0;
};

// The bare path's folder, gone with the run.
struct BareFolderOf {
    // remove_all removes the symlink, not the bare-path binary it points to.
    explicit BareFolderOf(const std::string& inBarePath) : path(BareFolder(inBarePath)) {}
    ~BareFolderOf() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    const std::string path;
};

// Order matters. The receiver's ports are registered before activation. Idle is measured first, on
// processes never connected to the receiver. Then one Tonekey and one bare path are wired for
// latency and fades, and both are ended before start-up is timed, so they add no load to it.
Results MeasureAll(const Options& inOptions) {
    Results results;
    results.machine = Machine();
    results.loadBefore = LoadAverage();
    const BareFolderOf bareFolder(inOptions.barePath);

    Receiver receiver;
    const int tonekeyPort = receiver.AddPort("from_tonekey");
    const int barePort = receiver.AddPort("from_bare");
    receiver.Activate();
    results.rate = receiver.Rate();
    results.period = receiver.Period();
    results.periodMs = 1000.0 * results.period / results.rate;
    results.jackRealTime = receiver.RealTime();

    // Idle first: Tonekey and the bare path with the same three JACK clients,
    // and the bare path with two (what a third costs).
    results.idleSeconds = inOptions.idleSeconds;
    results.idle = MeasureIdle({{"tonekey", inOptions.pluginFolder, true, 0},
                                {"bare path, 3 clients", bareFolder.path, false, 3},
                                {"bare path, 2 clients", bareFolder.path, false, 2}},
                               inOptions.idleSeconds);

    auto tonekey = StartSubject("tonekey", inOptions.pluginFolder, true, 0);
    auto bare = StartSubject("bare path, 3 clients", bareFolder.path, false, 3);
    // Checked on Tonekey only, as the bare path has no fade tick.
    results.tickRealTime = HasLowestRealTimeThread(tonekey->host->childPid());

    tonekey->receiverPort = tonekeyPort;
    bare->receiverPort = barePort;
    // Each subject's output goes to its own receiver port, so MatchPresses can tell their notes
    // apart.
    receiver.Connect(SourcePortOf(true), tonekeyPort);
    receiver.Connect(SourcePortOf(false), barePort);
    // Each subject is wired in turn, and the store is emptied, before anything is measured.
    WaitUntilWired(*tonekey, receiver);
    WaitUntilWired(*bare, receiver);

    const std::vector<LatencyResult> playing =
        MeasurePlaying({tonekey.get(), bare.get()}, receiver, inOptions.playingPresses);
    results.playingTonekey = playing[0];
    results.playingBare = playing[1];
    results.burstPresses = inOptions.burstPresses;
    results.burstRounds = inOptions.burstRounds;
    const std::vector<LatencyResult> bursts =
        MeasureBursts({tonekey.get(), bare.get()}, receiver, inOptions.burstPresses, inOptions.burstRounds);
    results.burstTonekey = bursts[0];
    results.burstBare = bursts[1];
    results.fades = MeasureFades(*tonekey, receiver, inOptions.fadeRounds);
    // Ends both plug-in processes before the start-up runs.
    tonekey.reset();
    bare.reset();

    results.startups = inOptions.startups;
    results.startTonekey = MeasureStartup(inOptions.pluginFolder, inOptions.startups);
    results.startBare = MeasureStartup(bareFolder.path, inOptions.startups);
    results.loadAfter = LoadAverage();
    // Read last, so it covers every phase.
    results.receiverDropped = receiver.Dropped();
    return results;
}

// Times are in milliseconds; the ratios are Tonekey over the bare path.
void PrintTable(const Results& inResults) {
    const Results& r = inResults;
    std::printf("Tonekey timing: JACK synchronous mode, dummy driver, %u Hz, %u-frame period (%.3f ms), %s\n", r.rate,
                r.period, r.periodMs, r.jackRealTime ? "real-time" : "not real-time");
    std::printf("machine: %s, %u cores; load average before %s, after %s\n",
                r.machine["cpu"].get<std::string>().c_str(), r.machine["cores"].get<unsigned>(),
                r.loadBefore.c_str(), r.loadAfter.c_str());
    std::printf("MIDI arrival times are those of the JACK process cycle that delivered the message, so every\n"
                "time below is quantised by the %.3f ms period; nothing is subtracted for it.\n",
                r.periodMs);
    if (r.receiverDropped > 0)
        std::printf("warning: the receiver's store was full; %zu messages not counted\n", r.receiverDropped);

    std::printf("\nkey to MIDI, keyDown written by the host to note on read (ms)\n");
    std::printf("  %-24s %-10s %6s %8s %8s %8s %6s\n", "", "", "n", "p50", "p99", "max", "lost");
    PrintLatencyRows("playing, 20 presses/s each", r.playingTonekey, r.playingBare);
    PrintLatencyRows(std::to_string(r.burstRounds) + " bursts of " + std::to_string(r.burstPresses) +
                         " presses, unpaced, in turns",
                     r.burstTonekey, r.burstBare);

    const FadeResult& fades = r.fades;
    std::printf("\nfades: %d fades of %.0f s (0 to 127 and back), 4 at a time, %d ms tick (%s)\n", fades.fades,
                kFadeSeconds, kTickMs, r.tickRealTime ? "real-time" : "ordinary thread: real-time refused");
    std::printf("  spacing of consecutive values minus their ticks x %d ms: p50 %s, p99 %s, max %s ms"
                " (target p99 < %s)\n",
                kTickMs, Fixed(fades.spacingDeviation.p50).c_str(), Fixed(fades.spacingDeviation.p99).c_str(),
                Fixed(fades.spacingDeviation.max).c_str(), Fixed(r.periodMs + 0.5).c_str());
    std::printf("  JACK's own cycles meanwhile, spacing minus one period: p50 %s, p99 %s, max %s ms\n",
                Fixed(fades.jackCycleJitter.p50).c_str(), Fixed(fades.jackCycleJitter.p99).c_str(),
                Fixed(fades.jackCycleJitter.max).c_str());
    std::printf("  the same where JACK's cycles kept time (within %s ms): p50 %s, p99 %s, max %s ms (%zu of %zu)\n",
                Fixed(kSteadyCycleMs, 1).c_str(), Fixed(fades.spacingDeviationSteadyJack.p50).c_str(),
                Fixed(fades.spacingDeviationSteadyJack.p99).c_str(), Fixed(fades.spacingDeviationSteadyJack.max).c_str(),
                fades.spacingDeviationSteadyJack.count, fades.spacingDeviation.count);
    std::printf("  first to last value: p50 %s ms, max %s ms; worst error %s %% of the fade time (target < 1 %%)\n",
                Fixed(fades.duration.p50, 1).c_str(), Fixed(fades.duration.max, 1).c_str(),
                Fixed(fades.worstDurationErrorPercent, 2).c_str());
    std::printf("  values missing %zu, repeated %zu, out of order %zu\n", fades.missing, fades.repeated,
                fades.outOfOrder);

    std::printf("\nidle, %d keys shown, nothing pressed, over %.0f s in each of %zu start orders (mean)\n",
                kShownKeys, r.idleSeconds, r.idle.size());
    std::printf("  %-24s %12s %10s %22s\n", "", "CPU % of core", "RSS MB", "RSS without shm MB");
    for (const IdleResult& result : r.idle)
        std::printf("  %-24s %12s %10s %22s\n", result.label.c_str(), Fixed(result.cpuPercent, 2).c_str(),
                    Fixed(result.rssMb, 1).c_str(), Fixed(result.rssWithoutSharedMb, 1).c_str());
    // Relies on MeasureIdle returning its results in the order given: Tonekey first, then the bare
    // path with 3 clients.
    std::printf("  ratio tonekey / bare path with 3 clients: %s (target 1.20); RSS without shm target < 10 MB\n",
                Fixed(Ratio(r.idle[0].cpuPercent, r.idle[1].cpuPercent), 2).c_str());

    std::printf("\nstart-up to registration, median of %d: tonekey %s ms, bare path %s ms\n", r.startups,
                Fixed(r.startTonekey.p50, 1).c_str(), Fixed(r.startBare.p50, 1).c_str());
}

// The same figures as the table, under stable keys.
json ToJson(const Results& inResults) {
    const Results& r = inResults;
    json idle = json::array();
    for (const IdleResult& result : r.idle)
        idle.push_back({{"subject", result.label}, {"cpu_percent_of_core", result.cpuPercent},
                        {"rss_mb", result.rssMb}, {"rss_without_shared_mb", result.rssWithoutSharedMb}});
    json burst = LatencyJson(r.burstTonekey, r.burstBare);
    burst["presses"] = r.burstPresses;
    burst["rounds"] = r.burstRounds;
    const FadeResult& fades = r.fades;
    return {{"machine", r.machine},
            {"load_before", r.loadBefore},
            {"load_after", r.loadAfter},
            {"jack", {{"rate", r.rate}, {"period_frames", r.period}, {"period_ms", r.periodMs},
                      {"mode", "synchronous, dummy driver"}, {"realtime", r.jackRealTime}}},
            {"receiver_dropped", r.receiverDropped},
            {"latency_ms", {{"playing", LatencyJson(r.playingTonekey, r.playingBare)}, {"burst", burst}}},
            {"fades", {{"fades", fades.fades},
                       {"fade_seconds", kFadeSeconds},
                       {"tick_ms", kTickMs},
                       {"tick_realtime", r.tickRealTime},
                       {"spacing_deviation_ms", ToJson(fades.spacingDeviation)},
                       {"jack_cycle_deviation_ms", ToJson(fades.jackCycleJitter)},
                       {"spacing_deviation_where_jack_kept_time_ms", ToJson(fades.spacingDeviationSteadyJack)},
                       {"first_to_last_ms", ToJson(fades.duration)},
                       {"worst_duration_error_percent", fades.worstDurationErrorPercent},
                       {"missing", fades.missing},
                       {"repeated", fades.repeated},
                       {"out_of_order", fades.outOfOrder}}},
            {"idle", {{"seconds", r.idleSeconds}, {"keys", kShownKeys}, {"subjects", idle}}},
            {"startup_ms", {{"runs", r.startups}, {"tonekey_median", r.startTonekey.p50},
                            {"bare_path_median", r.startBare.p50}}}};
}

// Prints the table always, and writes the JSON only when --json was given.
int Run(const Options& inOptions) {
    const Results results = MeasureAll(inOptions);
    PrintTable(results);
    if (!inOptions.jsonPath.empty()) {
        std::ofstream(inOptions.jsonPath) << ToJson(results).dump(2) << "\n";
        std::printf("\nsaved as %s\n", inOptions.jsonPath.c_str());
    }
    return 0;
}

}  // namespace

// Wrong use and failures at run time both end here, with a message and exit status 1.
int main(int argc, char** argv) {
    try {
        return Run(ReadOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "timing_bench: %s\n", error.what());
        return 1;
    }
}
