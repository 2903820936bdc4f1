#include "SettingsStore.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

StoredKey KeyFromJson(const json& inKey) {
    StoredKey key;
    key.row = inKey.at("row").get<int>();
    key.column = inKey.at("column").get<int>();
    key.action = inKey.at("action").get<std::string>();
    key.context = inKey.at("context").get<std::string>();
    key.settings = inKey.at("settings");
    if (!key.settings.is_object() || key.context.empty()) throw std::runtime_error("bad key");
    return key;
}

std::string Timestamp() {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

// Data reach the disk before the rename makes them the file.
void WriteDurably(const fs::path& inPath, const std::string& inText) {
    const int fd = open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + inPath.string());
    size_t written = 0;
    while (written < inText.size()) {
        const ssize_t n = write(fd, inText.data() + written, inText.size() - written);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + inPath.string());
        }
        written += static_cast<size_t>(n);
    }
    const bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !synced) throw std::runtime_error("cannot write " + inPath.string());
}

}  // namespace

SettingsStore::SettingsStore(fs::path inFile) : mFile(std::move(inFile)) {}

fs::path SettingsStore::DefaultFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : ".") / ".config";
    }
    return base / "tonekey-host" / "settings.json";
}

std::string SettingsStore::Load() {
    keys.clear();
    globalSettings = json::object();
    std::ifstream in(mFile);
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    try {
        const json file = json::parse(text.str());
        std::map<std::string, StoredKey> loaded;
        for (const json& entry : file.at("keys")) {
            StoredKey key = KeyFromJson(entry);
            loaded[key.context] = std::move(key);
        }
        const json& global = file.at("globalSettings");
        if (!global.is_object()) throw std::runtime_error("bad global settings");
        keys = std::move(loaded);
        globalSettings = global;
        return "";
    } catch (const std::exception&) {
        const fs::path aside = mFile.string() + ".damaged-" + Timestamp();
        std::error_code ec;
        fs::rename(mFile, aside, ec);
        return "The settings file " + mFile.string() + " could not be read; it was kept as " + aside.string() +
               " and the host starts with no keys.";
    }
}

void SettingsStore::Save() const {
    json file = {{"globalSettings", globalSettings}, {"keys", json::array()}};
    for (const auto& [context, key] : keys)
        file["keys"].push_back({{"row", key.row},
                                {"column", key.column},
                                {"action", key.action},
                                {"context", key.context},
                                {"settings", key.settings}});
    std::error_code ec;
    fs::create_directories(mFile.parent_path(), ec);
    const fs::path temporary = mFile.string() + ".tmp-" + std::to_string(getpid());
    WriteDurably(temporary, file.dump(2) + "\n");
    if (std::rename(temporary.c_str(), mFile.c_str()) != 0) {
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot replace " + mFile.string());
    }
}
