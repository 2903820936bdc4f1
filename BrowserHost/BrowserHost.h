// The interactive host: serves the page (HTTP) and talks to every open page
// over a WebSocket, on one websocketpp server whose loop runs on the caller's
// thread in Run. Every page sees the same grid: each change the host core
// reports is sent to all of them.
//
// Threads: the loop thread owns the pages and the recent log and MIDI; the
// core's threads and the monitor's MIDI thread hand their news to it by
// posting onto the loop.
#pragma once

#include "HostSession.h"
#include "MidiMonitor.h"
#include "Pages.h"

#include <websocketpp/common/connection_hdl.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class BrowserHost {
public:
    struct Options {
        std::string address = "127.0.0.1";
        int port = 0;  // 0: any free port
        std::string pageFolder;
        std::string pageLanguage;  // empty: the browser's
        HostSession::Options session;
        // Where the token is kept across restarts; empty: a new one each start.
        std::string tokenFile;
    };

    explicit BrowserHost(Options inOptions);
    ~BrowserHost();

    // The address a person opens, with the access token.
    std::string Address() const;
    // The addresses other devices open, with the token: none on loopback.
    std::vector<std::string> TabletAddresses() const;
    // Starts the plug-in and serves pages until SIGINT or SIGTERM.
    void Run();
    // Ends Run from any thread, as SIGTERM does.
    void Stop();

    // A fresh random token (hex).
    static std::string NewToken();
    // The token kept in `inFile`, or a fresh one kept there from now on: a
    // restarted host then lets its open pages back in. Only a plain file of
    // this user that nobody else may read is trusted; anything else is
    // replaced.
    static std::string KeptToken(const std::string& inFile);
    // The name of the token's cookie: one per port, since a cookie reaches
    // every port of its host.
    static std::string CookieName(int inPort);
    // A warning for a person when pages would reach the host from other
    // machines: plain HTTP carries the token in clear text. Empty on loopback.
    static std::string ListenWarning(const std::string& inAddress);

private:
    struct Web;

    void OnNotice(const json& inNotice);
    void ShowMidi(const MidiBytes& inBytes, const char* inDirection);
    json WithoutOwnPortsIn(const json& inNotice) const;
    void OnPageMessage(const std::string& inText, websocketpp::connection_hdl inPage);
    void SendTo(websocketpp::connection_hdl inPage, const json& inMessage);
    void SendText(websocketpp::connection_hdl inPage, const std::string& inText);
    size_t Unsent(websocketpp::connection_hdl inPage);
    void DrainLaggingPages();
    void ReleaseKeys(const std::vector<std::string>& inContexts);
    void ServeHttp(websocketpp::connection_hdl inRequest);
    bool AcceptPage(websocketpp::connection_hdl inRequest);
    bool HasToken(const std::string& inResource, const std::string& inCookie) const;
    void Broadcast(const json& inNotice);
    void ReopenMonitor();
    void CloseMonitor();
    void MonitorWorker();
    void Shutdown();

    Options mOptions;
    const std::string mToken;
    std::unique_ptr<Web> mWeb;
    std::unique_ptr<HostSession> mSession;
    MidiMonitor mMonitor;

    // The monitor's worker waits here for a request to connect again.
    std::mutex mMonitorMutex;
    std::condition_variable mMonitorWake;
    bool mMonitorWanted = false;
    bool mMonitorUnwanted = false;
    bool mMonitorStopping = false;
    std::thread mMonitorThread;
};
