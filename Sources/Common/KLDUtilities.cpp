/*
 * Path helpers that work on '/' as the delimiter. AddPathComponent joins two parts with exactly
 * one delimiter at the seam; GetFolderPath drops trailing delimiters and then the last component.
 * FindPluginFolder climbs those folders from an executable's path until one ends in ".klPlugin",
 * and gives up at the root, an empty path or "..".
 */
#include "KLDUtilities.h"

#include <chrono>
#include <thread>

namespace {

char GetFileSystemPathDelimiter() { return '/'; }

bool HasSuffix(const std::string& inText, const std::string& inSuffix) {
    if (inSuffix.empty() || inSuffix.size() > inText.size()) return false;
    return inText.compare(inText.size() - inSuffix.size(), inSuffix.size(), inSuffix) == 0;
}

std::string StripTrailingDelimiters(std::string inPath) {
    const std::string delimiter(1, GetFileSystemPathDelimiter());
    while (inPath.size() > 1 && HasSuffix(inPath, delimiter)) inPath.pop_back();
    return inPath;
}

}  // namespace

std::string KLDUtilities::AddPathComponent(const std::string& inPath, const std::string& inComponentToAdd) {
    if (inPath.empty()) return inComponentToAdd;
    const char delimiter = GetFileSystemPathDelimiter();
    const bool pathEnds = inPath.back() == delimiter || inPath.back() == '/';
    const bool componentStarts =
        !inComponentToAdd.empty() && (inComponentToAdd.front() == delimiter || inComponentToAdd.front() == '/');
    // "a/" + "/b" gives "a/b"; "a/" + "b" or "a" + "/b" give "a/b" on the next line; "a" + "b"
    // gets a delimiter added.
    if (pathEnds && componentStarts) return inPath + inComponentToAdd.substr(1);
    if (pathEnds || componentStarts) return inPath + inComponentToAdd;
    return inPath + delimiter + inComponentToAdd;
}

std::string KLDUtilities::GetFolderPath(const std::string& inPath) {
    const std::string stripped = StripTrailingDelimiters(inPath);
    const size_t lastDelimiter = stripped.rfind(GetFileSystemPathDelimiter());
    // A bare name such as "file" has no folder and yields "".
    if (lastDelimiter == std::string::npos) return "";
    const std::string folder = StripTrailingDelimiters(stripped.substr(0, lastDelimiter));
    // "/x" leaves an empty folder, which stands for the root "/"; "/usr/lib/" gives "/usr".
    if (folder.empty()) return std::string(1, GetFileSystemPathDelimiter());
    return folder;
}

void KLDUtilities::DoSleep(int inMilliseconds) {
    // Multiplied as long long so a large millisecond count cannot overflow int.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(inMilliseconds) * 1000));
}

std::string KLDUtilities::FindPluginFolder(const std::string& inExecutablePath) {
    const std::string extension = ".klPlugin";
    std::string folder = GetFolderPath(inExecutablePath);
    for (;;) {
        // The climb always shortens the path, so these stops end it: a relative "bin/x" reaches ""
        // and returns "".
        if (folder.empty() || folder == "/" || folder == "..") return "";
        const size_t lastDelimiter = folder.rfind(GetFileSystemPathDelimiter());
        const std::string lastComponent =
            lastDelimiter == std::string::npos ? folder : folder.substr(lastDelimiter + 1);
        if (lastComponent.empty() || lastComponent == "..") return "";
        // The extension is the text after the last dot, compared exactly.
        const size_t dot = lastComponent.rfind('.');
        // "a.klPlugin" matches, as a relative path too; "a.klPlugin.bak" and "a.KLPLUGIN" do not.
        if (dot != std::string::npos && lastComponent.substr(dot) == extension) return folder;
        folder = GetFolderPath(folder);
    }
}
