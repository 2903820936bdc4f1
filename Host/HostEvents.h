// The events a host sends to the plug-in, built as the Keyloom host builds
// them, and the plug-in's action identifiers as the host knows them.
#pragma once

#include "PluginModel.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using nlohmann::json;

namespace HostEvents {
// The one device a substitute host shows: a grid of keys.
inline const std::string kDevice = "DEV1";

json DeviceDidConnect(int inRows, int inColumns);
json DeviceDidDisconnect();
json WillAppear(const std::string& inAction, const std::string& inContext, const json& inSettings);
// With the key's place on the grid and, for keys with two states, its state.
json WillAppearAt(const std::string& inAction, const std::string& inContext, const json& inSettings, int inRow,
                  int inColumn, std::optional<int> inState);
json WillDisappear(const std::string& inAction, const std::string& inContext, const json& inSettings, int inRow,
                   int inColumn);
json DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inSettings);
json KeyDown(const std::string& inAction, const std::string& inContext, const json& inSettings,
             std::optional<int> inState = std::nullopt, std::optional<int> inUserDesiredState = std::nullopt);
json KeyUp(const std::string& inAction, const std::string& inContext, const json& inSettings);
json KeyUpWithState(const std::string& inAction, const std::string& inContext, const json& inSettings, int inState);
json GlobalSettings(const json& inSettings);
json SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload);
}  // namespace HostEvents
