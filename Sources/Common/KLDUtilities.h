// The plug-in folder on disk and small path helpers. The platform file
// (KLDUtilitiesLinux.cpp) finds the running executable.
#pragma once

#include <string>

class KLDUtilities {
public:
    // Absolute path of the nearest folder above the executable whose
    // extension is exactly "klPlugin"; empty when there is none.
    static std::string GetPluginPath();

    static std::string AddPathComponent(const std::string& inPath, const std::string& inComponentToAdd);
    static std::string GetFolderPath(const std::string& inPath);
    static void DoSleep(int inMilliseconds);

    // The upward search itself, from a given executable path; GetPluginPath
    // runs it on the path of the running process.
    static std::string FindPluginFolder(const std::string& inExecutablePath);
};
