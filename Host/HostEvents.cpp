/*
 * Builds the JSON events the host sends to the plug-in. Every key event goes through KeyEvent,
 * which puts the event name, action, context and payload beside the one device id kDevice. The
 * device and global-settings events are assembled directly without it.
 */
#include "HostEvents.h"

namespace HostEvents {

namespace {
json KeyEvent(const std::string& inEvent, const std::string& inAction, const std::string& inContext,
              const json& inPayload) {
    return {{"event", inEvent}, {"action", inAction}, {"context", inContext}, {"device", kDevice},
            {"payload", inPayload}};
}

// Both values go in by name, so the order of the two arguments (row first) matters only to
// callers.
json Coordinates(int inRow, int inColumn) { return {{"column", inColumn}, {"row", inRow}}; }
}  // namespace

json DeviceDidConnect(int inRows, int inColumns) {
    return {{"event", "deviceDidConnect"},
            {"device", kDevice},
            {"deviceInfo", {{"name", "Tonekey host grid"}, {"type", 0}, {"size", {{"columns", inColumns}, {"rows", inRows}}}}}};
}

json DeviceDidDisconnect() { return {{"event", "deviceDidDisconnect"}, {"device", kDevice}}; }

json WillAppear(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    // The plain form puts every key at row 0, column 0 and leaves out both isInMultiAction and
    // state.
    return KeyEvent("willAppear", inAction, inContext, {{"settings", inSettings}, {"coordinates", Coordinates(0, 0)}});
}

json WillAppearAt(const std::string& inAction, const std::string& inContext, const json& inSettings, int inRow,
                  int inColumn, std::optional<int> inState) {
    json payload = {{"settings", inSettings}, {"coordinates", Coordinates(inRow, inColumn)}, {"isInMultiAction", false}};
    // State is added only when given, so a one-state key's payload has no "state" field at all.
    if (inState) payload["state"] = *inState;
    return KeyEvent("willAppear", inAction, inContext, payload);
}

json WillDisappear(const std::string& inAction, const std::string& inContext, const json& inSettings, int inRow,
                   int inColumn) {
    return KeyEvent("willDisappear", inAction, inContext,
                    {{"settings", inSettings}, {"coordinates", Coordinates(inRow, inColumn)}, {"isInMultiAction", false}});
}

json DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    return KeyEvent("didReceiveSettings", inAction, inContext, {{"settings", inSettings}});
}

json KeyDown(const std::string& inAction, const std::string& inContext, const json& inSettings,
             std::optional<int> inState, std::optional<int> inUserDesiredState) {
    json payload = {{"settings", inSettings}};
    if (inState) payload["state"] = *inState;
    // Either optional can be present without the other: KeyDown(a, c, s, 1) carries state 1 and no
    // userDesiredState.
    if (inUserDesiredState) payload["userDesiredState"] = *inUserDesiredState;
    return KeyEvent("keyDown", inAction, inContext, payload);
}

json KeyUp(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    return KeyEvent("keyUp", inAction, inContext, {{"settings", inSettings}});
}

json KeyUpWithState(const std::string& inAction, const std::string& inContext, const json& inSettings, int inState) {
    // Unlike KeyUp, this form always carries the state the key had while it was down.
    return KeyEvent("keyUp", inAction, inContext, {{"settings", inSettings}, {"state", inState}});
}

json GlobalSettings(const json& inSettings) {
    // Global settings belong to no key, so this event has no action, context or device.
    return {{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", inSettings}}}};
}

json SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload) {
    // The caller's payload is sent unchanged as the event's payload.
    return KeyEvent("sendToPlugin", inAction, inContext, inPayload);
}

}  // namespace HostEvents
