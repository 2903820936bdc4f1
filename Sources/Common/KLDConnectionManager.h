// The plug-in's one link to the host: a WebSocket client on the loopback
// interface. Its event loop is the process's main loop; command operations
// may be called from any thread (frames wait in an outbox that the loop
// thread hands to the library; see KLDOutbox).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class KLDBasePlugin;
class SwallowedFailures;

class KLDConnectionManager {
public:
    KLDConnectionManager(int inPort, const std::string& inPluginUUID, const std::string& inRegisterEvent,
                         KLDBasePlugin* inPlugin);
    ~KLDConnectionManager();

    // Blocks until the connection has failed or closed.
    void Run();

    // Ends the connection from our side: frames queued so far are written
    // first, then the close frame; messages still arriving are not handled.
    // Run returns once the close completes. Call it on the loop thread.
    void CloseConnection(const std::string& inReason);

    // Runs the task on the loop thread every interval until the connection
    // ends. Call it on the loop thread.
    void RunEvery(std::chrono::milliseconds inInterval, std::function<void()> inTask);

    // Decodes one host message and calls the matching handler. Malformed
    // messages and exceptions from handlers end the handling without a word
    // to the host; each is counted (the first goes to the system log).
    static void DispatchMessageText(const std::string& inText, KLDBasePlugin& inPlugin);
    // How many messages were dropped so, in this process.
    static uint64_t DroppedMessages();

    // Commands (dropped silently unless the connection is open).
    void SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget);
    void SetImage(const std::string& inBase64ImageString, const std::string& inContext, int inTarget);
    void SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                 const nlohmann::json& inPayload);
    void ShowAlertForContext(const std::string& inContext);
    void ShowOKForContext(const std::string& inContext);
    void LogMessage(const std::string& inMessage);
    void GetGlobalSettings();
    void SetGlobalSettings(const nlohmann::json& inSettings);
    void SetSettings(const nlohmann::json& inSettings, const std::string& inContext);
    void SetState(int inState, const std::string& inContext);

private:
    static SwallowedFailures& DroppedMessageFailures();

    // The WebSocket connection and its handlers, kept out of this header so
    // that the plug-in's sources do not compile the WebSocket library.
    struct Connection;

    // Queues a frame for the loop thread; log lines may be dropped while the
    // host is not reading, other frames never are.
    // inStateKey names the state a frame carries (see KLDOutbox::Push).
    void SendFrame(std::string inText, bool inIsLogLine = false, const std::string& inStateKey = std::string());

    int mHostPort = 0;
    std::string mPluginUuid;
    std::string mRegistrationEvent;
    std::unique_ptr<Connection> mConnection;  // the host connection and the client endpoint
    KLDBasePlugin* mPluginObject = nullptr;
};
