// The text of every command frame the plug-in sends to the host. Kept apart
// from the connection so the wire format can be checked without a socket.
// Each function throws nlohmann::json::type_error when a text is not UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace KLDCommandFrames {

extern const char* const kPngDataUrlPrefix;  // "data:image/png;base64,"

std::string Registration(const std::string& inEvent, const std::string& inUuid);
std::string SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget);
std::string SetImage(const std::string& inImage, const std::string& inContext, int inTarget);
std::string SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                    const nlohmann::json& inPayload);
std::string ShowAlert(const std::string& inContext);
std::string ShowOk(const std::string& inContext);
std::string LogMessage(const std::string& inMessage);
std::string GetGlobalSettings(const std::string& inPluginUuid);
std::string SetGlobalSettings(const std::string& inPluginUuid, const nlohmann::json& inSettings);
std::string SetSettings(const nlohmann::json& inSettings, const std::string& inContext);
std::string SetState(int inState, const std::string& inContext);

}  // namespace KLDCommandFrames
