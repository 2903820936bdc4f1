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
        const nlohmann::json* object = FindObject(inJSON, inName);
        if (object == nullptr) return false;
        outObject = *object;
        return true;
    }

    // The same, moving the member out of ioJSON instead of copying it.
    static bool TakeObjectByName(nlohmann::json& ioJSON, const std::string& inName, nlohmann::json& outObject) {
        nlohmann::json* object = FindObject(ioJSON, inName);
        if (object == nullptr) return false;
        outObject = std::move(*object);
        return true;
    }

private:
    // The member if it is an object; for a const or a mutable document alike.
    template <typename Json>
    static Json* FindObject(Json& inJSON, const std::string& inName) {
        if (!inJSON.is_object()) return nullptr;
        auto it = inJSON.find(inName);
        return it == inJSON.end() || !it->is_object() ? nullptr : &*it;
    }
};
