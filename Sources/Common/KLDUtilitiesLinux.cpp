// Linux: the running executable is found through /proc/self/exe.
#include "KLDUtilities.h"

#include <climits>
#include <unistd.h>

namespace {

std::string GetExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) return "";
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string KLDUtilities::GetPluginPath() {
    // Filled once on the main thread during start-up; read-only afterwards.
    static std::string sPluginPath;
    if (!sPluginPath.empty()) return sPluginPath;
    sPluginPath = FindPluginFolder(GetExecutablePath());
    return sPluginPath;
}
