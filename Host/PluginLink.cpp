#include "PluginLink.h"

#include "SocketTable.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <sys/prctl.h>
#include <dirent.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using WsServer = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

bool SameConnection(const Hdl& inA, const Hdl& inB) { return !inA.owner_before(inB) && !inB.owner_before(inA); }

// The registration frame the plug-in sends first: {"event": ..., "uuid": ...}.
bool IsRegistration(const json& inMessage, const std::string& inUuid) {
    return inMessage.is_object() && inMessage.contains("uuid") && inMessage["uuid"].is_string() &&
           inMessage["uuid"].get<std::string>() == inUuid && !inUuid.empty();
}

std::string UuidIn(const std::vector<std::string>& inArguments) {
    for (size_t i = 0; i + 1 < inArguments.size(); ++i)
        if (inArguments[i] == "-pluginUUID") return inArguments[i + 1];
    return "";
}

// Whether this machine has an IPv6 loopback address at all: without one,
// nobody can listen on it either.
bool HasIpv6Loopback() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

// The inode of the socket whose own end is `inPeer` and whose other end is
// `inOurs`: the plug-in's end of a connection. (TCP sockets have no peer
// credentials; the system's socket table tells.)
unsigned long PeerSocketInode(const asio::ip::tcp::endpoint& inPeer, const asio::ip::tcp::endpoint& inOurs) {
    return SystemSocketInode(inPeer, inOurs);
}

// Whether the process holds the socket with that inode.
bool HoldsSocket(pid_t inProcess, unsigned long inInode) {
    const std::string folder = "/proc/" + std::to_string(inProcess) + "/fd";
    const std::string wanted = "socket:[" + std::to_string(inInode) + "]";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(fds)) {
        char target[64] = {};
        const std::string path = folder + "/" + entry->d_name;
        const ssize_t size = readlink(path.c_str(), target, sizeof(target) - 1);
        if (size > 0 && wanted == std::string(target, static_cast<size_t>(size))) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// At most this many connections wait to register at once.
constexpr size_t kMaxCandidates = 4;

}  // namespace

struct PluginLink::Server {
    // One endpoint per loopback address, on one event loop. An endpoint's
    // send and close reach any connection by its handle, whichever accepted it.
    WsServer v4;
    WsServer v6;
    bool listensOnV6 = false;
    std::thread loop;
    Handlers handlers;
    bool recordFrames = false;
    // Guards everything below; never held while a handler runs nor while
    // the WebSocket library is asked to close a connection.
    mutable std::mutex mutex;
    std::condition_variable changed;
    websocketpp::connection_hdl connection;  // the plug-in's, once registered
    bool connected = false;
    bool closed = false;
    // Accepted, not yet registered.
    std::set<Hdl, std::owner_less<Hdl>> candidates;
    std::string uuid;  // the one the plug-in registers with
    // Close was asked for: a plug-in that connects only now is closed at once.
    bool closing = false;
    bool paused = false;  // the loop thread waits while set
    bool dialed = false;  // a connection opened since the last launch
    std::string closeReason;
    std::vector<HostFrame> frames;
    pid_t child = -1;
    std::optional<int> exitStatus;

    bool PluginOpen() const { return connected && !closed; }

    bool Validate(WsServer& inServer, Hdl inHdl) {
        WsServer::connection_ptr request = inServer.get_con_from_hdl(inHdl);
        // A browser always sends an Origin; the plug-in never does.
        if (!request->get_request_header("Origin").empty()) {
            request->set_status(websocketpp::http::status_code::forbidden);
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (PluginOpen() || candidates.size() >= kMaxCandidates) {
            request->set_status(websocketpp::http::status_code::conflict);
            return false;
        }
        return true;
    }

    void Refuse(Hdl inHdl, const std::string& inWhy) {
        websocketpp::lib::error_code ec;
        v4.close(inHdl, websocketpp::close::status::policy_violation, inWhy, ec);
    }

    void Opened(Hdl inHdl) {
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reason = closing ? closeReason : "not the plug-in";
            dialed = true;
            // Validated just before the plug-in registered: too late.
            if (!closing && !PluginOpen()) {
                candidates.insert(inHdl);
                v4.set_timer(static_cast<long>(kRegistrationTime.count()), [this, inHdl](const std::error_code& inError) {
                    if (!inError) Unregistered(inHdl);
                });
                return;
            }
        }
        websocketpp::lib::error_code ec;
        v4.close(inHdl, websocketpp::close::status::normal, reason, ec);
    }

    void Unregistered(Hdl inHdl) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (candidates.erase(inHdl) == 0) return;
        }
        Refuse(inHdl, "no registration");
    }

    void Closed(Hdl inHdl) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            candidates.erase(inHdl);
            // Only the plug-in's own connection: not a refused one, nor one a
            // restarted plug-in has already replaced.
            if (!connected || !SameConnection(connection, inHdl)) return;
            closed = true;
            changed.notify_all();
        }
        if (handlers.disconnected) handlers.disconnected();
    }

    // The uuid is in the plug-in's command line, which any local user can
    // read: the registration counts only from the process the link started.
    bool FromChild(Hdl inHdl, pid_t inChild) {
        websocketpp::lib::error_code ec;
        WsServer::connection_ptr connection = v4.get_con_from_hdl(inHdl, ec);
        if (ec || !connection || inChild <= 0) return false;
        asio::error_code ignored;
        const auto ours = connection->get_socket().local_endpoint(ignored);
        const auto theirs = connection->get_socket().remote_endpoint(ignored);
        if (ignored) return false;
        const unsigned long inode = PeerSocketInode(theirs, ours);
        return inode != 0 && HoldsSocket(inChild, inode);
    }

    void Message(Hdl inHdl, WsServer::message_ptr inMessage) {
        HostFrame frame;
        frame.text = inMessage->get_payload();
        frame.arrival = std::chrono::steady_clock::now();
        frame.message = json::parse(frame.text, nullptr, false);
        if (frame.message.is_discarded()) frame.message = nullptr;
        std::vector<Hdl> refused;
        bool registered = false;
        pid_t expected = -1;
        bool candidate = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            expected = child;
            candidate = candidates.count(inHdl) == 1;
        }
        // Asked outside the lock (a system call), only for a candidate's first frame.
        const bool fromChild = candidate && FromChild(inHdl, expected);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool fromPlugin = PluginOpen() && SameConnection(connection, inHdl);
            if (!fromPlugin) {
                if (candidates.erase(inHdl) == 1 && !PluginOpen() && IsRegistration(frame.message, uuid) &&
                    fromChild && expected == child) {
                    connection = inHdl;
                    connected = true;
                    closed = false;
                    registered = true;
                    // The others waiting were not the plug-in.
                    refused.assign(candidates.begin(), candidates.end());
                    candidates.clear();
                    changed.notify_all();
                } else {
                    refused.push_back(inHdl);
                }
            }
        }
        for (const Hdl& other : refused) Refuse(other, "not the plug-in");
        if (!registered && !refused.empty()) return;
        if (registered && handlers.connected) handlers.connected();
        if (handlers.frame) handlers.frame(frame);
        std::lock_guard<std::mutex> lock(mutex);
        if (recordFrames) frames.push_back(std::move(frame));
        changed.notify_all();
    }

    void Configure(WsServer& inServer) {
        inServer.clear_access_channels(websocketpp::log::alevel::all);
        inServer.clear_error_channels(websocketpp::log::elevel::all);
        inServer.set_reuse_addr(true);
        inServer.set_validate_handler([this, &inServer](Hdl hdl) { return Validate(inServer, hdl); });
        inServer.set_open_handler([this](Hdl hdl) { Opened(hdl); });
        inServer.set_close_handler([this](Hdl hdl) { Closed(hdl); });
        inServer.set_message_handler([this](Hdl hdl, WsServer::message_ptr msg) { Message(hdl, msg); });
    }
};

PluginLink::PluginLink(std::string inPluginFolder, std::string inStderrPath, bool inRecordFrames)
    : mServer(std::make_unique<Server>()), mPluginFolder(std::move(inPluginFolder)),
      mStderrPath(std::move(inStderrPath)) {
    Server& s = *mServer;
    s.recordFrames = inRecordFrames;
    s.v4.init_asio();
    s.v6.init_asio(&s.v4.get_io_service());
    s.Configure(s.v4);
    s.Configure(s.v6);
    Listen();
    // Serving from the start: whoever connects before the plug-in is dealt with too.
    s.loop = std::thread([this] { mServer->v4.run(); });
}

// A port free on both loopback addresses, held on both: whoever listens on
// the other one would otherwise get the plug-in that dials "localhost".
void PluginLink::Listen() {
    Server& s = *mServer;
    const asio::ip::tcp::endpoint v4Any(asio::ip::make_address("127.0.0.1"), 0);
    if (!HasIpv6Loopback()) {
        s.v4.listen(v4Any);
    } else {
        for (int attempt = 0;; ++attempt) {
            s.v4.listen(v4Any);
            asio::error_code ec;
            const unsigned short port = s.v4.get_local_endpoint(ec).port();
            websocketpp::lib::error_code taken;
            s.v6.listen(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port), taken);
            if (!taken) {
                s.listensOnV6 = true;
                break;
            }
            s.v4.stop_listening();
            if (attempt == 50) throw std::runtime_error("no port is free on both 127.0.0.1 and ::1");
        }
        s.v6.start_accept();
    }
    s.v4.start_accept();
    asio::error_code ec;
    mPort = s.v4.get_local_endpoint(ec).port();
}

PluginLink::~PluginLink() {
    ResumeReading();
    // The acceptors and the connections belong to the loop thread: closing
    // them is handed to it.
    asio::post(mServer->v4.get_io_service(), [this] {
        websocketpp::lib::error_code ec;
        mServer->v4.stop_listening(ec);
        if (mServer->listensOnV6) mServer->v6.stop_listening(ec);
        std::vector<Hdl> open;
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            mServer->closing = true;
            if (mServer->PluginOpen()) open.push_back(mServer->connection);
            open.insert(open.end(), mServer->candidates.begin(), mServer->candidates.end());
            mServer->candidates.clear();
        }
        for (const Hdl& hdl : open) mServer->v4.close(hdl, websocketpp::close::status::normal, "host closing", ec);
    });
    if (childPid() > 0 && !WaitExit(10s)) StopChild();
    mServer->v4.stop();
    if (mServer->loop.joinable()) mServer->loop.join();
}

void PluginLink::SetHandlers(Handlers inHandlers) { mServer->handlers = std::move(inHandlers); }

std::vector<std::string> PluginLink::HostArguments(int inPort, const std::string& inUuid,
                                                   const std::string& inRegisterEvent, const std::string& inInfo) {
    return {"-port", std::to_string(inPort), "-pluginUUID", inUuid, "-registerEvent", inRegisterEvent, "-info", inInfo};
}

// A child's parent-death signal follows the thread that forked it, not the
// process: forked on the link's loop thread, which lives as long as the
// link, a plug-in started again from a thread that then ends (a watcher
// that stops) is not sent SIGTERM with it.
std::string PluginLink::Launch(const std::vector<std::string>& inArguments) {
    const std::string binary = mPluginFolder + "/tonekey";
    int failure = -1;
    if (std::this_thread::get_id() == mServer->loop.get_id()) {
        failure = Spawn(binary, inArguments);
    } else {
        std::packaged_task<int()> spawn([&] { return Spawn(binary, inArguments); });
        std::future<int> spawned = spawn.get_future();
        asio::post(mServer->v4.get_io_service(), [&spawn] { spawn(); });
        failure = spawned.get();
    }
    // Waited for here, not on the loop thread: the exec itself may take a moment.
    int error = 0;
    ssize_t got;
    do got = read(failure, &error, sizeof(error));
    while (got < 0 && errno == EINTR);
    close(failure);
    if (got != static_cast<ssize_t>(sizeof(error))) return "";
    std::string why = std::generic_category().message(error);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "cannot run " + binary + ": " + why;
}

int PluginLink::Spawn(const std::string& inBinary, const std::vector<std::string>& inArguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(inBinary.c_str()));
    for (const std::string& argument : inArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    // The child writes its errno here when it cannot become the plug-in; a
    // successful exec closes the pipe empty.
    int failure[2];
    if (pipe2(failure, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        const pid_t child = fork();
        if (child < 0) {
            close(failure[0]);
            close(failure[1]);
            throw std::runtime_error("fork failed");
        }
        if (child == 0) {
            // Only async-signal-safe calls from here on.
            close(failure[0]);
            const auto fail = [&failure](int inError) {
                const ssize_t ignored = write(failure[1], &inError, sizeof(inError));
                (void)ignored;
                _exit(127);
            };
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            // Signals meant for the host's terminal group (Ctrl-C) are the host's
            // to handle: it ends the plug-in by closing the connection.
            setpgid(0, 0);
            if (chdir(mPluginFolder.c_str()) != 0) fail(errno);
            // What the plug-in writes there may tell what a person played.
            const int err = open(mStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) {
                fchmod(err, 0600);
                dup2(err, STDERR_FILENO);
            }
            execv(inBinary.c_str(), argv.data());
            fail(errno);
        }
        close(failure[1]);
        mServer->child = child;
        mServer->exitStatus.reset();
        mServer->closing = false;
        mServer->dialed = false;
        mServer->uuid = UuidIn(inArguments);
        // The connection of a plug-in that went before is not this one's: it no
        // longer keeps the new plug-in out, and its close goes unreported.
        if (mServer->PluginOpen()) {
            const Hdl old = mServer->connection;
            mServer->connection.reset();
            mServer->closed = true;
            asio::post(mServer->v4.get_io_service(), [this, old] { mServer->Refuse(old, "replaced"); });
        }
    }
    return failure[0];
}

bool PluginLink::WaitForConnection(std::chrono::milliseconds inTimeout) {
    std::unique_lock<std::mutex> lock(mServer->mutex);
    return mServer->changed.wait_for(lock, inTimeout, [this] { return mServer->connected; });
}

bool PluginLink::DialedSinceLaunch() const {
    std::lock_guard<std::mutex> lock(mServer->mutex);
    return mServer->dialed;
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
    mServer->v4.send(hdl, inPayload,
                         inBinary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, ec);
    if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void PluginLink::PauseReading() {
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        mServer->paused = true;
    }
    asio::post(mServer->v4.get_io_service(), [this] {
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
    asio::post(mServer->v4.get_io_service(), [this, inReason] {
        std::vector<Hdl> open;
        {
            std::lock_guard<std::mutex> lock(mServer->mutex);
            mServer->closing = true;
            mServer->closeReason = inReason;
            if (mServer->PluginOpen()) open.push_back(mServer->connection);
            open.insert(open.end(), mServer->candidates.begin(), mServer->candidates.end());
            mServer->candidates.clear();
        }
        websocketpp::lib::error_code ec;
        for (const Hdl& hdl : open) mServer->v4.close(hdl, websocketpp::close::status::normal, inReason, ec);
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

void PluginLink::LetGo() {
    pid_t child = -1;
    {
        std::lock_guard<std::mutex> lock(mServer->mutex);
        if (mServer->child <= 0 || mServer->exitStatus) return;
        child = mServer->child;
        mServer->child = -1;
    }
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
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
