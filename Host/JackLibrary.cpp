/*
 * Decides at startup whether the program runs again with PipeWire's libjack first on
 * LD_LIBRARY_PATH. RunWithPipeWireJackIfNeeded reads the facts from the environment and the disk,
 * PipeWireLibraryPath decides on them, and a yes sets the variable and replaces the process
 * through execv. The JACK probe is handed over as a function so that it runs only after the
 * cheaper checks point to PipeWire.
 */
#include "JackLibrary.h"

#include <jack/jack.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TONEKEY_PIPEWIRE_JACK_DIR
#error "TONEKEY_PIPEWIRE_JACK_DIR must name PipeWire's libjack folder"
#endif

std::string PipeWireJackFolder() { return TONEKEY_PIPEWIRE_JACK_DIR; }

namespace {

std::optional<std::string> ReadEnvironment(const char* inName) {
    const char* value = std::getenv(inName);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool FirstOnPath(const std::string& inPath, const std::string& inFolder) {
    // With no ':' the whole path is the first entry; "/lib/pw/:/opt" matches the folder "/lib/pw"
    // through the trailing-slash case.
    const std::string first = inPath.substr(0, inPath.find(':'));
    return first == inFolder || first == inFolder + "/";
}

bool IsSocket(const std::string& inPath) {
    struct stat info {};
    return stat(inPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool IsFile(const std::string& inPath) {
    struct stat info {};
    return stat(inPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The library's complaint that no server runs is the expected answer here.
void Quiet(const char*) {}
void ToStandardError(const char* inText) { std::fprintf(stderr, "%s\n", inText); }

bool JackServerAnswers() {
    jack_set_error_function(&Quiet);
    jack_status_t status{};
    // JackNoStartServer keeps the probe from launching a server, so a null client means none was
    // already running.
    jack_client_t* client = jack_client_open("Tonekey host probe", JackNoStartServer, &status);
    jack_set_error_function(&ToStandardError);
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

}  // namespace

std::optional<std::string> PipeWireLibraryPath(const JackLibraryFacts& inFacts, const std::string& inFolder) {
    if (!inFacts.pipeWireJackInstalled || !inFacts.pipeWireServerSocket) return std::nullopt;
    // The re-executed run finds the folder first here, which stops it from executing again and
    // again.
    if (FirstOnPath(inFacts.libraryPath, inFolder)) return std::nullopt;
    if (inFacts.jackServerAnswers && inFacts.jackServerAnswers()) return std::nullopt;
    // An unset path gives the folder alone, with no empty entry after a ':'; "/opt/lib" gives
    // "<folder>:/opt/lib".
    return inFacts.libraryPath.empty() ? inFolder : inFolder + ":" + inFacts.libraryPath;
}

std::string PipeWireSocketPath(const std::function<std::optional<std::string>(const char*)>& inRead) {
    const std::string remote = inRead("PIPEWIRE_REMOTE").value_or("");
    const std::string name = remote.empty() ? "pipewire-0" : remote;
    // The name is never empty here, since an unset or empty PIPEWIRE_REMOTE falls back to
    // "pipewire-0".
    if (name.front() == '/') return name;
    std::string folder = inRead("PIPEWIRE_RUNTIME_DIR").value_or("");
    if (folder.empty()) folder = inRead("XDG_RUNTIME_DIR").value_or("");
    // An empty result means the socket cannot be located, and the caller then counts the socket as
    // absent.
    if (folder.empty()) return "";
    return folder + "/" + name;
}

void RunWithPipeWireJackIfNeeded(char** inArguments) {
    const std::string folder = PipeWireJackFolder();
    const std::string socket = PipeWireSocketPath(&ReadEnvironment);
    JackLibraryFacts facts{ReadEnvironment("LD_LIBRARY_PATH").value_or(""), IsFile(folder + "/libjack.so.0"),
                           !socket.empty() && IsSocket(socket), &JackServerAnswers};
    const std::optional<std::string> path = PipeWireLibraryPath(facts, folder);
    if (!path) return;
    std::fprintf(stderr, "tonekey-host: no JACK server answers; using PipeWire's JACK library (%s)\n",
                 folder.c_str());
    setenv("LD_LIBRARY_PATH", path->c_str(), 1);
    // execv returns only on failure; on success the same binary starts over with the new path.
    execv("/proc/self/exe", inArguments);
    // The program goes on with the library it has; its monitor says if that finds no server.
    std::fprintf(stderr, "tonekey-host: cannot run again with PipeWire's JACK library: %s\n", std::strerror(errno));
}
