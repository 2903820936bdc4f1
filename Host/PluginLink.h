// The host's end of one plug-in: a WebSocket server on the loopback
// addresses (one port free on both 127.0.0.1 and ::1, both held, since
// "localhost" may name either) and the plug-in process, started from its
// installed folder with that folder as working directory. Frames from the
// plug-in are handed to an optional handler, and recorded only for scripted
// hosts that wait for them (tests, the demo).
//
// The port is in the plug-in's command line, which every local user can
// read, so the link trusts no connection until it proves to be the plug-in:
// a handshake with an Origin header (a browser's page) is refused, and so is
// any while the plug-in's connection is open; an accepted connection counts
// only once its first frame registers with the uuid of the plug-in's command
// line, and is closed if it sends anything else or nothing for a while.
// Only the plug-in's connection reaches the handlers and the record.
//
// Threads: the server's loop thread runs the handlers; every other member
// function may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

struct HostFrame {
    std::string text;
    json message;  // null when the text is not JSON
    std::chrono::steady_clock::time_point arrival;
};

class PluginLink {
public:
    struct Handlers {
        std::function<void()> connected;                  // a plug-in process connected and registered
        std::function<void(const HostFrame&)> frame;      // each frame, in arrival order (registration first)
        std::function<void()> disconnected;               // its connection closed
    };
    // How long an accepted connection may take to register.
    static constexpr std::chrono::milliseconds kRegistrationTime{3000};

    // `inStderrPath` receives the plug-in's standard error. Without recording,
    // frames only reach the handler: a long-running host keeps no history.
    PluginLink(std::string inPluginFolder, std::string inStderrPath, bool inRecordFrames = false);
    ~PluginLink();  // closes the connection and reaps the child

    PluginLink(const PluginLink&) = delete;
    PluginLink& operator=(const PluginLink&) = delete;

    // Set before the first Launch.
    void SetHandlers(Handlers inHandlers);

    int port() const { return mPort; }
    const std::string& pluginFolder() const { return mPluginFolder; }

    // Starts the plug-in with exactly these arguments (after the program name);
    // again after it has exited, to restart it. The value after "-pluginUUID"
    // is the uuid its registration must carry. Returns an empty text once the
    // program runs, else what failed ("cannot run .../tonekey: permission
    // denied"); the child then exits with status 127. Waits for the loop
    // thread: not while reading is paused, nor under a lock the handlers take.
    std::string Launch(const std::vector<std::string>& inArguments);
    // The four option pairs, exactly as the Keyloom host passes them.
    static std::vector<std::string> HostArguments(int inPort, const std::string& inUuid,
                                                  const std::string& inRegisterEvent, const std::string& inInfo);
    bool WaitForConnection(std::chrono::milliseconds inTimeout = 10s);
    // Whether any connection opened since the last Launch (the plug-in dials
    // once its MIDI clients are open).
    bool DialedSinceLaunch() const;

    void Send(const json& inEvent);  // throws when there is no open connection
    void SendText(const std::string& inText);
    void SendBinary(const std::string& inBytes);
    void Close(const std::string& inReason);
    // A host that stops reading (busy, suspended) and reads again later: the
    // loop thread is held up, so frames from the plug-in pile up in the
    // socket and behind it. For tests of a plug-in under such a host.
    void PauseReading();
    void ResumeReading();

    std::vector<HostFrame> Frames() const;
    size_t FrameCount() const;
    // The first recorded frame at or after index `inFrom` that satisfies the predicate.
    std::optional<HostFrame> WaitFor(const std::function<bool(const json&)>& inPredicate,
                                     std::chrono::milliseconds inTimeout = 10s, size_t inFrom = 0);
    std::vector<std::string> LogLines(size_t inFrom = 0) const;
    bool WaitForLog(const std::string& inText, std::chrono::milliseconds inTimeout = 10s, size_t inFrom = 0);
    std::vector<json> Commands(size_t inFrom = 0) const;
    void WaitQuiet(std::chrono::milliseconds inQuiet = 300ms, std::chrono::milliseconds inTimeout = 20s);

    // Exit status of the child (128 + signal when killed), or nothing if it is
    // still running after the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds inTimeout = 10s);
    bool ChildRunning();
    // SIGTERM, then SIGKILL if it is still there after the grace time.
    void StopChild(std::chrono::milliseconds inGrace = 5s);
    // A child still running is left to exit by itself: the link no longer
    // waits for it nor stops it, and it is reaped when it exits.
    void LetGo();
    pid_t childPid() const;
    std::string Stderr() const;
    bool closedByPeer() const;

private:
    void SendFrame(const std::string& inPayload, bool inBinary);
    // Forks and executes the plug-in; the read end of a pipe that brings the
    // exec's errno, or nothing once the program runs.
    int Spawn(const std::string& inBinary, const std::vector<std::string>& inArguments);
    void Listen();
    struct Server;
    std::unique_ptr<Server> mServer;
    int mPort = 0;
    std::string mPluginFolder;
    std::string mStderrPath;
};
