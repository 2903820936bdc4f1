// A JACK server of the test's own (dummy driver, synchronous mode unless
// asked for the asynchronous mode users usually run) so that
// port lists and delivered bytes are real and no test sees another's ports.
// JACK_DEFAULT_SERVER is set in this process, so every JACK client it starts
// (and every child process) uses this server.
#pragma once

#include <string>
#include <sys/types.h>

class JackServer {
public:
    // Starts the server (under a fresh unique name, or the one given, e.g. to
    // bring back a server that was stopped) and waits until clients connect.
    // A client timeout (jackd -t) bounds how long the server holds a killed
    // client's place in its graph: ten timeouts for each of its clients.
    explicit JackServer(const std::string& inName = "", int inClientTimeoutMs = 0, bool inSynchronous = true);
    ~JackServer();  // SIGTERM, always: a killed server keeps its slot

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return mName; }
    bool running() const { return mPid > 0; }
    // Stops the server now (for tests of a server that goes away).
    void Stop();
    // Freezes the server (SIGSTOP) and lets it go on: a server that stops
    // answering without a word, its clients' cycles stopped with it.
    void Pause();
    void Resume();

private:
    std::string mName;
    pid_t mPid = -1;
};
