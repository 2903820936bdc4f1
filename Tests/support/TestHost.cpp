#include "TestHost.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

#ifndef TONEKEY_BINARY
#error "TONEKEY_BINARY must name the built tonekey executable"
#endif
#ifndef TONEKEY_RESOURCES
#error "TONEKEY_RESOURCES must name the folder of the plug-in's resources"
#endif

struct TestHost::Server {
    using WsServer = websocketpp::server<websocketpp::config::asio>;

    WsServer server;
    std::thread loop;
    mutable std::mutex mutex;
    std::condition_variable changed;
    websocketpp::connection_hdl connection;
    bool connected = false;
    bool closed = false;
    bool paused = false;  // the loop thread waits while set
    std::vector<HostFrame> frames;
};

namespace {

// A fresh plug-in folder as the installer lays it out: the binary at its top
// level with the language files, the manifest and the icons.
std::string MakePluginFolder() {
    char pattern[] = "/tmp/tonekey-host-XXXXXX";
    const char* base = mkdtemp(pattern);
    if (base == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = fs::path(base) / "org.tonekey.midi.klPlugin";
    fs::create_directories(folder);
    fs::copy_file(TONEKEY_BINARY, folder / "tonekey");
    for (const auto& entry : fs::directory_iterator(TONEKEY_RESOURCES))
        fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
    return folder.string();
}

}  // namespace

TestHost::TestHost(const std::string& inPluginFolder) : mServer(std::make_unique<Server>()) {
    Server& s = *mServer;
    s.server.clear_access_channels(websocketpp::log::alevel::all);
    s.server.clear_error_channels(websocketpp::log::elevel::all);
    s.server.init_asio();
    s.server.set_reuse_addr(true);
    s.server.set_open_handler([this](websocketpp::connection_hdl hdl) {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->connection = hdl;
        mServer->connected = true;
        mServer->changed.notify_all();
    });
    s.server.set_close_handler([this](websocketpp::connection_hdl) {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->closed = true;
        mServer->changed.notify_all();
    });
    s.server.set_message_handler([this](websocketpp::connection_hdl, Server::WsServer::message_ptr msg) {
        HostFrame frame;
        frame.text = msg->get_payload();
        frame.arrival = std::chrono::steady_clock::now();
        frame.message = json::parse(frame.text, nullptr, false);
        if (frame.message.is_discarded()) frame.message = nullptr;
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->frames.push_back(std::move(frame));
        mServer->changed.notify_all();
    });
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.server.listen(endpoint);
    s.server.start_accept();
    asio::error_code ec;
    mPort = s.server.get_local_endpoint(ec).port();
    s.loop = std::thread([this] { mServer->server.run(); });
    mOwnsPluginFolder = inPluginFolder.empty();
    mPluginFolder = mOwnsPluginFolder ? MakePluginFolder() : inPluginFolder;
    mStderrPath = mOwnsPluginFolder ? mPluginFolder + "/../stderr.txt"
                                    : "/tmp/tonekey-stderr-" + std::to_string(getpid()) + ".txt";
}

TestHost::~TestHost() {
    ResumeReading();
    // The acceptor and the connection belong to the loop thread: closing them
    // is handed to it.
    asio::post(mServer->server.get_io_service(), [this] {
        websocketpp::lib::error_code ec;
        mServer->server.stop_listening(ec);
        if (mServer->connected && !mServer->closed)
            mServer->server.close(mServer->connection, websocketpp::close::status::normal, "test over", ec);
    });
    if (mChild > 0 && !WaitExit(10s)) {
        kill(mChild, SIGTERM);
        WaitExit(5s);
    }
    mServer->server.stop();
    if (mServer->loop.joinable()) mServer->loop.join();
    std::error_code ignored;
    if (mOwnsPluginFolder)
        fs::remove_all(fs::path(mPluginFolder).parent_path(), ignored);
    else
        fs::remove(mStderrPath, ignored);
}

void TestHost::Launch(const std::vector<std::string>& inArguments) {
    const std::string binary = mPluginFolder + "/tonekey";
    const pid_t parent = getpid();
    mChild = fork();
    if (mChild < 0) throw std::runtime_error("fork failed");
    if (mChild == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        if (chdir(mPluginFolder.c_str()) != 0) _exit(126);
        const int err = open(mStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& argument : inArguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
}

void TestHost::Start(const std::string& inUuid, const std::string& inRegisterEvent, const std::string& inInfo) {
    Launch({"-port", std::to_string(mPort), "-pluginUUID", inUuid, "-registerEvent", inRegisterEvent, "-info",
            inInfo});
    if (!WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s))
        throw std::runtime_error("no registration from tonekey; stderr: " + Stderr());
}

bool TestHost::WaitForConnection(std::chrono::milliseconds inTimeout) {
    std::unique_lock<std::mutex> lock(mServer->mutex);
    return mServer->changed.wait_for(lock, inTimeout, [this] { return mServer->connected; });
}

void TestHost::SendText(const std::string& inText) {
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        hdl = mServer->connection;
    }
    websocketpp::lib::error_code ec;
    mServer->server.send(hdl, inText, websocketpp::frame::opcode::text, ec);
    if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void TestHost::Send(const json& inEvent) { SendText(inEvent.dump()); }

void TestHost::SendBinary(const std::string& inBytes) {
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        hdl = mServer->connection;
    }
    websocketpp::lib::error_code ec;
    mServer->server.send(hdl, inBytes, websocketpp::frame::opcode::binary, ec);
    if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void TestHost::Close(const std::string& inReason) {
    asio::post(mServer->server.get_io_service(), [this, inReason] {
        websocketpp::lib::error_code ec;
        mServer->server.close(mServer->connection, websocketpp::close::status::normal, inReason, ec);
    });
}

void TestHost::PauseReading() {
    // The loop thread is held up, as in a host that is busy elsewhere: it
    // neither reads nor writes until ResumeReading.
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->paused = true;
    }
    asio::post(mServer->server.get_io_service(), [this] {
        std::unique_lock<std::mutex> lock(mServer->mutex);
        mServer->changed.wait(lock, [this] { return !mServer->paused; });
    });
}

void TestHost::ResumeReading() {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    mServer->paused = false;
    mServer->changed.notify_all();
}

std::vector<HostFrame> TestHost::Frames() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->frames;
}

size_t TestHost::FrameCount() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->frames.size();
}

std::optional<HostFrame> TestHost::WaitFor(const std::function<bool(const json&)>& inPredicate,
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

std::vector<std::string> TestHost::LogLines(size_t inFrom) const {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mServer->mutex);
    for (size_t i = inFrom; i < mServer->frames.size(); ++i) {
        const json& m = mServer->frames[i].message;
        if (m.is_object() && m.value("event", "") == "logMessage")
            lines.push_back(m["payload"].value("message", ""));
    }
    return lines;
}

bool TestHost::WaitForLog(const std::string& inText, std::chrono::milliseconds inTimeout, size_t inFrom) {
    return WaitFor(
               [&inText](const json& m) {
                   return m.is_object() && m.value("event", "") == "logMessage" &&
                          m["payload"].value("message", "") == inText;
               },
               inTimeout, inFrom)
        .has_value();
}

std::vector<json> TestHost::Commands(size_t inFrom) const {
    std::vector<json> commands;
    std::lock_guard<std::mutex> lock(mServer->mutex);
    for (size_t i = inFrom; i < mServer->frames.size(); ++i) {
        const json& m = mServer->frames[i].message;
        if (m.is_object() && m.value("event", "") != "logMessage") commands.push_back(m);
    }
    return commands;
}

void TestHost::WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mServer->mutex);
    for (;;) {
        const size_t before = mServer->frames.size();
        mServer->changed.wait_for(lock, inQuiet, [&] { return mServer->frames.size() != before; });
        if (mServer->frames.size() == before) return;
        if (std::chrono::steady_clock::now() - start > inTimeout) return;
    }
}

std::optional<int> TestHost::WaitExit(std::chrono::milliseconds inTimeout) {
    if (mExitStatus) return mExitStatus;
    if (mChild <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        int status = 0;
        if (waitpid(mChild, &status, WNOHANG) == mChild) {
            mExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mExitStatus;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool TestHost::ChildRunning() { return mChild > 0 && !WaitExit(0ms); }

std::string TestHost::Stderr() const {
    std::ifstream file(mStderrPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool TestHost::closedByPeer() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->closed;
}

namespace HostEvents {

namespace {
json KeyEvent(const std::string& inEvent, const std::string& inAction, const std::string& inContext,
              const json& inPayload) {
    return {{"event", inEvent}, {"action", inAction}, {"context", inContext}, {"device", "DEV1"},
            {"payload", inPayload}};
}
}  // namespace

json WillAppear(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    return KeyEvent("willAppear", inAction, inContext,
                    {{"settings", inSettings}, {"coordinates", {{"column", 0}, {"row", 0}}}});
}

json DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    return KeyEvent("didReceiveSettings", inAction, inContext, {{"settings", inSettings}});
}

json KeyDown(const std::string& inAction, const std::string& inContext, const json& inSettings,
             std::optional<int> inState, std::optional<int> inUserDesiredState) {
    json payload = {{"settings", inSettings}};
    if (inState) payload["state"] = *inState;
    if (inUserDesiredState) payload["userDesiredState"] = *inUserDesiredState;
    return KeyEvent("keyDown", inAction, inContext, payload);
}

json KeyUp(const std::string& inAction, const std::string& inContext, const json& inSettings) {
    return KeyEvent("keyUp", inAction, inContext, {{"settings", inSettings}});
}

json GlobalSettings(const json& inSettings) {
    return {{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", inSettings}}}};
}

json SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload) {
    return KeyEvent("sendToPlugin", inAction, inContext, inPayload);
}

}  // namespace HostEvents
