#include "PluginLink.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

struct PluginLink::Server {
    using WsServer = websocketpp::server<websocketpp::config::asio>;

    WsServer server;
    std::thread loop;
    Handlers handlers;
    bool recordFrames = true;
    // Guards everything below; never held while a handler runs.
    mutable std::mutex mutex;
    std::condition_variable changed;
    websocketpp::connection_hdl connection;
    bool connected = false;
    bool closed = false;
    // Close was asked for: a plug-in that connects only now is closed at once.
    bool closing = false;
    bool paused = false;  // the loop thread waits while set
    std::string closeReason;
    std::vector<HostFrame> frames;
    pid_t child = -1;
    std::optional<int> exitStatus;
};

PluginLink::PluginLink(std::string inPluginFolder, std::string inStderrPath, bool inRecordFrames)
    : mServer(std::make_unique<Server>()), mPluginFolder(std::move(inPluginFolder)),
      mStderrPath(std::move(inStderrPath)) {
    Server& s = *mServer;
    s.recordFrames = inRecordFrames;
    s.server.clear_access_channels(websocketpp::log::alevel::all);
    s.server.clear_error_channels(websocketpp::log::elevel::all);
    s.server.init_asio();
    s.server.set_reuse_addr(true);
    s.server.set_open_handler([this](websocketpp::connection_hdl hdl) {
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            if (mServer->closing) {
                websocketpp::lib::error_code ec;
                mServer->server.close(hdl, websocketpp::close::status::normal, mServer->closeReason, ec);
                return;
            }
            mServer->connection = hdl;
            mServer->connected = true;
            mServer->closed = false;
            mServer->changed.notify_all();
        }
        if (mServer->handlers.connected) mServer->handlers.connected();
    });
    s.server.set_close_handler([this](websocketpp::connection_hdl hdl) {
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            // A restarted plug-in may already have replaced the old connection.
            if (mServer->connection.owner_before(hdl) || hdl.owner_before(mServer->connection)) return;
            mServer->closed = true;
            mServer->changed.notify_all();
        }
        if (mServer->handlers.disconnected) mServer->handlers.disconnected();
    });
    s.server.set_message_handler([this](websocketpp::connection_hdl, Server::WsServer::message_ptr msg) {
        HostFrame frame;
        frame.text = msg->get_payload();
        frame.arrival = std::chrono::steady_clock::now();
        frame.message = json::parse(frame.text, nullptr, false);
        if (frame.message.is_discarded()) frame.message = nullptr;
        if (mServer->handlers.frame) mServer->handlers.frame(frame);
        std::lock_guard<std::mutex> lock(mServer->mutex);
        if (mServer->recordFrames) mServer->frames.push_back(std::move(frame));
        mServer->changed.notify_all();
    });
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.server.listen(endpoint);
    s.server.start_accept();
    asio::error_code ec;
    mPort = s.server.get_local_endpoint(ec).port();
}

PluginLink::~PluginLink() {
    ResumeReading();
    // The acceptor and the connection belong to the loop thread: closing them
    // is handed to it.
    asio::post(mServer->server.get_io_service(), [this] {
        websocketpp::lib::error_code ec;
        mServer->server.stop_listening(ec);
        std::lock_guard<std::mutex> lock(mServer->mutex);
        if (mServer->connected && !mServer->closed)
            mServer->server.close(mServer->connection, websocketpp::close::status::normal, "host closing", ec);
    });
    if (!mServer->loop.joinable()) mServer->loop = std::thread([this] { mServer->server.run(); });
    if (childPid() > 0 && !WaitExit(10s)) StopChild();
    mServer->server.stop();
    if (mServer->loop.joinable()) mServer->loop.join();
}

void PluginLink::SetHandlers(Handlers inHandlers) { mServer->handlers = std::move(inHandlers); }

std::vector<std::string> PluginLink::HostArguments(int inPort, const std::string& inUuid,
                                                   const std::string& inRegisterEvent, const std::string& inInfo) {
    return {"-port", std::to_string(inPort), "-pluginUUID", inUuid, "-registerEvent", inRegisterEvent, "-info", inInfo};
}

void PluginLink::Launch(const std::vector<std::string>& inArguments) {
    if (!mServer->loop.joinable()) mServer->loop = std::thread([this] { mServer->server.run(); });
    const std::string binary = mPluginFolder + "/tonekey";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& argument : inArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    std::lock_guard<std::mutex> lock(mServer->mutex);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        // Signals meant for the host's terminal group (Ctrl-C) are the host's
        // to handle: it ends the plug-in by closing the connection.
        setpgid(0, 0);
        if (chdir(mPluginFolder.c_str()) != 0) _exit(126);
        const int err = open(mStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    mServer->child = child;
    mServer->exitStatus.reset();
    mServer->closing = false;
}

bool PluginLink::WaitForConnection(std::chrono::milliseconds inTimeout) {
    std::unique_lock<std::mutex> lock(mServer->mutex);
    return mServer->changed.wait_for(lock, inTimeout, [this] { return mServer->connected; });
}

void PluginLink::SendText(const std::string& inText) { SendFrame(inText, false); }

void PluginLink::Send(const json& inEvent) { SendText(inEvent.dump()); }

void PluginLink::SendBinary(const std::string& inBytes) { SendFrame(inBytes, true); }

void PluginLink::SendFrame(const std::string& inPayload, bool inBinary) {
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        hdl = mServer->connection;
    }
    websocketpp::lib::error_code ec;
    mServer->server.send(hdl, inPayload,
                         inBinary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, ec);
    if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void PluginLink::PauseReading() {
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->paused = true;
    }
    asio::post(mServer->server.get_io_service(), [this] {
        std::unique_lock<std::mutex> lock(mServer->mutex);
        mServer->changed.wait(lock, [this] { return !mServer->paused; });
    });
}

void PluginLink::ResumeReading() {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    mServer->paused = false;
    mServer->changed.notify_all();
}

void PluginLink::Close(const std::string& inReason) {
    asio::post(mServer->server.get_io_service(), [this, inReason] {
        websocketpp::connection_hdl hdl;
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            mServer->closing = true;
            mServer->closeReason = inReason;
            hdl = mServer->connection;
        }
        websocketpp::lib::error_code ec;
        mServer->server.close(hdl, websocketpp::close::status::normal, inReason, ec);
    });
}

std::vector<HostFrame> PluginLink::Frames() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->frames;
}

size_t PluginLink::FrameCount() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->frames.size();
}

std::optional<HostFrame> PluginLink::WaitFor(const std::function<bool(const json&)>& inPredicate,
                                             std::chrono::milliseconds inTimeout, size_t inFrom) {
    std::unique_lock<std::mutex> lock(mServer->mutex);
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    size_t checked = inFrom;
    for (;;) {
        for (; checked < mServer->frames.size(); ++checked)
            if (inPredicate(mServer->frames[checked].message)) return mServer->frames[checked];
        if (mServer->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            checked >= mServer->frames.size())
            return std::nullopt;
    }
}

std::vector<std::string> PluginLink::LogLines(size_t inFrom) const {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mServer->mutex);
    for (size_t i = inFrom; i < mServer->frames.size(); ++i) {
        const json& m = mServer->frames[i].message;
        if (m.is_object() && m.value("event", "") == "logMessage")
            lines.push_back(m["payload"].value("message", ""));
    }
    return lines;
}

bool PluginLink::WaitForLog(const std::string& inText, std::chrono::milliseconds inTimeout, size_t inFrom) {
    return WaitFor(
               [&inText](const json& m) {
                   return m.is_object() && m.value("event", "") == "logMessage" &&
                          m["payload"].value("message", "") == inText;
               },
               inTimeout, inFrom)
        .has_value();
}

std::vector<json> PluginLink::Commands(size_t inFrom) const {
    std::vector<json> commands;
    std::lock_guard<std::mutex> lock(mServer->mutex);
    for (size_t i = inFrom; i < mServer->frames.size(); ++i) {
        const json& m = mServer->frames[i].message;
        if (m.is_object() && m.value("event", "") != "logMessage") commands.push_back(m);
    }
    return commands;
}

void PluginLink::WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mServer->mutex);
    for (;;) {
        const size_t before = mServer->frames.size();
        mServer->changed.wait_for(lock, inQuiet, [&] { return mServer->frames.size() != before; });
        if (mServer->frames.size() == before) return;
        if (std::chrono::steady_clock::now() - start > inTimeout) return;
    }
}

std::optional<int> PluginLink::WaitExit(std::chrono::milliseconds inTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            if (mServer->exitStatus) return mServer->exitStatus;
            if (mServer->child <= 0) return std::nullopt;
            int status = 0;
            if (waitpid(mServer->child, &status, WNOHANG) == mServer->child) {
                mServer->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return mServer->exitStatus;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool PluginLink::ChildRunning() { return childPid() > 0 && !WaitExit(0ms); }

void PluginLink::StopChild(std::chrono::milliseconds inGrace) {
    const pid_t child = childPid();
    if (child <= 0 || WaitExit(0ms)) return;
    kill(child, SIGTERM);
    if (!WaitExit(inGrace)) {
        kill(child, SIGKILL);
        WaitExit(5s);
    }
}

pid_t PluginLink::childPid() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->child;
}

std::string PluginLink::Stderr() const {
    std::ifstream file(mStderrPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool PluginLink::closedByPeer() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->closed;
}
