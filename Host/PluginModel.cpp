/*
 * Holds the tables of the plug-in's actions and settings, checks settings objects against them,
 * sorts the plug-in's log lines into a LineReading, and describes it all as JSON. Key and global
 * checks share one walk: each member name is looked up in its table and its value tested by the
 * spec's kind, stopping at the first refusal. ReadLine tries the recognisers in table order, keeps
 * only the first match, and then scans the line for problem words on its own. Describe reads the
 * same tables the checks use. Each table is a function-local static built on its first call.
 */
#include "PluginModel.h"

#include <algorithm>
#include <cctype>

namespace PluginModel {
namespace {

// Each builder fills SettingSpec as name, kind, low, high, most, absent, optional; bounds are
// stored as doubles even for integers and text lengths.
SettingSpec Flag(const std::string& inName, bool inAbsent, bool inOptional = false) {
    return {inName, Kind::Flag, 0, 0, 0, inAbsent, inOptional};
}
SettingSpec Integer(const std::string& inName, long long inLow, long long inHigh, long long inAbsent,
                    bool inOptional = false) {
    return {inName, Kind::Integer, double(inLow), double(inHigh), 0, inAbsent, inOptional};
}
SettingSpec Number(const std::string& inName, double inLow, double inHigh, double inAbsent) {
    return {inName, Kind::Number, inLow, inHigh, 0, inAbsent, false};
}
SettingSpec Text(const std::string& inName, size_t inShortest, size_t inLongest, const std::string& inAbsent) {
    return {inName, Kind::Text, double(inShortest), double(inLongest), 0, inAbsent, false};
}
// A chord is at most inMost notes, each a whole number from 0 to 127; its absent value is an empty
// array, and it is always optional.
SettingSpec Notes(const std::string& inName, size_t inMost) {
    return {inName, Kind::Notes, 0, 127, inMost, json::array(), true};
}

// Linear search in which the first entry with the name wins; returns null when the table has no
// such name.
const SettingSpec* Find(const std::vector<SettingSpec>& inTable, const std::string& inName) {
    for (const SettingSpec& setting : inTable)
        if (setting.name == inName) return &setting;
    return nullptr;
}

// A double such as 60.0 is refused even though it is whole, because it is not stored as a JSON
// integer. The bounds are cast back to long long: statusByte 128..239 accepts 144 and refuses 240
// and 144.0.
bool IsIntegerIn(const json& inValue, double inLow, double inHigh) {
    if (!inValue.is_number_integer()) return false;
    const long long value = inValue.get<long long>();
    return value >= static_cast<long long>(inLow) && value <= static_cast<long long>(inHigh);
}

// Number accepts both JSON integers and doubles. Text bounds limit the string's byte length, so
// portName (1..63) refuses "". Notes checks the count before looking at any element.
bool Accepts(const SettingSpec& inSpec, const json& inValue) {
    switch (inSpec.kind) {
        case Kind::Flag:
            return inValue.is_boolean();
        case Kind::Integer:
            return IsIntegerIn(inValue, inSpec.low, inSpec.high);
        case Kind::Number: {
            if (!inValue.is_number()) return false;
            const double value = inValue.get<double>();
            return value >= inSpec.low && value <= inSpec.high;
        }
        case Kind::Text: {
            if (!inValue.is_string()) return false;
            const size_t length = inValue.get_ref<const std::string&>().size();
            return length >= inSpec.low && length <= inSpec.high;
        }
        case Kind::Notes:
            if (!inValue.is_array() || inValue.size() > inSpec.most) return false;
            return std::all_of(inValue.begin(), inValue.end(),
                               [&](const json& note) { return IsIntegerIn(note, inSpec.low, inSpec.high); });
    }
    return false;
}

// The settings object's own order decides which refusal a person reads first.
std::optional<Refusal> Check(const json& inSettings, const std::vector<SettingSpec>& inTable,
                             const std::string& inUnknown) {
    // An empty object passes. A name not in the table is refused before its value is looked at.
    if (!inSettings.is_object()) return Refusal{"settings", "settings: an object is needed"};
    for (const auto& [name, value] : inSettings.items()) {
        const SettingSpec* setting = Find(inTable, name);
        if (!setting) return Refusal{name, name + ": " + inUnknown};
        if (!Accepts(*setting, value)) return Refusal{name, name + ": value out of range"};
    }
    return std::nullopt;
}

const char* KindName(Kind inKind) {
    switch (inKind) {
        case Kind::Flag: return "flag";
        case Kind::Integer: return "integer";
        case Kind::Number: return "number";
        case Kind::Text: return "text";
        case Kind::Notes: return "notes";
    }
    return "";
}

// Integer, text and notes bounds come out as whole numbers, number bounds as doubles. For example,
// minHoldMs gives {"kind":"integer","absent":0,"min":0,"max":5000,"optional":true}. Entries are
// keyed by name.
json DescribeSettings(const std::vector<SettingSpec>& inTable) {
    json described = json::object();
    for (const SettingSpec& spec : inTable) {
        json entry = {{"kind", KindName(spec.kind)}, {"absent", spec.absent}};
        if (spec.kind == Kind::Integer || spec.kind == Kind::Text || spec.kind == Kind::Notes) {
            entry["min"] = static_cast<long long>(spec.low);
            entry["max"] = static_cast<long long>(spec.high);
        } else if (spec.kind == Kind::Number) {
            entry["min"] = spec.low;
            entry["max"] = spec.high;
        }
        if (spec.kind == Kind::Notes) entry["most"] = spec.most;
        if (spec.optional) entry["optional"] = true;
        described[spec.name] = entry;
    }
    return described;
}

// How a recogniser matches: the whole line, its start, or its start and end
// around a name.
enum class Match { Exact, Prefix, Around };
// For Around, apply receives the text between head and tail; for Exact and Prefix it receives an
// empty string.
struct Recogniser {
    Match match;
    const char* head;
    const char* tail;
    void (*apply)(LineReading&, std::string);
};

// The same notice shape is used for both cases; present is false for a port that went away and
// true for one that came back.
void PortGone(LineReading& ioReading, PortDirection inDirection, std::string inName) {
    ioReading.port = PortNotice{inDirection, std::move(inName), false};
}
void PortBack(LineReading& ioReading, PortDirection inDirection, std::string inName) {
    ioReading.port = PortNotice{inDirection, std::move(inName), true};
}

// Both tails begin with the closing quote, so the name is whatever lies between "port '" and that
// quote, quotes excluded.
const char* const kGone = "' is gone - waiting for it to return";
const char* const kBack = "' is back";

// The plug-in writes these; its class shows under two names in its lines.
const Recogniser kLines[] = {
    {Match::Exact, "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", "",
     [](LineReading& r, std::string) { r.outputReady = true; }},
    {Match::Around, "MIDI OUT port '", kGone,
     [](LineReading& r, std::string name) { PortGone(r, PortDirection::Out, std::move(name)); }},
    {Match::Around, "MIDI IN port '", kGone,
     [](LineReading& r, std::string name) { PortGone(r, PortDirection::In, std::move(name)); }},
    {Match::Around, "MIDI OUT port '", kBack,
     [](LineReading& r, std::string name) { PortBack(r, PortDirection::Out, std::move(name)); }},
    {Match::Around, "MIDI IN port '", kBack,
     [](LineReading& r, std::string name) { PortBack(r, PortDirection::In, std::move(name)); }},
    {Match::Prefix, "void KeyloomTonekey::HandleMidiInput()", "", [](LineReading& r, std::string) { r.trace = true; }},
    {Match::Prefix, "void KeyloomTonekey::GetMidiInput()", "", [](LineReading& r, std::string) { r.trace = true; }},
    {Match::Exact, "void Tonekey::SendMidiMessage()", "", [](LineReading& r, std::string) { r.midiSent = true; }},
};

// These are matched as lower-case substrings anywhere in a lowered line, so "fail" also catches
// "failed" and "failure".
const char* const kProblemWords[] = {"error",   "wrong",   "refused", "fail",       "cannot",
                                     "could not", "is gone", "exited",  "not running"};

// rfind starting at position 0 can only match at the very start.
bool StartsWith(const std::string& inText, const std::string& inHead) { return inText.rfind(inHead, 0) == 0; }

bool EndsWith(const std::string& inText, const std::string& inTail) {
    return inText.size() >= inTail.size() && inText.compare(inText.size() - inTail.size(), inTail.size(), inTail) == 0;
}

// The name between head and tail when the line is of that shape.
std::optional<std::string> Between(const std::string& inLine, const std::string& inHead, const std::string& inTail) {
    // The length check keeps head and tail from overlapping. A line that is exactly head plus tail
    // gives an empty name. For example, "MIDI IN port 'Pad' is back" gives "Pad".
    if (inLine.size() < inHead.size() + inTail.size() || !StartsWith(inLine, inHead) || !EndsWith(inLine, inTail))
        return std::nullopt;
    return inLine.substr(inHead.size(), inLine.size() - inHead.size() - inTail.size());
}

bool SaysProblem(const std::string& inLine) {
    std::string lowered = inLine;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : kProblemWords)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// Each entry is id, number of states, channel base status byte (0 when the action has none), the
// names of the settings it uses, and the fresh defaults.
const std::vector<ActionSpec>& ActionTable() {
    // `fresh` is the plug-in's own defaults written out, so a page shows them;
    // its JSON types are what the host has always stored (1.0 is a double).
    static const std::vector<ActionSpec> kTable = {
        {Actions::kNoteOn, 1, 144, {"statusByte", "dataByte1", "dataByte2", "noteOffMode", "minHoldMs", "chord"},
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}}},
        {Actions::kNoteOnToggle, 2, 144, {"statusByte", "dataByte1", "dataByte2", "chord"},
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}}},
        {Actions::kCC, 1, 176,
         {"statusByte", "dataByte1", "dataByte2", "ccMode", "dataByte2Alt", "minHoldMs", "fadeTime", "fadeCurve",
          "showValue"},
         {{"statusByte", 176}, {"dataByte1", 1}, {"dataByte2", 127}, {"dataByte2Alt", 0}, {"ccMode", 0},
          {"fadeTime", 1.0}, {"fadeCurve", 0}}},
        {Actions::kCCToggle, 2, 176,
         {"statusByte", "dataByte1", "dataByte2", "dataByte2Alt", "toggleFade", "fadeTime", "fadeCurve", "showValue"},
         {{"statusByte", 176}, {"dataByte1", 1}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"toggleFade", false},
          {"fadeTime", 1.0}, {"fadeCurve", 0}}},
        {Actions::kProgramChange, 1, 192, {"statusByte", "dataByte1"}, {{"statusByte", 192}, {"dataByte1", 0}}},
        {Actions::kMMC, 1, 0, {"dataByte5"}, {{"dataByte5", 2}}},
    };
    return kTable;
}

// One table serves every action. CheckKeySettings accepts any name listed here, whichever action
// the settings belong to; the per-action lists are used only in Describe.
const std::vector<SettingSpec>& KeySettingTable() {
    static const std::vector<SettingSpec> kTable = {
        Integer("statusByte", 128, 239, 144),
        Integer("dataByte1", 0, 127, 0),
        Integer("dataByte2", 0, 127, 0),
        Integer("dataByte2Alt", 0, 127, 0),
        Integer("dataByte5", 0, 127, 0),
        Integer("noteOffMode", 0, 2, 0),
        Integer("ccMode", 0, 3, 0),
        Flag("toggleFade", false),
        // What the host offers. The plug-in itself plays fades of up to an
        // hour and switches a longer one off; a minute is what a page needs.
        Number("fadeTime", 0.01, 60.0, 0.0),
        Number("fadeCurve", -20.0, 20.0, 0.0),
        Flag("showValue", false, /*inOptional=*/true),
        Integer("minHoldMs", 0, 5000, 0, /*inOptional=*/true),
        Notes("chord", 8),
    };
    return kTable;
}

// Port indexes and names are checked only for type and range here, not against the ports that
// actually exist.
const std::vector<SettingSpec>& GlobalSettingTable() {
    static const std::vector<SettingSpec> kTable = {
        Flag("printDebug", false),
        Flag("useVirtualPort", false),
        Text("portName", 1, 63, "Keyloom MIDI"),
        Integer("selectedOutPortIndex", 0, 1023, 0),
        Integer("selectedInPortIndex", 0, 1023, 0),
        Text("selectedOutPortName", 0, 255, ""),
        Text("selectedInPortName", 0, 255, ""),
    };
    return kTable;
}

// Returns null for an id that is not in the table.
const ActionSpec* FindAction(const std::string& inId) {
    for (const ActionSpec& action : ActionTable())
        if (action.id == inId) return &action;
    return nullptr;
}

// The text passed in is what follows "name: " in the refusal for an unknown name.
std::optional<Refusal> CheckKeySettings(const json& inSettings) {
    return Check(inSettings, KeySettingTable(), "not a setting of a key");
}

std::optional<Refusal> CheckGlobalSettings(const json& inSettings) {
    return Check(inSettings, GlobalSettingTable(), "not a global setting");
}

// The first recogniser that matches ends the search. A line can still set a flag or port and also
// be marked a problem. For example, "MIDI IN port 'Pad' is gone - waiting for it to return" gives
// port {In, "Pad", false}, and problem is true through "is gone".
LineReading ReadLine(const std::string& inLine) {
    LineReading reading;
    for (const Recogniser& line : kLines) {
        // Exact needs the whole line to equal the head, while Prefix allows text after it.
        if (line.match == Match::Exact && inLine == line.head) {
            line.apply(reading, "");
            break;
        }
        if (line.match == Match::Prefix && StartsWith(inLine, line.head)) {
            line.apply(reading, "");
            break;
        }
        if (line.match == Match::Around) {
            if (auto name = Between(inLine, line.head, line.tail)) {
                line.apply(reading, std::move(*name));
                break;
            }
        }
    }
    reading.problem = SaysProblem(inLine);
    return reading;
}

// Direction is written as "out" or "in"; any direction other than Out is written as "in".
json ToJson(const PortNotice& inPort) {
    return {{"type", "port"},
            {"direction", inPort.direction == PortDirection::Out ? "out" : "in"},
            {"name", inPort.name},
            {"present", inPort.present}};
}

// The channel block appears only for actions with a nonzero base; MMC, with base 0, has none. For
// example, note-on shows base 144 with kChannels channels.
json Describe() {
    json actions = json::array();
    for (const ActionSpec& action : ActionTable()) {
        json entry = {{"id", action.id}, {"states", action.states}, {"settings", action.settings},
                      {"fresh", action.fresh}};
        if (action.channelBase != 0) entry["channel"] = {{"base", action.channelBase}, {"count", kChannels}};
        actions.push_back(entry);
    }
    return {{"actions", actions},
            {"keySettings", DescribeSettings(KeySettingTable())},
            {"globalSettings", DescribeSettings(GlobalSettingTable())}};
}

}  // namespace PluginModel

// Returns false for an unknown action id as well as for a one-state action; in the table, only the
// two toggles have two states.
bool Actions::HasTwoStates(const std::string& inAction) {
    const PluginModel::ActionSpec* action = PluginModel::FindAction(inAction);
    return action && action->states == 2;
}
