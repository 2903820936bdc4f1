// Tolerant readers of one member of a JSON object: a missing member or one of
// another type gives the default instead of an error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class KJUJSONUtils {
public:
    static std::string GetStringByName(const nlohmann::json& inJSON, const std::string& inName,
                                       const std::string& defaultValue = "") {
        if (!inJSON.is_object()) return defaultValue;
        auto it = inJSON.find(inName);
        if (it == inJSON.end() || !it->is_string()) return defaultValue;
        return it->get<std::string>();
    }

    static bool GetObjectByName(const nlohmann::json& inJSON, const std::string& inName,
                                nlohmann::json& outObject) {
        if (!inJSON.is_object()) return false;
        auto it = inJSON.find(inName);
        if (it == inJSON.end() || !it->is_object()) return false;
        outObject = *it;
        return true;
    }

    // The same, moving the member out of inJSON instead of copying it.
    static bool TakeObjectByName(nlohmann::json& ioJSON, const std::string& inName, nlohmann::json& outObject) {
        if (!ioJSON.is_object()) return false;
        auto it = ioJSON.find(inName);
        if (it == ioJSON.end() || !it->is_object()) return false;
        outObject = std::move(*it);
        return true;
    }
};
