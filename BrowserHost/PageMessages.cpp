/*
 * Checks each message a page sends before the host acts on it: the type decides which fields must
 * be present and in range, and settings go to the plug-in model's own checks. Each check returns
 * an empty string when the message is fine, or otherwise a text for the page, and for refused
 * settings it also reports the refused field.
 */
#include "PageMessages.h"

#include "PluginModel.h"

namespace {

// Only JSON integers count, so 3.0 or "3" is refused; both bounds are inclusive.
bool IsIntIn(const json& inValue, long long inLow, long long inHigh) {
    if (!inValue.is_number_integer()) return false;
    const long long value = inValue.get<long long>();
    return value >= inLow && value <= inHigh;
}

// Non-empty text of at most inLimit bytes.
bool IsShortText(const json& inValue, size_t inLimit) {
    return inValue.is_string() && !inValue.get<std::string>().empty() && inValue.get<std::string>().size() <= inLimit;
}

std::string CheckContext(const json& inMessage) {
    if (!inMessage.contains("context") || !IsShortText(inMessage["context"], 64)) return "context: a key's context is needed";
    return "";
}

// Rows run from 0 to inRows - 1: with 4 rows, 4 is out of range, and with 0 rows every row is.
std::string CheckPlace(const json& inMessage, int inRows, int inColumns) {
    if (!inMessage.contains("row") || !IsIntIn(inMessage["row"], 0, inRows - 1)) return "row: out of range";
    if (!inMessage.contains("column") || !IsIntIn(inMessage["column"], 0, inColumns - 1)) return "column: out of range";
    return "";
}

std::string CheckMidi(const json& inBytes) {
    if (!inBytes.is_array() || inBytes.empty() || inBytes.size() > 3) return "bytes: one to three bytes";
    // Only channel messages pass: [144, 60, 100] is accepted, while system status bytes 0xF0 to
    // 0xFF are refused.
    if (!IsIntIn(inBytes[0], 0x80, 0xEF)) return "bytes: a channel message's status byte (128 to 239)";
    for (size_t i = 1; i < inBytes.size(); ++i)
        if (!IsIntIn(inBytes[i], 0, 127)) return "bytes: data bytes are 0 to 127";
    return "";
}

// Copies the refusal's field into outField, so the page can mark it.
std::string Refused(const std::optional<PluginModel::Refusal>& inRefusal, std::string& outField) {
    if (!inRefusal) return "";
    outField = inRefusal->field;
    return inRefusal->text;
}

}  // namespace

std::string CheckKeySettings(const json& inSettings) {
    const auto refusal = PluginModel::CheckKeySettings(inSettings);
    // Only the text; the refusal's field is dropped here.
    return refusal ? refusal->text : "";
}

std::string CheckGlobalSettings(const json& inSettings) {
    const auto refusal = PluginModel::CheckGlobalSettings(inSettings);
    return refusal ? refusal->text : "";
}

std::string CheckPageMessage(const json& inMessage, int inRows, int inColumns) {
    std::string field;
    return CheckPageMessage(inMessage, inRows, inColumns, field);
}

std::string CheckPageMessage(const json& inMessage, int inRows, int inColumns, std::string& outField) {
    // Cleared first, so a message that passes carries no field from an earlier call; only refused
    // settings set it.
    outField.clear();
    if (!inMessage.is_object() || !inMessage.contains("type") || !inMessage["type"].is_string())
        return "a message is an object with a \"type\"";
    const std::string type = inMessage["type"];
    if (type == "assign") {
        if (const std::string bad = CheckPlace(inMessage, inRows, inColumns); !bad.empty()) return bad;
        // A missing action becomes null and fails the string check.
        const json action = inMessage.value("action", json());
        if (!action.is_string() || !PluginModel::FindAction(action.get<std::string>())) return "action: unknown action";
        return "";
    }
    if (type == "remove") return CheckPlace(inMessage, inRows, inColumns);
    if (type == "press" || type == "release") return CheckContext(inMessage);
    if (type == "settings") {
        if (const std::string bad = CheckContext(inMessage); !bad.empty()) return bad;
        return Refused(PluginModel::CheckKeySettings(inMessage.value("settings", json())), outField);
    }
    if (type == "global") return Refused(PluginModel::CheckGlobalSettings(inMessage.value("settings", json())), outField);
    if (type == "inspector") {
        if (const std::string bad = CheckContext(inMessage); !bad.empty()) return bad;
        const json payload = inMessage.value("payload", json());
        if (!payload.is_object() || !payload.contains("event") || !IsShortText(payload["event"], 64))
            return "payload: an object with an \"event\" text";
        return "";
    }
    if (type == "midi") return CheckMidi(inMessage.value("bytes", json()));
    if (type == "hidden" || type == "ports") return "";
    // At most 40 characters of the unknown type go back in the error.
    return "unknown message type \"" + type.substr(0, 40) + "\"";
}
