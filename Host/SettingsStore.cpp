/*
 * Keeps the host's keys and global settings in one JSON file. Load reads the whole file with
 * ReadWhole and parses it into local values, and only a fully valid file replaces `keys` and
 * `globalSettings`. A read failure records its reason in mUnreadable, which makes Save refuse. A
 * parse or shape failure renames the file aside and leaves the store empty. Save and SettingsLock
 * both go through RealFile, so the temporary file, the renamed file and the lock all sit beside
 * the symbolic link's target.
 */
#include "SettingsStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A missing member or one of the wrong type throws from at() or get(). An empty context is refused
// too, because the context is the key of the store's map.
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
    // The pattern yields 15 characters, well within the 32-byte buffer. Local time with seconds
    // makes each aside name distinct unless two damaged loads fall in the same second.
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string Reason(int inError) { return std::strerror(inError); }

// Data reach the disk before the rename makes them the file. On failure the
// temporary file is removed.
void WriteDurably(const fs::path& inPath, const std::string& inText) {
    // The mode 0600 keeps the file private to its owner. O_TRUNC clears a leftover temporary file
    // of the same name.
    const int fd = open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + inPath.string() + ": " + Reason(errno));
    const auto fail = [&](int inError) {
        close(fd);
        unlink(inPath.c_str());
        throw std::runtime_error("cannot write " + inPath.string() + ": " + Reason(inError));
    };
    size_t written = 0;
    // Partial writes resume where they stopped. EINTR retries, and a write of zero bytes is
    // reported as ENOSPC so the loop cannot spin.
    while (written < inText.size()) {
        const ssize_t n = write(fd, inText.data() + written, inText.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : ENOSPC);
        written += static_cast<size_t>(n);
    }
    // Flushed before the caller's rename, so the new name never points at data that is not yet on
    // disk.
    if (fsync(fd) != 0) fail(errno);
    // The fail lambda is not used here, because it would close the descriptor a second time.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(inPath.c_str());
        throw std::runtime_error("cannot write " + inPath.string() + ": " + Reason(error));
    }
}

// Where the file really lives: through a symbolic link to its target, so
// that saving replaces the target and keeps the link.
fs::path RealFile(const fs::path& inFile) {
    fs::path path = inFile;
    std::error_code ec;
    // A link may lead to a file that does not exist yet: followed by hand.
    for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hop) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    // weakly_canonical resolves the rest of the path even when the file does not exist yet. On
    // error, the path followed by hand is used.
    const fs::path real = fs::weakly_canonical(path, ec);
    return ec ? path : real;
}

// Reads the whole file. Returns false when it does not exist; throws with
// the reason on any other failure.
bool ReadWhole(const fs::path& inFile, std::string& outText) {
    const int fd = open(inFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw std::runtime_error(Reason(errno));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw std::runtime_error(Reason(error));
        }
        // A read of zero bytes is the end of the file.
        if (n == 0) break;
        outText.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

SettingsStore::SettingsStore(fs::path inFile) : mFile(std::move(inFile)) {}

fs::path SettingsStore::DefaultFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // Only an absolute XDG_CONFIG_HOME is honoured; an empty or relative one falls back to HOME.
    // Without HOME the path becomes "./.config/...", relative to the working folder.
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : ".") / ".config";
    }
    return base / "tonekey-host" / "settings.json";
}

std::string SettingsStore::Load() {
    // The state is reset first, so every return leaves either the file's data or an empty store.
    // Clearing mUnreadable lets a later successful Load make the store writable again.
    keys.clear();
    globalSettings = json::object();
    mUnreadable.clear();
    std::string text;
    try {
        // An absent file is not an error: the store stays empty and Save may create it.
        if (!ReadWhole(mFile, text)) return "";
    } catch (const std::exception& error) {
        mUnreadable = error.what();
        return "The settings file " + mFile.string() + " cannot be read (" + mUnreadable +
               "); it is left as it is and nothing is saved to it. The host starts with no keys.";
    }
    try {
        const json file = json::parse(text);
        // Filled aside so that a failure midway leaves `keys` empty. Two entries with the same
        // context keep the later one.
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
        const fs::path real = RealFile(mFile);
        // Renamed beside the link's target, not the link, so the link keeps pointing at the path
        // Save will write.
        const fs::path aside = real.string() + ".damaged-" + Timestamp();
        std::error_code ec;
        fs::rename(real, aside, ec);
        if (ec) {
            mUnreadable = "it is damaged and could not be kept aside: " + ec.message();
            return "The settings file " + mFile.string() + " is damaged and could not be kept aside (" +
                   ec.message() + "); it is left as it is and nothing is saved to it. The host starts with no keys.";
        }
        return "The settings file " + mFile.string() + " could not be read; it was kept as " + aside.string() +
               " and the host starts with no keys.";
    }
}

void SettingsStore::Save() const {
    if (!mUnreadable.empty())
        throw std::runtime_error("the settings file " + mFile.string() + " could not be read (" + mUnreadable +
                                 "), so it is not written over");
    json file = {{"globalSettings", globalSettings}, {"keys", json::array()}};
    // The map is ordered by context, so the file lists keys sorted by context.
    for (const auto& [context, key] : keys)
        file["keys"].push_back({{"row", key.row},
                                {"column", key.column},
                                {"action", key.action},
                                {"context", key.context},
                                {"settings", key.settings}});
    const fs::path real = RealFile(mFile);
    std::error_code ec;
    // The error is ignored here: a missing folder makes the temporary file's open fail with the
    // reason.
    fs::create_directories(real.parent_path(), ec);
    // The temporary file is placed in the target's own folder, so rename stays on one file system
    // and replaces the file in one step. The pid suffix keeps two processes from sharing a
    // temporary name.
    const fs::path temporary = real.string() + ".tmp-" + std::to_string(getpid());
    WriteDurably(temporary, file.dump(2) + "\n");
    if (std::rename(temporary.c_str(), real.c_str()) != 0) {
        const int error = errno;
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot replace " + real.string() + ": " + Reason(error));
    }
}

SettingsLock::SettingsLock(const fs::path& inSettingsFile) {
    // Placed beside the real file, so two links to the same file share one lock.
    const fs::path lockFile = RealFile(inSettingsFile).string() + ".lock";
    std::error_code ec;
    fs::create_directories(lockFile.parent_path(), ec);
    mFd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mFd < 0) throw std::runtime_error("cannot open " + lockFile.string() + ": " + Reason(errno));
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock lasts as long as mFd
    // stays open.
    if (flock(mFd, LOCK_EX | LOCK_NB) != 0) {
        close(mFd);
        mFd = -1;
        throw std::runtime_error("another tonekey-host uses the settings file " + inSettingsFile.string() +
                                 "; stop it first, or give this one other settings with --settings FILE");
    }
}

// Closing the descriptor releases the flock.
SettingsLock::~SettingsLock() {
    if (mFd >= 0) close(mFd);
}
