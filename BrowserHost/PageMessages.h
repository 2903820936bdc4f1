// What a page may ask of the host, checked before anything changes: the
// message's type, the type and range of every field, and its size. A message
// that fails gets an error back and changes nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;

// The largest message a page may send, in bytes.
constexpr size_t kMaxPageMessage = 64 * 1024;

// An empty text when the message is well formed, else what is wrong with it.
std::string CheckPageMessage(const json& inMessage, int inRows, int inColumns);
// The same, naming the setting a refused key or global setting concerns in
// outField (left empty for every other problem).
std::string CheckPageMessage(const json& inMessage, int inRows, int inColumns, std::string& outField);
// The checks of one key's settings and of the global settings, on their own.
std::string CheckKeySettings(const json& inSettings);
std::string CheckGlobalSettings(const json& inSettings);
