// MIDI port choice and listing, apart from any MIDI system so that the rules
// can be checked against plain lists of names; and the creation and safe
// destruction of the MIDI objects themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RtMidiIn;
class RtMidiOut;

enum Direction { OUT = 0, IN = 1 };

// Port name -> index as decimal text, ordered by name; the lowest index wins
// for a name that occurs twice.
using PortList = std::map<std::string, std::string>;

// A view of the system's ports of one direction. Counts and names are read
// afresh on every call, as the system's list may change at any time. The
// names are the system's own, byte for byte: only they tell apart two ports
// whose names are shown alike (see DisplayablePortName).
struct PortNameSource {
    std::function<unsigned int()> count;
    std::function<std::string(unsigned int)> name;

    // The name at a signed index; an index outside the list has no name.
    std::string NameAt(int inIndex) const;
    static PortNameSource FromNames(const std::vector<std::string>& inNames);
};

// Which physical port to open, from the stored index and name. The stored
// name came through JSON, so it is compared with each port's name as shown.
struct PortChoice {
    enum class Outcome {
        NoPorts,           // the system has no port of this direction
        NameMatchesIndex,  // the port at the stored index carries the stored name
        Rescanned,         // index corrected to the highest port of that name (kept when none)
        ListChanged        // the list changed between two readings
    };
    Outcome outcome;
    int index;
    bool indexInRange;  // the chosen index names an existing port
};

PortChoice ChoosePhysicalPort(const PortNameSource& inPorts, int inStoredIndex, const std::string& inStoredName);

// The ports under their names as shown.
PortList BuildPortList(const PortNameSource& inPorts, Direction inDirection);

// Whether two port names name the same port of the same device. The exact
// name first; the ALSA sequencer reports names as "client:port N:M", and a
// device plugged in again may come back under other numbers, so names that
// differ only in that trailing " N:M" match as well.
bool IsExactlyNamed(const std::string& inName, const std::string& inWanted);
bool IsSameDevicePort(const std::string& inName, const std::string& inWanted);

// Where the port of that name is in the list now: the exact name first
// (the highest index, as when a port is chosen), else the first port that
// differs only in its sequencer numbers; -1 when there is none.
int FindPortByName(const PortNameSource& inPorts, const std::string& inWanted);

// The MIDI objects: ALSA sequencer when it can be opened, otherwise JACK.
// Both throw RtMidiError when neither back end can be created.
std::unique_ptr<RtMidiOut> CreateMidiOut();
std::unique_ptr<RtMidiIn> CreateMidiIn();

// Counts the losses of the MIDI server: an object created in an earlier
// epoch belongs to a server that is gone. The JACK library frees such a
// client's state when the next client is opened, so such an object may still
// queue messages (they go nowhere) but must not be asked for ports or closed.
uint64_t MidiServerEpoch();

// Whether the MIDI system can be reached now (always on the ALSA sequencer).
// On JACK this opens the server watch again when a server runs once more; an
// object created while no server ran cannot be used.
bool MidiServerReachable();

// Closes the server watch at the end of the process: a JACK client that
// vanishes without closing holds the server up for seconds. One of a lost
// server is left alone, as any object of it.
void CloseMidiServerWatch();

// On JACK, whatever the library holds leaves in the output's next process
// cycle, all of it at once, and JACK drops what overflows the port there (a
// key's note among it). The start of the server's current cycle, and how many
// messages may be written in one cycle with room to spare; nothing on the ALSA
// sequencer (it keeps what it cannot deliver yet) or while no server answers.
struct MidiCycle {
    uint32_t startFrame;
    size_t messagesPerCycle;
};
std::optional<MidiCycle> CurrentMidiCycle();

// Whether sent messages wait in a buffer of the MIDI library that only the
// server's cycles empty (JACK), rather than in the system (the ALSA sequencer).
bool MidiOutputBuffered();

// Room in the MIDI library's JACK output buffer. RtMidi copies each message
// there (with its length, an int) and its process callback empties all of
// it in every cycle; a send that finds no room spins until there is, for
// ever when no cycle comes (a server that stopped or went without a word).
// So room is counted before each send: what was written since the start of
// the cycle last seen and in the cycle before it (the callback may have run
// before those of the last cycle were written) stays within half the buffer.
class MidiOutputRoom {
public:
    static constexpr size_t kLibraryBuffer = 16384;  // RtMidi's JACK ring buffer

    // Room for a message of inBytes, given the start frame of the server's
    // current cycle (nullopt: not known now, so nothing counts as emptied).
    bool HasRoom(size_t inBytes, std::optional<uint32_t> inCycleStart);
    void Took(size_t inBytes) { mThisCycle += Cost(inBytes); }
    // A new output object starts with an empty buffer.
    void Reset() { *this = MidiOutputRoom(); }

private:
    static size_t Cost(size_t inBytes) { return inBytes + sizeof(int); }
    std::optional<uint32_t> mCycleStart;
    size_t mThisCycle = 0;
    size_t mLastCycle = 0;
};

// Closes the port and lets the back end's process cycle pass before the
// object goes: destroying a JACK client while its process callback runs can
// crash. An object of a lost server is let go without closing.
void DestroyMidiObject(std::unique_ptr<RtMidiOut>& ioObject, uint64_t inEpoch);
void DestroyMidiObject(std::unique_ptr<RtMidiIn>& ioObject, uint64_t inEpoch);

// A port name as text that JSON and log lines can carry: bytes that are not
// valid UTF-8 (a Latin-1 client name, a name cut inside a character) become
// U+FFFD. Lists, log lines and stored settings carry this name; two ports may
// be shown alike, so ports are told apart by their own names.
std::string DisplayablePortName(const std::string& inName);
// The same ports under their names as shown.
PortNameSource ShownNames(const PortNameSource& inPorts);

// Whether the connection that opening a port made still stands (the port
// given by its own name). A port that
// leaves and returns between two looks of the port watch has the same name
// but lost the connection with its first self. Unknown where the MIDI system
// cannot tell (the ALSA sequencer, no server); the watch then goes by names.
enum class PortLink { Connected, Lost, Unknown };
PortLink LinkToPort(Direction inDirection, const std::string& inPortName);

// The object's ports under their own names; none for an object of a lost server.
PortNameSource PortsOf(RtMidiOut& inObject, uint64_t inEpoch);
PortNameSource PortsOf(RtMidiIn& inObject, uint64_t inEpoch);
