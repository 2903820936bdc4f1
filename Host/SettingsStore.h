// What the host keeps for the plug-in between runs: the keys on the grid
// (place, action, context, per-key settings) and the plug-in's global
// settings, in one JSON file. Writes are atomic (a temporary file renamed
// over the old one), so a crash never leaves half a file; a file that cannot
// be read is kept aside under another name and the store starts empty.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

using nlohmann::json;

struct StoredKey {
    int row = 0;
    int column = 0;
    std::string action;
    std::string context;
    json settings = json::object();
};

class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path inFile);

    // $XDG_CONFIG_HOME/tonekey-host/settings.json, else ~/.config/tonekey-host/settings.json.
    static std::filesystem::path DefaultFile();

    // Reads the file. Returns an empty text when it was read or absent, and a
    // message for the user when it was damaged (it then lies beside it under
    // the name the message gives, and the store is empty).
    std::string Load();
    // Throws std::runtime_error when the file cannot be written.
    void Save() const;

    const std::filesystem::path& file() const { return mFile; }

    std::map<std::string, StoredKey> keys;  // by context
    json globalSettings = json::object();

private:
    std::filesystem::path mFile;
};
