// Plays the host for real: a WebSocket server on 127.0.0.1 that starts the
// tonekey binary as its child, records every frame the plug-in sends, and
// sends host events as JSON text frames.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

class TestHost {
public:
    // Listens on an ephemeral loopback port. The child runs in the given
    // plug-in folder, or in a fresh copy of the built one (removed afterwards).
    explicit TestHost(const std::string& inPluginFolder = "");
    ~TestHost();  // closes the connection and reaps the child

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    int port() const { return mPort; }
    // The plug-in folder the child runs in (a fresh copy per host).
    const std::string& pluginFolder() const { return mPluginFolder; }

    // Starts the child with exactly these arguments (after the program name).
    void Launch(const std::vector<std::string>& inArguments);
    // Starts it as the host does and waits for the registration frame.
    void Start(const std::string& inUuid = "U1", const std::string& inRegisterEvent = "R1",
               const std::string& inInfo = R"({"application":{"language":"en"}})");
    bool WaitForConnection(std::chrono::milliseconds inTimeout = 10s);

    void Send(const json& inEvent);
    void SendText(const std::string& inText);
    void SendBinary(const std::string& inBytes);
    void Close(const std::string& inReason);
    // A host that stops reading (busy, suspended) and reads again later:
    // frames from the plug-in pile up in the socket and behind it.
    void PauseReading();
    void ResumeReading();

    std::vector<HostFrame> Frames() const;
    size_t FrameCount() const;
    // The first frame at or after index `inFrom` that satisfies the predicate.
    std::optional<HostFrame> WaitFor(const std::function<bool(const json&)>& inPredicate,
                                     std::chrono::milliseconds inTimeout = 10s, size_t inFrom = 0);
    // Texts of the logMessage frames, from frame index `inFrom` on.
    std::vector<std::string> LogLines(size_t inFrom = 0) const;
    bool WaitForLog(const std::string& inText, std::chrono::milliseconds inTimeout = 10s, size_t inFrom = 0);
    // Frames other than logMessage, from index `inFrom` on.
    std::vector<json> Commands(size_t inFrom = 0) const;
    // Waits until no frame has arrived for the quiet period.
    void WaitQuiet(std::chrono::milliseconds inQuiet = 300ms, std::chrono::milliseconds inTimeout = 20s);

    // Exit status of the child, or nothing if it is still running after the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds inTimeout = 10s);
    bool ChildRunning();
    pid_t childPid() const { return mChild; }
    std::string Stderr() const;
    bool closedByPeer() const;

private:
    struct Server;
    std::unique_ptr<Server> mServer;
    int mPort = 0;
    std::string mPluginFolder;
    bool mOwnsPluginFolder = false;
    std::string mStderrPath;
    pid_t mChild = -1;
    std::optional<int> mExitStatus;
};

// Host events as the host sends them.
namespace HostEvents {
json WillAppear(const std::string& inAction, const std::string& inContext, const json& inSettings);
json DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inSettings);
json KeyDown(const std::string& inAction, const std::string& inContext, const json& inSettings,
             std::optional<int> inState = std::nullopt, std::optional<int> inUserDesiredState = std::nullopt);
json KeyUp(const std::string& inAction, const std::string& inContext, const json& inSettings);
json GlobalSettings(const json& inSettings);
json SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload);
}  // namespace HostEvents

// The plug-in's action identifiers as the host sends them.
namespace Actions {
inline const std::string kNoteOn = "org.tonekey.midi.noteon";
inline const std::string kNoteOnToggle = "org.tonekey.midi.noteontoggle";
inline const std::string kCC = "org.tonekey.midi.cc";
inline const std::string kCCToggle = "org.tonekey.midi.cctoggle";
inline const std::string kProgramChange = "org.tonekey.midi.programchange";
inline const std::string kMMC = "org.tonekey.midi.mmc";
}  // namespace Actions
