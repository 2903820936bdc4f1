#include "MidiPorts.h"

#include "MidiSystem.h"

#include "Support/MidiClientEnvironment.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <nlohmann/json.hpp>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

std::string PortNameSource::NameAt(int inIndex) const {
    if (inIndex < 0 || static_cast<unsigned int>(inIndex) >= count()) return "";
    return name(static_cast<unsigned int>(inIndex));
}

PortNameSource PortNameSource::FromNames(const std::vector<std::string>& inNames) {
    PortNameSource source;
    source.count = [inNames] { return static_cast<unsigned int>(inNames.size()); };
    source.name = [inNames](unsigned int i) { return i < inNames.size() ? inNames[i] : std::string(); };
    return source;
}

PortChoice ChoosePhysicalPort(const PortNameSource& inPorts, int inStoredIndex, const std::string& inStoredName) {
    const auto inRange = [&inPorts](int index) {
        return index >= 0 && static_cast<unsigned int>(index) < inPorts.count();
    };
    const PortNameSource shown = ShownNames(inPorts);
    if (shown.count() == 0) return {PortChoice::Outcome::NoPorts, inStoredIndex, false};
    if (shown.NameAt(inStoredIndex) == inStoredName)
        return {PortChoice::Outcome::NameMatchesIndex, inStoredIndex, inRange(inStoredIndex)};
    // Read once more: if the name matches now, the list changed under us.
    if (shown.NameAt(inStoredIndex) == inStoredName)
        return {PortChoice::Outcome::ListChanged, inStoredIndex, false};
    int index = inStoredIndex;
    for (unsigned int i = 0; i < shown.count(); ++i) {
        if (shown.name(i) == inStoredName) index = static_cast<int>(i);
    }
    return {PortChoice::Outcome::Rescanned, index, inRange(index)};
}

PortList BuildPortList(const PortNameSource& inPorts, Direction inDirection) {
    PortList list;
    const unsigned int count = inPorts.count();
    if (count == 0) {
        list.emplace(inDirection == OUT ? "ERROR - no MIDI output port available"
                                        : "ERROR - no MIDI input port available",
                     "0");
        return list;
    }
    for (unsigned int i = 0; i < count; ++i) list.emplace(DisplayablePortName(inPorts.name(i)), std::to_string(i));
    return list;
}

bool IsExactlyNamed(const std::string& inName, const std::string& inWanted) { return inName == inWanted; }

bool IsSameDevicePort(const std::string& inName, const std::string& inWanted) {
    return MidiSystem::SameDevicePort(inName, inWanted);
}

int FindPortByName(const PortNameSource& inPorts, const std::string& inWanted) {
    if (inWanted.empty()) return -1;
    std::vector<std::string> names;
    for (unsigned int i = 0, count = inPorts.count(); i < count; ++i) names.push_back(inPorts.name(i));
    int found = -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (IsExactlyNamed(names[i], inWanted)) found = static_cast<int>(i);
    if (found >= 0) return found;
    for (size_t i = 0; i < names.size(); ++i)
        if (IsSameDevicePort(names[i], inWanted)) return static_cast<int>(i);
    return -1;
}

namespace {

// A client of our own, without ports, that JACK tells when its server goes
// away. On jackd2 it is never activated: the server then runs nothing of it
// in its cycles and does not wait for it when the process is killed, and
// the notice still reaches it. PipeWire's libjack tells only an active
// client of its server's end, so there it is activated (with no process
// callback it costs a wake-up a cycle). The watch client dies with the server and
// libjack frees it, so it is forgotten, never closed, and a new one is opened
// once a server can be reached again.
std::atomic<uint64_t> sServerEpoch{0};
std::mutex sWatchMutex;
jack_client_t* sWatch = nullptr;  // under sWatchMutex
uint64_t sWatchEpoch = 0;         // under sWatchMutex

void OnServerLost(void*) { ++sServerEpoch; }

// While no server runs, the watch looks for one several times a second; the
// library's complaint that none runs is silenced for those looks only.
thread_local bool tLookingForServer = false;

void ReportJackError(const char* inText) {
    if (!tLookingForServer) std::fprintf(stderr, "%s\n", inText);
}

void WatchJackServer() {
    std::lock_guard<std::mutex> lock(sWatchMutex);
    if (sWatch != nullptr && sWatchEpoch == sServerEpoch.load()) return;
    static std::once_flag sErrorsRouted;
    std::call_once(sErrorsRouted, [] { jack_set_error_function(&ReportJackError); });
    static bool sLookedBefore = false;  // under sWatchMutex
    tLookingForServer = sLookedBefore;  // the first look speaks, later ones stay quiet
    sLookedBefore = true;
    sWatch = jack_client_open("Tonekey server watch", JackNoStartServer, nullptr);
    tLookingForServer = false;
    if (sWatch == nullptr) return;
    sWatchEpoch = sServerEpoch.load();
    jack_on_shutdown(sWatch, &OnServerLost, nullptr);
    // A watch that cannot be activated would never hear of the end on
    // PipeWire; it still serves for port lists and cycle times.
    if (JackLibraryIsPipeWires() && jack_activate(sWatch) != 0)
        std::fprintf(stderr, "Tonekey: the MIDI server watch could not be activated\n");
}

bool JackServerWatched() {
    std::lock_guard<std::mutex> lock(sWatchMutex);
    return sWatch != nullptr && sWatchEpoch == sServerEpoch.load();
}

// An event of up to four bytes takes twelve in a JACK MIDI buffer. Writes
// between two of the output's cycles span at most two cycle starts, and key
// presses come on top: a quarter of the port leaves room for both.
size_t MessagesPerCycle(size_t inPortBufferBytes) {
    return std::clamp<size_t>(inPortBufferBytes / 12 / 4, 1, 256);
}

template <class MidiObject, class... Args>
std::unique_ptr<MidiObject> CreateWithFallback(Args... inArgs) {
    return MidiSystem::Create<MidiObject>(&WatchJackServer, inArgs...);
}

}  // namespace

std::optional<MidiCycle> CurrentMidiCycle() {
    if (MidiSystem::Chosen() != RtMidi::UNIX_JACK) return std::nullopt;
    // Opening the watch again may wait for a server; the tick asking here
    // must not: while it is busy the cycle is unknown.
    std::unique_lock<std::mutex> lock(sWatchMutex, std::try_to_lock);
    if (!lock.owns_lock() || sWatch == nullptr || sWatchEpoch != sServerEpoch.load()) return std::nullopt;
    jack_nframes_t startFrame = 0;
    jack_time_t startTime = 0;
    jack_time_t nextTime = 0;
    float periodTime = 0.0f;
    if (jack_get_cycle_times(sWatch, &startFrame, &startTime, &nextTime, &periodTime) != 0) return std::nullopt;
    return MidiCycle{startFrame, MessagesPerCycle(jack_port_type_get_buffer_size(sWatch, JACK_DEFAULT_MIDI_TYPE))};
}

bool MidiOutputBuffered() { return MidiSystem::Chosen() == RtMidi::UNIX_JACK; }

bool MidiOutputRoom::HasRoom(size_t inBytes, std::optional<uint32_t> inCycleStart) {
    if (inCycleStart && inCycleStart != mCycleStart) {
        mLastCycle = mThisCycle;
        mThisCycle = 0;
        mCycleStart = inCycleStart;
    }
    return mLastCycle + mThisCycle + Cost(inBytes) <= kLibraryBuffer / 2;
}

namespace {

bool FromLostServer(uint64_t inEpoch) { return inEpoch != sServerEpoch.load(); }

// Objects of a lost server, held so that they stay reachable and are never
// destroyed, not even at exit. Host thread only.
void KeepForever(RtMidi* inObject) {
    static auto* const sKept = new std::vector<RtMidi*>();
    sKept->push_back(inObject);
}

// Longer than one JACK period at any usual buffer size and rate.
constexpr auto kProcessCycleGrace = std::chrono::milliseconds(10);

// Messages already handed to the library (the note offs sent before a port
// is switched among them) leave in the next cycle: let it pass first.
void StopDelivery(RtMidiOut&) { std::this_thread::sleep_for(kProcessCycleGrace); }

// The callback stays set: RtMidi clears it without synchronising with its
// delivering thread, so a message caught mid-delivery could call a null
// function. The owner has already stopped handling this object's messages;
// a cycle is let pass so that no callback is running while the port goes.
void StopDelivery(RtMidiIn&) { std::this_thread::sleep_for(kProcessCycleGrace); }

template <class MidiObject>
void CloseThenDestroy(std::unique_ptr<MidiObject>& ioObject, uint64_t inEpoch) {
    if (!ioObject) return;
    if (FromLostServer(inEpoch)) {
        // Closing (or destroying, which closes) would touch client state that
        // libjack has freed: the object is kept, never to be used again.
        KeepForever(ioObject.release());
        return;
    }
    StopDelivery(*ioObject);
    ioObject->closePort();
    std::this_thread::sleep_for(kProcessCycleGrace);
    ioObject.reset();
}

template <class MidiObject>
PortNameSource PortsOfObject(MidiObject& inObject, uint64_t inEpoch) {
    if (FromLostServer(inEpoch)) return PortNameSource::FromNames({});
    PortNameSource source;
    source.count = [&inObject] { return inObject.getPortCount(); };
    source.name = [&inObject](unsigned int i) { return inObject.getPortName(i); };
    return source;
}

// Whether one of the port's connections is a port that RtMidi opened for
// this direction: its client carries our client name (JACK adds "-01" and
// so on to a name taken twice) and the port the library's default name.
bool JackConnectedToUs(jack_client_t* inClient, const std::string& inPort, Direction inDirection) {
    const std::string client = inDirection == OUT ? "RtMidi client" : "RtMidi Input Client";
    const std::string port = inDirection == OUT ? ":RtMidi Output" : ":RtMidi Input";
    jack_port_t* target = jack_port_by_name(inClient, inPort.c_str());
    if (target == nullptr) return false;
    const char** connections = jack_port_get_all_connections(inClient, target);
    bool connected = false;
    for (size_t i = 0; connections != nullptr && connections[i] != nullptr && !connected; ++i) {
        const std::string name = connections[i];
        connected = name.compare(0, client.size(), client) == 0 && name.size() > port.size() &&
                    name.compare(name.size() - port.size(), port.size(), port) == 0;
    }
    if (connections != nullptr) jack_free(connections);
    return connected;
}

}  // namespace

std::unique_ptr<RtMidiOut> CreateMidiOut() { return CreateWithFallback<RtMidiOut>(std::string("RtMidi client")); }

std::unique_ptr<RtMidiIn> CreateMidiIn() {
    return CreateWithFallback<RtMidiIn>(std::string("RtMidi Input Client"), 100u);
}

uint64_t MidiServerEpoch() { return sServerEpoch.load(); }

std::string DisplayablePortName(const std::string& inName) {
    using nlohmann::json;
    const std::string quoted = json(inName).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(quoted).get<std::string>();
}

PortNameSource ShownNames(const PortNameSource& inPorts) {
    PortNameSource shown;
    shown.count = inPorts.count;
    shown.name = [inPorts](unsigned int i) { return DisplayablePortName(inPorts.name(i)); };
    return shown;
}

namespace {

// A sequencer client of our own for looking at subscriptions; opened at the
// first look and kept for the life of the process.
std::mutex sSequencerMutex;
snd_seq_t* sSequencer = nullptr;  // under sSequencerMutex

// The client and port numbers at the end of an ALSA sequencer port name.
bool SequencerAddress(const std::string& inName, snd_seq_addr_t& outAddress) {
    int client = -1;
    int port = -1;
    if (!MidiSystem::SequencerNumbers(inName, client, port)) return false;
    outAddress.client = static_cast<unsigned char>(client);
    outAddress.port = static_cast<unsigned char>(port);
    return true;
}

// Whether a port of this process is subscribed to the port: the one RtMidi
// subscribed when it opened the port by index. A port deleted and created
// again, even under the same numbers, has lost that subscription.
PortLink AlsaLinkToPort(Direction inDirection, const std::string& inPortName) {
    snd_seq_addr_t target{};
    if (!SequencerAddress(inPortName, target)) return PortLink::Unknown;
    std::lock_guard<std::mutex> lock(sSequencerMutex);
    if (sSequencer == nullptr && snd_seq_open(&sSequencer, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
        sSequencer = nullptr;
        return PortLink::Unknown;
    }
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_query_subscribe_malloc(&query);
    snd_seq_client_info_malloc(&client);
    snd_seq_query_subscribe_set_root(query, &target);
    // Our output writes to the port; our input reads from it.
    snd_seq_query_subscribe_set_type(query, inDirection == OUT ? SND_SEQ_QUERY_SUBS_WRITE : SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(query, 0);
    bool ours = false;
    while (!ours && snd_seq_query_port_subscribers(sSequencer, query) >= 0) {
        const snd_seq_addr_t* subscriber = snd_seq_query_subscribe_get_addr(query);
        ours = snd_seq_get_any_client_info(sSequencer, subscriber->client, client) >= 0 &&
               snd_seq_client_info_get_pid(client) == getpid();
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    snd_seq_client_info_free(client);
    snd_seq_query_subscribe_free(query);
    return ours ? PortLink::Connected : PortLink::Lost;
}

}  // namespace

PortLink LinkToPort(Direction inDirection, const std::string& inPortName) {
    if (MidiSystem::Chosen() == RtMidi::LINUX_ALSA) return AlsaLinkToPort(inDirection, inPortName);
    if (MidiSystem::Chosen() != RtMidi::UNIX_JACK) return PortLink::Unknown;
    std::lock_guard<std::mutex> lock(sWatchMutex);
    if (sWatch == nullptr || sWatchEpoch != sServerEpoch.load()) return PortLink::Unknown;
    return JackConnectedToUs(sWatch, inPortName, inDirection) ? PortLink::Connected : PortLink::Lost;
}

void CloseMidiServerWatch() {
    std::lock_guard<std::mutex> lock(sWatchMutex);
    if (sWatch != nullptr && sWatchEpoch == sServerEpoch.load()) jack_client_close(sWatch);
    sWatch = nullptr;
}

bool MidiServerReachable() {
    if (MidiSystem::Chosen() != RtMidi::UNIX_JACK) return true;
    WatchJackServer();
    return JackServerWatched();
}

void DestroyMidiObject(std::unique_ptr<RtMidiOut>& ioObject, uint64_t inEpoch) { CloseThenDestroy(ioObject, inEpoch); }
void DestroyMidiObject(std::unique_ptr<RtMidiIn>& ioObject, uint64_t inEpoch) { CloseThenDestroy(ioObject, inEpoch); }

PortNameSource PortsOf(RtMidiOut& inObject, uint64_t inEpoch) { return PortsOfObject(inObject, inEpoch); }
PortNameSource PortsOf(RtMidiIn& inObject, uint64_t inEpoch) { return PortsOfObject(inObject, inEpoch); }
