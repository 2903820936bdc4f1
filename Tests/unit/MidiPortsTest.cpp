/*
 * Tests the port helpers in MidiPorts: picking a physical port from a stored index and name,
 * building the name-to-index list, finding a returning port by name, making port names showable,
 * and counting room in the library's output buffer. Port names reach the helpers through a
 * PortNameSource, built from a fixed list with FromNames or by setting its count and name
 * callables directly. The name callable lets a test return different names on repeated reads.
 * Expected results are compared as strings or vectors, so a failed case prints everything that was
 * chosen.
 */
#include "MidiPorts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Outcome = PortChoice::Outcome;

// Gives each outcome a readable name for failure messages; the switch has no default, so a value
// outside the four enumerators falls out of it to "?".
const char* NameOf(Outcome inOutcome) {
    switch (inOutcome) {
        case Outcome::NoPorts: return "NoPorts";
        case Outcome::NameMatchesIndex: return "NameMatchesIndex";
        case Outcome::Rescanned: return "Rescanned";
        case Outcome::ListChanged: return "ListChanged";
    }
    return "?";
}

// Puts the outcome, index and range flag into one string, so a single EXPECT_EQ checks all three
// and a mismatch shows every field.
std::string Describe(const PortChoice& inChoice) {
    return std::string(NameOf(inChoice.outcome)) + " index " + std::to_string(inChoice.index) +
           (inChoice.indexInRange ? " in range" : " out of range");
}

// If the stored name is at the stored index, that index is kept. Otherwise the list is rescanned
// and the highest index with that name wins. For example, Beta is at 0 and 3 while the stored
// index 1 holds Alpha, so the result is 3. If the name is nowhere, the stored index is kept and
// only flagged as out of range.
TEST(ChoosePhysicalPort, ReconcilesTheStoredIndexWithTheStoredName) {
    const std::vector<std::string> abc = {"Alpha", "Beta", "Gamma"};
    const struct {
        const char* what;
        std::vector<std::string> ports;
        int storedIndex;
        std::string storedName;
        PortChoice expected;
    } cases[] = {
        {"name at the stored index", abc, 1, "Beta", {Outcome::NameMatchesIndex, 1, true}},
        {"only port", {"Alpha"}, 0, "Alpha", {Outcome::NameMatchesIndex, 0, true}},
        {"port moved", abc, 2, "Beta", {Outcome::Rescanned, 1, true}},
        {"name twice: highest wins", {"Beta", "Alpha", "Gamma", "Beta"}, 1, "Beta", {Outcome::Rescanned, 3, true}},
        {"name nowhere, index valid", abc, 1, "Delta", {Outcome::Rescanned, 1, true}},
        {"name nowhere, index beyond the list", abc, 5, "Delta", {Outcome::Rescanned, 5, false}},
        {"name nowhere, index just past the end", abc, 3, "Delta", {Outcome::Rescanned, 3, false}},
        {"index beyond the list, name found", abc, 7, "Gamma", {Outcome::Rescanned, 2, true}},
        // A missing port has no name, so an empty stored name "matches" it.
        {"empty name, index beyond the list", abc, 3, "", {Outcome::NameMatchesIndex, 3, false}},
        {"empty name, negative index", abc, -1, "", {Outcome::NameMatchesIndex, -1, false}},
        {"negative index, name found", abc, -1, "Gamma", {Outcome::Rescanned, 2, true}},
        {"negative index, name nowhere", abc, -1, "Delta", {Outcome::Rescanned, -1, false}},
        {"names compare with letter case", {"alpha", "ALPHA"}, 0, "Alpha", {Outcome::Rescanned, 0, true}},
        {"names compare whole", {"Alpha 1", "Alpha"}, 0, "Alpha", {Outcome::Rescanned, 1, true}},
        {"a port without a name", {"", "Alpha"}, 0, "", {Outcome::NameMatchesIndex, 0, true}},
        // A stored name came through JSON: a name that is not UTF-8 is
        // stored as shown, with U+FFFD for the byte.
        {"stored as shown, at its index", {"Alpha", "Ger\xe4t:in"}, 1, "Ger\xef\xbf\xbdt:in",
         {Outcome::NameMatchesIndex, 1, true}},
        {"stored as shown, port moved", {"Ger\xe4t:in", "Alpha"}, 1, "Ger\xef\xbf\xbdt:in",
         {Outcome::Rescanned, 0, true}},
    };
    // Each case gets a fresh fixed-name source, so no reading carries over between cases.
    for (const auto& c : cases) {
        const PortChoice choice = ChoosePhysicalPort(PortNameSource::FromNames(c.ports), c.storedIndex, c.storedName);
        EXPECT_EQ(Describe(choice), Describe(c.expected)) << c.what;
    }
}

// An empty list gives NoPorts for any index. This includes an empty stored name, which in a
// non-empty list would "match" a missing port.
TEST(ChoosePhysicalPort, NoPortsAtAll) {
    for (const int storedIndex : {0, 2, -1}) {
        const PortChoice choice = ChoosePhysicalPort(PortNameSource::FromNames({}), storedIndex, "Alpha");
        EXPECT_EQ(choice.outcome, Outcome::NoPorts) << storedIndex;
        EXPECT_FALSE(choice.indexInRange) << storedIndex;
    }
    EXPECT_EQ(ChoosePhysicalPort(PortNameSource::FromNames({}), 0, "").outcome, Outcome::NoPorts);
}

// The system's list may change between two readings of the same index.
TEST(ChoosePhysicalPort, ANameThatAppearsOnTheSecondReadingMeansTheListChanged) {
    // The counter sits behind a shared_ptr, so the lambda's captured copy and the test read and
    // write the same int.
    auto readsOfIndex2 = std::make_shared<int>(0);
    PortNameSource changing;
    changing.count = [] { return 3u; };
    // Index 2 reads "Gamma" the first time and "Beta" every time after. The stored name is
    // therefore absent on the first check and present on the rescan.
    changing.name = [readsOfIndex2](unsigned int i) -> std::string {
        if (i == 0) return "Alpha";
        if (i == 1) return "Delta";
        return ++*readsOfIndex2 == 1 ? "Gamma" : "Beta";
    };
    // A name absent at the index but found there on the rescan must be reported as ListChanged.
    // The index is kept but not trusted, and index 2 is read exactly twice.
    const PortChoice choice = ChoosePhysicalPort(changing, 2, "Beta");
    EXPECT_EQ(Describe(choice), "ListChanged index 2 out of range");
    EXPECT_EQ(*readsOfIndex2, 2);
}

using Entry = std::pair<std::string, std::string>;

// The list in its iteration order.
std::vector<Entry> Entries(const PortList& inList) { return {inList.begin(), inList.end()}; }

// Entries come out sorted by name bytes, so uppercase sorts before lowercase. A repeated name
// keeps its lowest index, given as a string. For example, {"b","a","b"} gives a→"1" and b→"0". The
// eleven-port case shows the order follows names, not indices.
TEST(BuildPortList, ListsEachNameOnceInNameOrderWithItsLowestIndex) {
    const struct {
        std::vector<std::string> ports;
        std::vector<Entry> entries;
    } cases[] = {
        {{"Alpha"}, {{"Alpha", "0"}}},
        {{"b", "a", "b"}, {{"a", "1"}, {"b", "0"}}},
        {{"beta", "Alpha", "alpha", "Beta", "beta"}, {{"Alpha", "1"}, {"Beta", "3"}, {"alpha", "2"}, {"beta", "0"}}},
        {{"p", "p", "p"}, {{"p", "0"}}},
        // Listed as shown; two names shown alike are one entry.
        {{"Ger\x84t:in", "Ger\xe4t:in"}, {{"Ger\xef\xbf\xbdt:in", "0"}}},
        {{""}, {{"", "0"}}},
        {{"k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a"},
         {{"a", "10"}, {"b", "9"}, {"c", "8"}, {"d", "7"}, {"e", "6"}, {"f", "5"}, {"g", "4"}, {"h", "3"},
          {"i", "2"}, {"j", "1"}, {"k", "0"}}},
    };
    // With ports present, both directions must give the same entries.
    for (const auto& c : cases) {
        for (const Direction direction : {OUT, IN}) {
            EXPECT_EQ(Entries(BuildPortList(PortNameSource::FromNames(c.ports), direction)), c.entries)
                << c.ports.size() << " ports, direction " << direction;
        }
    }
}

// An empty list still yields one entry, an error text with value "0", worded for the direction
// asked.
TEST(BuildPortList, WithoutPortsHoldsOnlyTheErrorEntryOfItsDirection) {
    EXPECT_EQ(Entries(BuildPortList(PortNameSource::FromNames({}), OUT)),
              (std::vector<Entry>{{"ERROR - no MIDI output port available", "0"}}));
    EXPECT_EQ(Entries(BuildPortList(PortNameSource::FromNames({}), IN)),
              (std::vector<Entry>{{"ERROR - no MIDI input port available", "0"}}));
}

// A port that left and came back is found again by name: exactly, or on the
// ALSA sequencer by a name that differs only in its client and port numbers.
TEST(FindPortByName, FindsAReturningPortByItsName) {
    // A result of -1 means not found. An exact name wins, and among duplicates the last one wins.
    // A loose match ignores only a trailing space plus "client:port" numbers, and the first loose
    // candidate wins. Prefixes and numbers without the space never match.
    const struct {
        const char* what;
        std::vector<std::string> ports;
        std::string wanted;
        int expected;
    } cases[] = {
        {"JACK name, same place", {"system:midi_playback_1", "synth:in"}, "synth:in", 1},
        {"JACK name, new place", {"synth:in", "system:midi_playback_1"}, "synth:in", 0},
        {"JACK name gone", {"system:midi_playback_1"}, "synth:in", -1},
        {"JACK names never match loosely", {"synth:in2"}, "synth:in", -1},
        {"ALSA, same numbers", {"Midi Through:Midi Through Port-0 14:0", "Synth:Synth MIDI 1 20:0"},
         "Synth:Synth MIDI 1 20:0", 1},
        {"ALSA, new client number", {"Midi Through:Midi Through Port-0 14:0", "Synth:Synth MIDI 1 24:0"},
         "Synth:Synth MIDI 1 20:0", 1},
        {"ALSA, new port number", {"Synth:Synth MIDI 1 20:1"}, "Synth:Synth MIDI 1 20:0", 0},
        {"exact name before a loose one", {"Synth:Synth MIDI 1 24:0", "Synth:Synth MIDI 1 20:0"},
         "Synth:Synth MIDI 1 20:0", 1},
        {"two ports of one name: the last, as when a port is chosen", {"dup:out", "other:in", "dup:out"}, "dup:out", 2},
        {"two loose candidates: the first", {"Synth:Synth MIDI 1 24:0", "Synth:Synth MIDI 1 28:0"},
         "Synth:Synth MIDI 1 20:0", 0},
        {"a name that is a prefix of another", {"Synth:Synth MIDI 12 20:0"}, "Synth:Synth MIDI 1 20:0", -1},
        {"another that is a prefix of the name", {"Synth:Synth MIDI 20:0"}, "Synth:Synth MIDI 1 20:0", -1},
        {"numbers without the space are part of the name", {"Synth:port20:0"}, "Synth:port14:0", -1},
        {"no ports", {}, "synth:in", -1},
        {"a name that is not UTF-8, by its own bytes", {"Ger\x84t:in", "Ger\xe4t:in", "Ger\xfct:in"}, "Ger\xe4t:in", 1},
        {"never by the name shown", {"Ger\xef\xbf\xbdt:in"}, "Ger\xe4t:in", -1},
        {"nothing wanted", {""}, "", -1},
    };
    // The lookup compares raw port bytes, never the U+FFFD form shown to users.
    for (const auto& c : cases) {
        EXPECT_EQ(FindPortByName(PortNameSource::FromNames(c.ports), c.wanted), c.expected) << c.what;
    }
}

// Invalid UTF-8 bytes become U+FFFD (EF BF BD). This includes a multibyte character cut short at
// the end of the string, while valid UTF-8 passes through unchanged.
TEST(MidiPortsTest, PortNamesAreMadeFitForJsonAndLogText) {
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain", "synth:in", "synth:in"},
        {"UTF-8 kept", "caf\xc3\xa9:in", "caf\xc3\xa9:in"},
        {"a Latin-1 byte", "caf\xe9:in", "caf\xef\xbf\xbd:in"},
        {"a character cut by a length limit", std::string("ab\xe2\x82", 4), "ab\xef\xbf\xbd"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayablePortName(c.name), c.shown) << c.what;
}

// Room in the library's buffer: what went in since the cycle last seen and
// in the one before counts, up to half the buffer (8192 bytes, each 3-byte
// message taking 7); a cycle not known empties nothing.
TEST(MidiPortsTest, TheLibrarysBufferIsCountedAcrossTwoCycles) {
    // Half the buffer holds floor(8192 / 7) = 1170 three-byte messages. In the third case, cycle
    // 64 takes 1000. Cycle 128 adds 170, reaching 1170. Cycle 192 frees cycle 64's 1000, leaving
    // 170 counted, so its 1000 all fit: 1000 + 170 + 1000 = 2170.
    const struct {
        const char* what;
        std::vector<std::optional<uint32_t>> cycles;  // the cycle at each send of a 3-byte message
        size_t taken;                                 // how many of them found room
    } cases[] = {
        {"one cycle holds 1170", std::vector<std::optional<uint32_t>>(1200, 64u), 1170},
        {"no cycle known", std::vector<std::optional<uint32_t>>(1200, std::nullopt), 1170},
        {"each new cycle frees what came before the last (1000, 170, 1000)", [] {
             std::vector<std::optional<uint32_t>> cycles(1000, 64u);
             cycles.insert(cycles.end(), 1000, 128u);
             cycles.insert(cycles.end(), 1000, 192u);
             return cycles;
         }(), 2170},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty counter, so earlier cases leave nothing counted.
        MidiOutputRoom room;
        size_t taken = 0;
        for (const std::optional<uint32_t>& cycle : c.cycles)
            if (room.HasRoom(3, cycle)) {
                room.Took(3);
                ++taken;
            }
        EXPECT_EQ(taken, c.taken) << c.what;
    }
    MidiOutputRoom room;
    // Fills exactly to the 1170-message limit without naming a cycle. One more 3-byte message then
    // finds no room, and after Reset it does.
    for (int i = 0; i < 1170; ++i) room.Took(3);
    EXPECT_FALSE(room.HasRoom(3, 64u));
    room.Reset();
    EXPECT_TRUE(room.HasRoom(3, 64u)) << "a new output object starts empty";
}

}  // namespace
