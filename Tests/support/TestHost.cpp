#include "TestHost.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

#ifndef TONEKEY_BINARY
#error "TONEKEY_BINARY must name the built tonekey executable"
#endif
#ifndef TONEKEY_RESOURCES
#error "TONEKEY_RESOURCES must name the folder of the plug-in's resources"
#endif

std::string MakePluginFolder() {
    char pattern[] = "/tmp/tonekey-host-XXXXXX";
    const char* base = mkdtemp(pattern);
    if (base == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = fs::path(base) / "org.tonekey.midi.klPlugin";
    fs::create_directories(folder);
    fs::copy_file(TONEKEY_BINARY, folder / "tonekey");
    for (const auto& entry : fs::directory_iterator(TONEKEY_RESOURCES))
        fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
    return folder.string();
}

namespace {

std::pair<std::string, bool> ChooseFolder(const std::string& inPluginFolder) {
    if (inPluginFolder.empty()) return {MakePluginFolder(), true};
    return {inPluginFolder, false};
}

std::string StderrPath(const std::pair<std::string, bool>& inFolder) {
    return inFolder.second ? inFolder.first + "/../stderr.txt"
                           : "/tmp/tonekey-stderr-" + std::to_string(getpid()) + ".txt";
}

}  // namespace

TestHost::TestHost(const std::string& inPluginFolder) : TestHost(ChooseFolder(inPluginFolder)) {}

TestHost::TestHost(std::pair<std::string, bool> inFolder)
    : PluginLink(inFolder.first, StderrPath(inFolder)), mOwnsPluginFolder(inFolder.second) {}

std::optional<int> TestHost::WaitExit(std::chrono::milliseconds inTimeout) {
    const std::optional<int> status = PluginLink::WaitExit(inTimeout);
    if (!status && ChildRunning() && access("/usr/bin/gdb", X_OK) == 0) {
        std::cerr << "tonekey did not exit; its threads:" << std::endl;
        const std::string command = "/usr/bin/gdb -p " + std::to_string(childPid()) +
                                    " -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' | head -400 >&2";
        if (std::system(command.c_str()) != 0) std::cerr << "(gdb could not attach)" << std::endl;
    }
    return status;
}

TestHost::~TestHost() {
    ResumeReading();
    // The child must be gone before its folder is.
    if (childPid() > 0 && !PluginLink::WaitExit(0ms)) {
        Close("test over");
        if (!WaitExit(10s)) StopChild();
    }
    std::error_code ignored;
    if (mOwnsPluginFolder)
        fs::remove_all(fs::path(pluginFolder()).parent_path(), ignored);
    else
        fs::remove("/tmp/tonekey-stderr-" + std::to_string(getpid()) + ".txt", ignored);
}

void TestHost::Start(const std::string& inUuid, const std::string& inRegisterEvent, const std::string& inInfo) {
    Launch(HostArguments(port(), inUuid, inRegisterEvent, inInfo));
    if (!WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s))
        throw std::runtime_error("no registration from tonekey; stderr: " + Stderr());
}
