/*
 * Builds each outgoing host frame as compact JSON text, one function per event. Every function
 * except LogMessage fills an nlohmann object and dumps it; the library's default object type keeps
 * members sorted by name, so the text orders members alphabetically however they were added. Each
 * result is a complete frame, ready to send.
 */
#include "KLDCommandFrames.h"

using nlohmann::json;

namespace KLDCommandFrames {

const char* const kPngDataUrlPrefix = "data:image/png;base64,";

namespace {

std::string Serialise(const json& frame) { return frame.dump(); }

std::string WithPngPrefix(const std::string& inImage) {
    const std::string prefix = kPngDataUrlPrefix;
    // An empty image stays empty, and one already carrying the prefix is not prefixed twice; "abc"
    // becomes "data:image/png;base64,abc".
    if (inImage.empty() || inImage.compare(0, prefix.size(), prefix) == 0) return inImage;
    return prefix + inImage;
}

}  // namespace

std::string Registration(const std::string& inEvent, const std::string& inUuid) {
    return Serialise({{"event", inEvent}, {"uuid", inUuid}});
}

std::string SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget) {
    return Serialise({{"context", inContext},
                      {"event", "setTitle"},
                      {"payload", {{"target", inTarget}, {"title", inTitle}}}});
}

std::string SetImage(const std::string& inImage, const std::string& inContext, int inTarget) {
    return Serialise({{"context", inContext},
                      {"event", "setImage"},
                      {"payload", {{"image", WithPngPrefix(inImage)}, {"target", inTarget}}}});
}

std::string SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                    const json& inPayload) {
    // The payload is assigned member by member, so any JSON value is sent as it stands.
    json frame = json::object();
    frame["action"] = inAction;
    frame["context"] = inContext;
    frame["event"] = "sendToPropertyInspector";
    frame["payload"] = inPayload;
    return Serialise(frame);
}

std::string ShowAlert(const std::string& inContext) {
    return Serialise({{"context", inContext}, {"event", "showAlert"}});
}

std::string ShowOk(const std::string& inContext) {
    return Serialise({{"context", inContext}, {"event", "showOk"}});
}

std::string LogMessage(const std::string& inMessage) {
    // Several lines go out with every key press: the frame is written around
    // the serialised text (the same escaping and UTF-8 check as any frame)
    // instead of building and serialising a whole object.
    return R"({"event":"logMessage","payload":{"message":)" + json(inMessage).dump() + "}}";
}

std::string GetGlobalSettings(const std::string& inPluginUuid) {
    // The context here is the plug-in's uuid, not a key's context.
    return Serialise({{"context", inPluginUuid}, {"event", "getGlobalSettings"}});
}

std::string SetGlobalSettings(const std::string& inPluginUuid, const json& inSettings) {
    json frame = json::object();
    frame["context"] = inPluginUuid;
    frame["event"] = "setGlobalSettings";
    frame["payload"] = inSettings;
    return Serialise(frame);
}

std::string SetSettings(const json& inSettings, const std::string& inContext) {
    json frame = json::object();
    frame["context"] = inContext;
    frame["event"] = "setSettings";
    frame["payload"] = inSettings;
    return Serialise(frame);
}

// The state goes out as a number inside the payload object.
std::string SetState(int inState, const std::string& inContext) {
    return Serialise({{"context", inContext}, {"event", "setState"}, {"payload", {{"state", inState}}}});
}

}  // namespace KLDCommandFrames
