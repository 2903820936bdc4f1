// The plug-in object the fuzz targets drive: one per process, created on
// first use, with a host link that is never run (its commands are dropped).
//
// It lives in a scratch working directory of its own, since verbose logging
// appends fade-table dumps to "debug [date].txt" in the working directory;
// the transport icons are copied there so that transport keys read real
// files. Before the process exits the fade tick and the MIDI clients are
// stopped, the way the process entry does it when the host connection ends,
// and the scratch directory is removed. It is made under $TMPDIR (or /tmp);
// a run that ends in a crash leaves it behind.
//
// A MIDI system is needed: the ALSA sequencer, or a JACK server named by
// JACK_DEFAULT_SERVER (scripts/fuzz starts one).
#pragma once

#include "Common/KLDConnectionManager.h"
#include "KeyloomTonekey.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tonekey_fuzz {

struct PluginHarness {
    KeyloomTonekey* plugin = nullptr;
    KLDConnectionManager* host = nullptr;
    std::filesystem::path workDir;
};

inline PluginHarness& Harness() {
    static PluginHarness harness;
    return harness;
}

inline void StopPlugin() {
    PluginHarness& harness = Harness();
    // The objects themselves stay allocated (as in the process entry, nothing
    // destroys them): only the threads that could still touch them stop.
    if (harness.plugin != nullptr) harness.plugin->Teardown();
    if (!harness.workDir.empty()) {
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(harness.workDir, ignored);
    }
}

// libFuzzer reads its command line after LLVMFuzzerInitialize, that is after
// the plug-in has moved into its scratch directory: relative paths (inputs,
// corpus directories, the dictionary, where crash reports go) would then be
// looked for there. So they are made absolute against the directory the
// fuzzer was started in, and crash reports go to that directory, as they
// would without the move, unless -artifact_prefix says otherwise.
// Call from LLVMFuzzerInitialize, before StartPlugin.
inline void AnchorCommandLinePaths(int* ioArgc, char*** ioArgv) {
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    std::error_code error;
    const std::string startDir = std::filesystem::current_path(error).string();
    if (error) return;
    const auto anchored = [&startDir](const std::string& path) {
        return path.empty() || path[0] == '/' ? path : startDir + "/" + path;
    };
    const char* const pathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                     "-features_dir=", "-stop_file=", "-merge_control_file="};
    bool hasArtifactPrefix = false;
    arguments.assign(*ioArgv, *ioArgv + *ioArgc);
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        if (argument.empty()) continue;
        if (argument[0] != '-') {
            argument = anchored(argument);
            continue;
        }
        for (const char* flag : pathFlags) {
            const std::string prefix = flag;
            if (argument.compare(0, prefix.size(), prefix) != 0) continue;
            argument = prefix + anchored(argument.substr(prefix.size()));
            hasArtifactPrefix = hasArtifactPrefix || prefix == "-artifact_prefix=";
        }
    }
    if (!hasArtifactPrefix) arguments.push_back("-artifact_prefix=" + startDir + "/");
    pointers.clear();
    for (std::string& argument : arguments) pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    *ioArgc = static_cast<int>(arguments.size());
    *ioArgv = pointers.data();
}

// Moves into a fresh scratch directory and creates the plug-in there.
inline KeyloomTonekey& StartPlugin() {
    PluginHarness& harness = Harness();
    if (harness.plugin != nullptr) return *harness.plugin;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tonekey-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("tonekey fuzz: scratch directory");
        std::abort();
    }
    harness.workDir = pattern;
#ifdef TONEKEY_FUZZ_ICONS
    std::error_code ignored;
    std::filesystem::copy(TONEKEY_FUZZ_ICONS, harness.workDir / "Icons", ignored);
#endif

    harness.plugin = new KeyloomTonekey();
    harness.host = new KLDConnectionManager(1, "U", "R", harness.plugin);
    std::atexit(StopPlugin);
    return *harness.plugin;
}

// libFuzzer's per-input timeout is a SIGALRM every few seconds, its handler
// installed without SA_RESTART. libjack does not retry a read from the JACK
// server that a signal interrupted: a JACK client opened during port set-up
// (any port change in the global settings) then fails now and then, and a
// failed set-up ends the process by design. Adding SA_RESTART to libFuzzer's
// handler keeps the timeout and lets the interrupted reads go on. The handler
// is installed after LLVMFuzzerInitialize, so this runs with the first input.
inline void RestartCallsInterruptedByTheTimeout() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) != 0) return;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) return;
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
}

// Removes fade-table dumps, which would otherwise grow by one dump per fading
// key stored with verbose logging on, for as long as the fuzzer runs.
inline void RemoveFadeDumps() {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(Harness().workDir, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.rfind("debug ", 0) == 0) std::filesystem::remove(entry->path(), error);
    }
}

}  // namespace tonekey_fuzz
