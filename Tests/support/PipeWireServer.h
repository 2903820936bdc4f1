// A PipeWire server of the test's own, headless: no session manager, the
// dummy driver at 48 kHz with a 64-frame quantum, in a private runtime
// folder. JACK clients reach it through PipeWire's libjack, which the test
// process must have loaded (its label's tests run with that library first on
// the library path); XDG_RUNTIME_DIR and PIPEWIRE_REMOTE are set in this
// process, so every client it opens and every child it starts finds it.
#pragma once

#include <string>
#include <sys/types.h>

class PipeWireServer {
public:
    // Why a PipeWire run cannot be had here (no server program, or this
    // process did not load PipeWire's libjack); empty when it can.
    static std::string Unavailable();

    // Starts the server under a fresh name and waits until it accepts clients.
    PipeWireServer();
    ~PipeWireServer();  // SIGTERM, always

    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // Stops the server (for tests of a server that goes away) and starts it
    // again under the same name, as a restart of the user's server does.
    void Stop();
    void Start();
    // Freezes the server (SIGSTOP) and lets it go on: a server that stops
    // answering without a word, its clients' cycles stopped with it.
    void Pause();
    void Resume();

    const std::string& name() const { return mName; }
    const std::string& runtimeFolder() const { return mFolder; }

private:
    std::string mName;
    std::string mFolder;
    pid_t mPid = -1;
};
