// What the host keeps for the plug-in between runs: the keys on the grid
// (place, action, context, per-key settings) and the plug-in's global
// settings, in one JSON file. Writes are atomic (a temporary file renamed
// over the old one), so a crash never leaves half a file; a symbolic link is
// written through (its target is replaced, the link stays). A damaged file is
// kept aside under another name and the store starts empty; a file that
// exists but cannot be read (permissions, a folder in its place, a read
// error) is left as it is and never saved over.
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
    // the name the message gives, and the store is empty) or unreadable (the
    // store is empty and refuses to save until a later Load reads the file).
    std::string Load();
    // Throws std::runtime_error, saying why, when the file cannot be written
    // or was unreadable; no temporary file is left behind.
    void Save() const;

    const std::filesystem::path& file() const { return mFile; }
    bool writable() const { return mUnreadable.empty(); }

    std::map<std::string, StoredKey> keys;  // by context
    json globalSettings = json::object();

private:
    std::filesystem::path mFile;
    std::string mUnreadable;  // why the file could not be read, if it could not
};

// One host per settings file: a lock on "<file>.lock" (beside the file the
// path leads to) held while the object lives.
class SettingsLock {
public:
    // Throws std::runtime_error with a message for the user when another
    // process holds the lock.
    explicit SettingsLock(const std::filesystem::path& inSettingsFile);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    int mFd = -1;
};
