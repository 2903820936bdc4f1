// Which libjack the host and its plug-in run with. Debian's package links
// jackd2's; on a machine where PipeWire serves JACK clients and no jackd
// runs, that one finds no server. PipeWire's own libjack then goes first on
// the library path, as pw-jack does, for the host (its monitor is a JACK
// client too) and so for every plug-in it starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Where Debian's pipewire-jack puts PipeWire's libjack.
std::string PipeWireJackFolder();

// What the choice depends on, read from the machine.
struct JackLibraryFacts {
    std::string libraryPath;     // LD_LIBRARY_PATH now (empty: unset)
    bool pipeWireJackInstalled;  // libjack.so.0 in PipeWireJackFolder()
    bool pipeWireServerSocket;   // the PipeWire server's socket is there
    // Asked last, and only when the rest points to PipeWire: opening a
    // client costs a round trip to a server that may be there.
    std::function<bool()> jackServerAnswers;
};

// The LD_LIBRARY_PATH to run with PipeWire's libjack, or nothing when the
// library in use stays: a JACK server answers, PipeWire's libjack or its
// server is missing, or that library is already first on the path.
std::optional<std::string> PipeWireLibraryPath(const JackLibraryFacts& inFacts, const std::string& inFolder);

// The PipeWire server's socket as its clients find it: PIPEWIRE_REMOTE
// (a name, or a path), in PIPEWIRE_RUNTIME_DIR or else XDG_RUNTIME_DIR.
std::string PipeWireSocketPath(const std::function<std::optional<std::string>(const char*)>& inRead);

// Runs this program again with PipeWire's libjack when the choice says so
// (once: the second run finds it first on the path). Call first in main,
// before any thread starts. Returns only when the program goes on as it is.
void RunWithPipeWireJackIfNeeded(char** inArguments);
