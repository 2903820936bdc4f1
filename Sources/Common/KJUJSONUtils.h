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
};
