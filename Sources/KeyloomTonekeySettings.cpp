// Per-key settings: read from the host's settings object, stored per
// context, and the fade tables built for keys that fade.
#include "KeyloomTonekey.h"
#include "JsonNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ctime>
#include <fstream>

using nlohmann::json;

namespace {

// Prefix on every log line written while a key's settings are read, checked, stored and reported,
// including by ReadButtonSettings, ReadPlayingExtras, LogButtonDetails and LogFadeSetStored.
const char* const kStorePrefix = "void Tonekey::StoreButtonSettings(): ";

// std::to_string prints a float with six decimals, so a fade time of 1.5 is logged and dumped as
// "1.500000".
std::string FormatFloat(float inValue) { return std::to_string(inValue); }

// Any JSON number (or boolean, as 0 and 1) as an int, fractions truncated;
// other types raise the JSON library's type error.
int ReadInt(const json& inValue) { return JsonNumberToInt(inValue); }

// Booleans give 0 or 1; any other non-number makes get<double> raise the JSON library's type
// error, which leaves this call without storing anything.
float ReadFloat(const json& inValue) {
    if (inValue.is_boolean()) return inValue.get<bool>() ? 1.0f : 0.0f;
    const double value = inValue.get<double>();
    // Beyond the float range the value is infinite (and then refused as a fade).
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The 1-based channel of the usual status bytes (144, 176 and 192 give 1);
// any other status byte gives what the subtraction yields, in 64 bits so that
// no setting can overflow it.
std::string Channel(int inStatusByte, int inBase) {
    // With base 143 a note-on status of 145 gives "2"; a status of 0 gives "-143" rather than
    // wrapping.
    return std::to_string(static_cast<int64_t>(inStatusByte) - inBase);
}

// The day-month-year in brackets names the file, and WriteFile appends, so every dump made on one
// day lands in the same file.
std::string DumpFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct instead of a shared static one.
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof(date), "[%d-%m-%Y]", &local);
    return std::string("debug ") + date + ".txt";
}

std::string DumpTimestamp() {
    const std::time_t now = std::time(nullptr);
    char buffer[32];
    // ctime_r needs at least 26 bytes and ends its text with a newline, so the dump's first line
    // is followed by a blank line once BuildFadeDump adds its own "\n".
    return ctime_r(&now, buffer);
}

}  // namespace

// The whole payload is logged only in debug mode; storing is the same either way.
void KeyloomTonekey::DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                                        const json& inPayload, const std::string& inDeviceID) {
    if (IsDebug())
        Log("void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: " + inContext +
            " with settings: " + inPayload.dump());
    else
        Log("void Tonekey::DidReceiveSettings()");
    StoreButtonSettings(inAction, inContext, inPayload, inDeviceID);
}

// Only keys present in the object overwrite a field; absent keys keep what ioSettings already
// holds, which is the defaults when StoreButtonSettings calls this. ccMode is read last so that it
// can override toggleFade.
void KeyloomTonekey::ReadButtonSettings(const json& inSettings, ButtonSettings& ioSettings) {
    struct IntKey {
        const char* name;
        // A pointer to member, so one loop reads all six int fields by name.
        int ButtonSettings::*field;
    };
    const auto logSetting = [this](const char* key, const std::string& value) {
        if (IsDebug()) Log(std::string(kStorePrefix) + "Setting " + key + " to " + value);
    };
    // A settings value that is not an object counts as having no keys, so every field keeps its
    // value.
    const auto has = [&inSettings](const char* key) { return inSettings.is_object() && inSettings.contains(key); };

    static const IntKey kBytesAndMode[] = {{"statusByte", &ButtonSettings::statusByte},
                                           {"dataByte1", &ButtonSettings::dataByte1},
                                           {"dataByte2", &ButtonSettings::dataByte2},
                                           {"dataByte2Alt", &ButtonSettings::dataByte2Alt},
                                           {"dataByte5", &ButtonSettings::dataByte5},
                                           {"noteOffMode", &ButtonSettings::noteOffMode}};
    for (const IntKey& key : kBytesAndMode) {
        if (!has(key.name)) continue;
        ioSettings.*key.field = ReadInt(inSettings[key.name]);
        logSetting(key.name, std::to_string(ioSettings.*key.field));
    }
    if (has("toggleFade")) {
        // get<bool> takes only a JSON boolean; a number here raises the library's type error.
        ioSettings.toggleFade = inSettings["toggleFade"].get<bool>();
        logSetting("toggleFade", BoolToString(ioSettings.toggleFade));
    }
    if (has("fadeTime")) {
        ioSettings.fadeTime = ReadFloat(inSettings["fadeTime"]);
        logSetting("fadeTime", FormatFloat(ioSettings.fadeTime));
    }
    if (has("fadeCurve")) {
        ioSettings.fadeCurve = ReadFloat(inSettings["fadeCurve"]);
        logSetting("fadeCurve", FormatFloat(ioSettings.fadeCurve));
    }
    ReadPlayingExtras(inSettings, ioSettings);
    if (has("ccMode")) {
        ioSettings.ccMode = ReadInt(inSettings["ccMode"]);
        logSetting("ccMode", std::to_string(ioSettings.ccMode));
        // The CC mode decides whether the key fades, whatever toggleFade said.
        ioSettings.toggleFade = ioSettings.Fades();
        if (IsDebug())
            Log(std::string(kStorePrefix) +
                (ioSettings.toggleFade ? "ccMode is 2 or 3 - setting toggleFade to " + BoolToString(true)
                                       : "ccMode is 0 or 1 - setting toggleFade to " + BoolToString(false)));
    }
}

// Unlike the fields above, these values are checked, and a refusal is logged whether or not debug
// is on, leaving the field at its previous value.
void KeyloomTonekey::ReadPlayingExtras(const json& inSettings, ButtonSettings& ioSettings) {
    if (!inSettings.is_object()) return;
    // A value that cannot be played is refused whole and the key plays
    // without it, as a fade time that cannot be played switches the fade off.
    const auto refuse = [this](const char* inWhy) { Log(std::string(kStorePrefix) + inWhy); };
    if (inSettings.contains("showValue")) {
        const json& value = inSettings["showValue"];
        if (value.is_boolean())
            ioSettings.showValue = value.get<bool>();
        else
            refuse("showValue refused - it is true or false");
    }
    if (inSettings.contains("minHoldMs")) {
        const json& value = inSettings["minHoldMs"];
        // A non-number becomes -1 so that it fails the range test. 2500.7 is kept as 2500
        // (truncated); 5000.5 is refused.
        const double hold = value.is_number() ? value.get<double>() : -1.0;
        if (value.is_number() && hold >= 0.0 && hold <= 5000.0)
            ioSettings.minHoldMs = static_cast<int>(hold);
        else
            refuse("minHoldMs refused - a minimum hold is 0 to 5000 milliseconds");
    }
    if (inSettings.contains("chord")) {
        const json& value = inSettings["chord"];
        const auto isNote = [](const json& note) {
            // Only JSON integers count: 60.0 is a float to the library and is refused, as is 128
            // or -1.
            return note.is_number_integer() && note.get<int64_t>() >= 0 && note.get<int64_t>() <= 127;
        };
        // An empty array passes all_of and stores an empty chord; nine notes are refused.
        if (value.is_array() && value.size() <= 8 && std::all_of(value.begin(), value.end(), isNote))
            ioSettings.chord = value.get<std::vector<int>>();
        else
            refuse("chord refused - a chord is up to 8 notes from 0 to 127; the key plays its own note alone");
    }
}

// What is logged depends on the action; an action other than the ones tested here logs nothing.
void KeyloomTonekey::LogButtonDetails(const ButtonSettings& inSettings) {
    const auto detail = [this, &inSettings](const char* name, const std::string& value) {
        Log(std::string(kStorePrefix) + name + " for " + inSettings.context + " is set to: " + value);
    };
    const std::string& action = inSettings.action;
    if (action == SEND_NOTE_ON || action == SEND_NOTE_ON_TOGGLE) {
        // The bases sit one below the note-on (144), control change (176) and program change (192)
        // status bytes, so channel 1 is printed as 1.
        detail("midiChannel", Channel(inSettings.statusByte, 143));
        detail("dataByte1", std::to_string(inSettings.dataByte1));
        detail("dataByte2", std::to_string(inSettings.dataByte2));
        if (action == SEND_NOTE_ON) detail("noteOffMode", std::to_string(inSettings.noteOffMode));
    } else if (action == SEND_CC || action == SEND_CC_TOGGLE) {
        detail("midiChannel", Channel(inSettings.statusByte, 175));
        detail("dataByte1", std::to_string(inSettings.dataByte1));
        detail("dataByte2", std::to_string(inSettings.dataByte2));
        if (action == SEND_CC_TOGGLE) detail("dataByte2Alt", std::to_string(inSettings.dataByte2Alt));
        detail("toggleFade", BoolToString(inSettings.toggleFade));
        if (inSettings.toggleFade) {
            detail("fadeTime", FormatFloat(inSettings.fadeTime));
            detail("fadeCurve", FormatFloat(inSettings.fadeCurve));
        }
    } else if (action == SEND_PROGRAM_CHANGE) {
        detail("midiChannel", Channel(inSettings.statusByte, 191));
        detail("dataByte1", std::to_string(inSettings.dataByte1));
    } else if (action == SEND_MMC) {
        detail("dataByte5", std::to_string(inSettings.dataByte5));
    }
}

void KeyloomTonekey::StoreButtonSettings(const std::string& inAction, const std::string& inContext,
                                         const json& inPayload, const std::string& inDeviceID) {
    if (IsDebug())
        Log(std::string(kStorePrefix) + "received button settings for " + inContext + ", with action " + inAction +
            ": " + inPayload.dump());
    else
        Log("void Tonekey::StoreButtonSettings()");

    // A fresh record, so keys missing from the payload take the struct's defaults, not the key's
    // earlier values.
    ButtonSettings settings;
    settings.action = inAction;
    settings.context = inContext;
    // A payload that is not an object is refused by the JSON library here,
    // before anything is stored. An object without "settings" stores the defaults.
    const json noSettings = json::object();
    const bool withoutSettings = inPayload.is_object() && !inPayload.contains("settings");
    // The reference may bind to noSettings, which lives to the end of this function.
    const json& source = withoutSettings ? noSettings : inPayload.at("settings");
    ReadButtonSettings(source, settings);

    // The fade is built before the key is touched, and the record and its
    // fade are replaced together: a tick in between would otherwise walk the
    // old fade with the new controller number.
    FadeBuild fade = BuildFadeSet(settings);
    // The dump text is built before the locks are taken and written to disk after they are
    // released, only in debug mode.
    if (fade.usable && IsDebug()) fade.dump = BuildFadeDump(inContext, settings, *fade.usable);
    bool replacedKey = false;
    bool replacedFade = false;
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        // Called before the record is replaced, so the stored record it can see is still the old
        // one.
        EndNoteOfChangedKey(settings);
        {
            // midiSendMutex is taken inside keysMutex, so both are held together only in that
            // order here.
            std::lock_guard<std::mutex> sendLock(midiSendMutex);
            // Each store of any key draws the next number, so a key's version rises with every
            // change.
            keySettingsVersions[inContext] = ++lastKeySettingsVersion;
        }
        auto inserted = storedButtonSettings.emplace(inContext, settings);
        replacedKey = !inserted.second;
        // emplace leaves an existing entry untouched, so an existing record is overwritten
        // explicitly.
        if (replacedKey) inserted.first->second = settings;
        if (fade.refused) inserted.first->second.toggleFade = false;
        // A key that no longer fades keeps no fade that a tick could walk.
        auto oldFade = storedFadeSets.find(inContext);
        replacedFade = oldFade != storedFadeSets.end();
        if (fade.usable) {
            if (replacedFade)
                oldFade->second = std::move(*fade.usable);
            else
                storedFadeSets.emplace(inContext, std::move(*fade.usable));
        } else if (replacedFade) {
            storedFadeSets.erase(oldFade);
        }
    }
    if (replacedKey && IsDebug()) Log(std::string(kStorePrefix) + "Key already exists - replacing");
    if (IsDebug()) LogButtonDetails(settings);

    // Of all actions, only MMC keys have their icon set when settings arrive.
    if (inAction == SEND_MMC) {
        if (IsDebug()) Log(std::string(kStorePrefix) + "inAction == SEND_MMC -> SetActionIcon()");
        SetActionIcon(inAction, inContext, inPayload, inDeviceID);
    }

    if (settings.toggleFade) LogFadeSetStored(fade, replacedFade);
}

// Three results: nothing set when the key does not fade, refused when time or tables are unusable,
// and otherwise a usable FadeSet.
KeyloomTonekey::FadeBuild KeyloomTonekey::BuildFadeSet(const ButtonSettings& inSettings) const {
    FadeBuild build;
    if (!inSettings.toggleFade) return build;
    // A fade that cannot be played (no usable time, or a curve whose tables
    // leave the float range) switches the key's fade off, like a zero time.
    if (!FadeSet::IsUsableFadeTime(inSettings.fadeTime)) {
        build.refused = true;
        return build;
    }
    FadeSet fade(inSettings.dataByte2, inSettings.dataByte2Alt, inSettings.fadeTime, inSettings.fadeCurve,
                 mGlobalSettings->sampleInterval);
    if (!fade.HasFiniteTables()) {
        build.refused = true;
        return build;
    }
    // Only these two CC modes set the direction; any other keeps what the FadeSet constructor
    // chose.
    if (inSettings.Cc() == CcMode::FadeForward) fade.fadeDirection = 1;
    if (inSettings.Cc() == CcMode::FadeBackward) fade.fadeDirection = 0;
    build.usable = std::move(fade);
    return build;
}

// Debug only: a refused fade logs its refusal and writes no file; a usable one appends the
// prepared dump.
void KeyloomTonekey::LogFadeSetStored(const FadeBuild& inFade, bool inReplaced) {
    if (!IsDebug()) return;
    if (inFade.refused) {
        Log(std::string(kStorePrefix) + "fadeTime of 0! - divide by zero error, so ignoring by switching toggleFade off");
        return;
    }
    Log(std::string(kStorePrefix) + "Generating the fade lookup table");
    if (WriteFile(DumpFileName(), inFade.dump))
        Log(std::string(kStorePrefix) + "output file written successfully");
    else
        Log(std::string(kStorePrefix) + "error writing output file");
    if (inReplaced) Log(std::string(kStorePrefix) + "FadeSet already exists - replacing");
}

// Lists only the indices where the floor of the forward table changes, with the distance from the
// previous change. A table 0.2, 0.7, 1.1, 1.9, 3.0 floors to 0, 0, 1, 1, 3: index 0 matches the
// starting 0 and is skipped, index 2 prints value 1 with delta 2, and index 4 prints value 3 with
// delta 2.
std::string KeyloomTonekey::BuildFadeDump(const std::string& inContext, const ButtonSettings& inSettings,
                                          const FadeSet& inFade) const {
    std::string text = DumpTimestamp() + "\n";
    text += "dumping FadeSet for button " + inContext + " with parameters dataByte2 " +
            std::to_string(inSettings.dataByte2) + ", dataByte2Alt " + std::to_string(inSettings.dataByte2Alt) +
            ", fadeTime " + FormatFloat(inSettings.fadeTime) + ", fadeCurve " + FormatFloat(inSettings.fadeCurve) +
            " with sampleInterval " + std::to_string(mGlobalSettings->sampleInterval) + "\n";
    text += "Index\tValue\tDelta\n";
    // Table values are whole floats within the int range give or take one
    // rounding step, so 64 bits hold every one of them.
    int64_t lastValue = 0;
    int64_t lastIndex = 0;
    for (size_t index = 0; index < inFade.forwardTable.size(); ++index) {
        const float value = std::floor(inFade.forwardTable[index]);
        if (value != static_cast<float>(lastValue)) {
            text += std::to_string(index) + "\t" + FormatFloat(value) + "\t" +
                    std::to_string(static_cast<int64_t>(index) - lastIndex) + "\n";
            lastValue = static_cast<int64_t>(value);
            lastIndex = static_cast<int64_t>(index);
        }
    }
    text += "\n";
    return text;
}

// Appends in binary mode, creating the file if needed. It returns false when the file cannot be
// opened or when writing or closing leaves the stream failed.
bool KeyloomTonekey::WriteFile(const std::string& inFileName, const std::string& inText) {
    Log("bool Tonekey::WriteFile()");
    std::ofstream file(inFileName, std::ios::out | std::ios::app | std::ios::binary);
    if (!file.is_open()) {
        Log("bool Tonekey::WriteFile(): couldn't open file " + inFileName);
        return false;
    }
    file << inText;
    file.close();
    // close() sets the fail bit if flushing fails, so a write error is caught here too.
    return !file.fail();
}
