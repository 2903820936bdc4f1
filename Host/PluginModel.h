// What the host knows about the plug-in, in one place: its actions (ids,
// states, what a fresh key holds), the key and global settings (kind, range,
// what the plug-in plays with when one is left out) and the plug-in's lines
// the host acts on. Checks, pages and front ends read it from here, so a new
// setting or a reworded line is one edit.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Actions {
inline const std::string kNoteOn = "org.tonekey.midi.noteon";
inline const std::string kNoteOnToggle = "org.tonekey.midi.noteontoggle";
inline const std::string kCC = "org.tonekey.midi.cc";
inline const std::string kCCToggle = "org.tonekey.midi.cctoggle";
inline const std::string kProgramChange = "org.tonekey.midi.programchange";
inline const std::string kMMC = "org.tonekey.midi.mmc";

// Keys of these actions have two states, which the host flips on release.
bool HasTwoStates(const std::string& inAction);
}  // namespace Actions

namespace PluginModel {
using nlohmann::json;

// MIDI has sixteen channels; an action's status byte is its base plus one less.
constexpr int kChannels = 16;

enum class Kind { Flag, Integer, Number, Text, Notes };

struct SettingSpec {
    std::string name;          // as the settings object names it
    Kind kind;
    double low = 0, high = 0;  // Integer, Number: the value; Text: the length; Notes: each note
    size_t most = 0;           // Notes: how many at most
    json absent;               // what the plug-in plays with when the setting is left out
    bool optional = false;     // left out while at `absent`, so older keys play as before
};

struct ActionSpec {
    std::string id;
    int states;                         // 2: the host flips the state on release
    int channelBase;                    // status byte of channel 1; 0: the action has no channel
    std::vector<std::string> settings;  // the key settings it uses, in the order a page shows them
    json fresh;                         // what a newly assigned key holds
};

const std::vector<ActionSpec>& ActionTable();
const std::vector<SettingSpec>& KeySettingTable();
const std::vector<SettingSpec>& GlobalSettingTable();
const ActionSpec* FindAction(const std::string& inId);  // null: not an action of the plug-in

// A refused value: the setting it concerns and the text a person reads.
struct Refusal {
    std::string field;
    std::string text;
};
std::optional<Refusal> CheckKeySettings(const json& inSettings);
std::optional<Refusal> CheckGlobalSettings(const json& inSettings);

// The plug-in's lines the host acts on.
enum class PortDirection { Out, In };
struct PortNotice {
    PortDirection direction;
    std::string name;
    bool present;
};
struct LineReading {
    bool trace = false;        // one of the lines per incoming MIDI message
    bool problem = false;      // a person should notice it
    bool outputReady = false;  // the output is open: the moment to listen to it
    bool midiSent = false;     // the line per outgoing MIDI message (without verbose logging)
    std::optional<PortNotice> port;  // a chosen port left or came back
};
LineReading ReadLine(const std::string& inLine);

// {"type":"port","direction":"out"|"in","name":...,"present":...}
json ToJson(const PortNotice& inPort);
// The tables as pages read them.
json Describe();
}  // namespace PluginModel
