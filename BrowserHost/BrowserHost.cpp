/*
 * Guards HTTP and WebSocket requests with one token, taken from the query or from a per-port
 * cookie that the first served page sets, and keeps that token across restarts in a file only this
 * user can read. An opened page is replayed the current state and the recent log, MIDI, monitor
 * and port notices kept on the loop thread. It then gets each later notice through its outbox,
 * which a 200 ms timer drains when the page lags. A worker thread connects the MIDI monitor when
 * notices ask for it, checks twice a second that its ports remain, and posts each result as a
 * monitor notice.
 */
#include "BrowserHost.h"

#include "PageMessages.h"
#include "PluginModel.h"
#include "PortLists.h"
#include "Tablet.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace {

using WsServer = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;

// The host's MIDI clients are all called so, followed by what each does.
const char* const kMonitorClient = "Tonekey host";
// How often the monitor checks that the ports it reads are still there.
constexpr auto kMonitorLook = std::chrono::milliseconds(500);
// At most this many log notices are kept for replay to a page that opens later; the oldest goes
// first.
const size_t kRecentLines = 300;
// The same cap for MIDI notices, kept in recentMidi.
const size_t kRecentMidi = 200;
// Set as each accepted socket's send buffer size, 128 KiB, so that Unsent soon shows a page that
// stops reading.
const int kPageSendBuffer = 128 * 1024;

// Picks the type by the name's ending only, case as written: "strings/de.js" gives JavaScript,
// while "logo.PNG" or a name with no known ending gives octet-stream.
std::string ContentType(const std::string& inName) {
    const auto endsWith = [&inName](const std::string& inEnd) {
        return inName.size() >= inEnd.size() && inName.compare(inName.size() - inEnd.size(), inEnd.size(), inEnd) == 0;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".json")) return "application/json; charset=utf-8";
    if (endsWith(".svg")) return "image/svg+xml";
    if (endsWith(".png")) return "image/png";
    return "application/octet-stream";
}

// Plain names only: no folders, no "..", nothing hidden.
bool IsPlainFileName(const std::string& inName) {
    // At most 64 characters of letters, digits, '.', '-' and '_', not starting with a dot:
    // "app.js" passes, ".env" and "a..b" fail.
    if (inName.empty() || inName.size() > 64 || inName[0] == '.') return false;
    for (char c : inName)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return inName.find("..") == std::string::npos;
}

// A file of the page's folder, or of a folder in it ("strings/de.js"): plain
// names only, one level deep.
bool IsPagePath(const std::string& inPath) {
    // Only the first slash splits; in "a/b/c" the rest, "b/c", holds a slash and fails, so deeper
    // paths are refused.
    const size_t slash = inPath.find('/');
    if (slash == std::string::npos) return IsPlainFileName(inPath);
    return IsPlainFileName(inPath.substr(0, slash)) && IsPlainFileName(inPath.substr(slash + 1));
}

// A folder is not found: only regular files are read.
std::string ReadFile(const std::string& inPath, bool& outFound) {
    std::error_code error;
    std::ifstream file;
    // is_regular_file with an error_code does not throw; a missing file, a folder or a failed
    // check leaves the stream closed, giving an empty text and outFound false.
    if (std::filesystem::is_regular_file(inPath, error)) file.open(inPath, std::ios::binary);
    outFound = file.is_open();
    std::stringstream text;
    if (outFound) text << file.rdbuf();
    return text.str();
}

// Returns the raw text after "name=" in the first matching '&'-separated pair, with no decoding;
// it is empty when there is no query or no such pair, and "/?n=2&token=ab" with "n" gives "2".
std::string QueryValue(const std::string& inResource, const std::string& inName) {
    const size_t query = inResource.find('?');
    if (query == std::string::npos) return "";
    std::istringstream pairs(inResource.substr(query + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&'))
        if (pair.compare(0, inName.size() + 1, inName + "=") == 0) return pair.substr(inName.size() + 1);
    return "";
}

// Splits the Cookie header on ';' and skips leading spaces, so "a=1; tonekey_token_8080=ab" yields
// "ab" for that name; empty when absent.
std::string CookieValue(const std::string& inCookies, const std::string& inName) {
    std::istringstream cookies(inCookies);
    std::string cookie;
    while (std::getline(cookies, cookie, ';')) {
        const size_t start = cookie.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        cookie = cookie.substr(start);
        if (cookie.compare(0, inName.size() + 1, inName + "=") == 0) return cookie.substr(inName.size() + 1);
    }
    return "";
}

// Takes as long whatever the guess: no timing tells how much of it was right.
bool SameText(const std::string& inA, const std::string& inB) {
    if (inA.size() != inB.size()) return false;
    // Every byte pair is XORed and ORed into one byte, so the loop runs the whole length whichever
    // byte differs; the result is zero only when all bytes match.
    unsigned char difference = 0;
    for (size_t i = 0; i < inA.size(); ++i) difference |= static_cast<unsigned char>(inA[i] ^ inB[i]);
    return difference == 0;
}

}  // namespace

struct BrowserHost::Web {
    WsServer server;
    // Loop thread only.
    Pages pages;
    // Created in Run before the first drain, which needs it, and cancelled in Shutdown.
    std::unique_ptr<asio::steady_timer> drainTimer;
    std::deque<json> recentLines;
    std::deque<json> recentMidi;
    // The latest monitor notice, replayed to each page that opens; Broadcast replaces it with
    // every monitor notice it sends, so it stays in this waiting state until the worker reports.
    json monitorState = {{"type", "monitor"}, {"open", false}, {"text", "waiting for the plug-in's ports"}, {"waiting", true}};
    std::map<std::string, json> ports;  // the latest port notice of each direction, for a page that comes later
    // Created in Run; on SIGINT or SIGTERM its handler calls Shutdown.
    std::unique_ptr<asio::signal_set> signals;
    // Set by the first Shutdown, so a second call does nothing and the drain timer stops
    // re-arming.
    bool shuttingDown = false;
};

// Port 8080 gives "tonekey_token_8080"; callers pass mOptions.port, which the constructor sets to
// the port actually bound.
std::string BrowserHost::CookieName(int inPort) { return "tonekey_token_" + std::to_string(inPort); }

std::string BrowserHost::ListenWarning(const std::string& inAddress) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(inAddress, ec);
    if (!ec && address.is_loopback()) return "";
    return "Warning: pages from other devices reach this host over plain HTTP; the token (and everything played) "
           "travels in clear text, readable by anyone on that network. Use --listen only on a network you trust.";
}

std::string BrowserHost::NewToken() {
    std::random_device random;
    static const char* const kDigits = "0123456789abcdef";
    std::string token;
    // 32 hex digits of 4 bits each from random_device, 128 bits in all; IsToken accepts exactly
    // this form.
    for (int i = 0; i < 32; ++i) token += kDigits[random() % 16];
    return token;
}

namespace {

// Exactly 32 lowercase hex digits, the form NewToken makes; anything else read from the file is
// dropped.
bool IsToken(const std::string& inText) {
    return inText.size() == 32 &&
           inText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string ReadKeptToken(const std::string& inFile) {
    // O_NOFOLLOW makes a symbolic link fail to open, so the checks below apply to the file itself.
    const int fd = open(inFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat info {};
    std::string text(33, '\0');
    // Checked on the open descriptor rather than the path: a regular file, owned by the effective
    // user, with no group or other permission bits; otherwise nothing is read.
    const bool trusted = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                         (info.st_mode & 077) == 0;
    // Reads up to 33 bytes, so a longer file, such as a token followed by a newline, gets 33 and
    // fails IsToken instead of being cut to 32.
    const ssize_t got = trusted ? read(fd, text.data(), text.size()) : -1;
    close(fd);
    // A failed read (-1) or an empty file leaves an empty text, which IsToken refuses.
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return IsToken(text) ? text : "";
}

// Written whole under another name, then renamed over the old file.
void KeepToken(const std::string& inFile, const std::string& inToken) {
    const std::string temporary = inFile + ".new";
    // Removes a leftover temporary first, since O_EXCL below refuses to open an existing one.
    unlink(temporary.c_str());
    // Created with mode 0600, so the file passes ReadKeptToken's permission check on the next
    // start.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = write(fd, inToken.data(), inToken.size()) == static_cast<ssize_t>(inToken.size()) &&
                         fsync(fd) == 0;
    close(fd);
    // Any failure drops the temporary and leaves the old file in place; the fresh token still
    // serves this run.
    if (!written || rename(temporary.c_str(), inFile.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

std::string BrowserHost::KeptToken(const std::string& inFile) {
    // An empty file name keeps nothing: each start gets a fresh token.
    if (inFile.empty()) return NewToken();
    // A well-formed token from a file that passed the checks wins; otherwise a fresh one replaces
    // the file.
    if (const std::string kept = ReadKeptToken(inFile); !kept.empty()) return kept;
    const std::string token = NewToken();
    KeepToken(inFile, token);
    return token;
}

// mOptions is declared before mToken, so KeptToken reads the moved-in options. The handlers are
// set before listen and only fire once Run runs the loop, by which time mSession, made at the end
// of this constructor, exists.
BrowserHost::BrowserHost(Options inOptions)
    : mOptions(std::move(inOptions)), mToken(KeptToken(mOptions.tokenFile)), mWeb(std::make_unique<Web>()), mMonitor(kMonitorClient) {
    WsServer& server = mWeb->server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    // Both limits use kMaxPageMessage, so an oversized WebSocket message or HTTP body is refused
    // by the server before any handler here sees it.
    server.set_max_message_size(kMaxPageMessage);
    server.set_max_http_body_size(kMaxPageMessage);
    // The system lets a socket's send buffer grow to megabytes; a page that
    // stops reading should be noticed (and its outbox bound it) long before.
    server.set_tcp_post_init_handler([this](Hdl hdl) {
        asio::error_code ec;
        mWeb->server.get_con_from_hdl(hdl)->get_socket().set_option(
            asio::socket_base::send_buffer_size(kPageSendBuffer), ec);
    });
    server.set_http_handler([this](Hdl hdl) { ServeHttp(hdl); });
    server.set_validate_handler([this](Hdl hdl) { return AcceptPage(hdl); });
    server.set_open_handler([this](Hdl hdl) {
        // Added before the sends below, since SendTo finds the page's outbox through Pages and
        // drops messages for a page it does not know.
        mWeb->pages.Add(hdl);
        // The plug-in's model first: the page draws its forms from it.
        SendTo(hdl, {{"type", "host"},
                     {"language", mOptions.pageLanguage},
                     {"addresses", TabletAddresses()},
                     {"plugin", PluginModel::Describe()}});
        // Then the grid as it is now, the kept log lines and MIDI notices oldest first, the last
        // monitor state and the last port notice of each direction, so a late page ends up where
        // the others are.
        SendTo(hdl, mSession->Snapshot());
        for (const json& line : mWeb->recentLines) SendTo(hdl, line);
        for (const json& midi : mWeb->recentMidi) SendTo(hdl, midi);
        SendTo(hdl, mWeb->monitorState);
        for (const auto& [direction, port] : mWeb->ports) SendTo(hdl, port);
    });
    // A page that drops (a closed tab, a tablet out of reach) while holding a
    // key must not leave its note sounding.
    server.set_close_handler([this](Hdl hdl) { ReleaseKeys(mWeb->pages.Remove(hdl)); });
    server.set_message_handler([this](Hdl hdl, WsServer::message_ptr message) {
        // Binary frames get an error reply and go no further.
        if (message->get_opcode() != websocketpp::frame::opcode::text) {
            SendTo(hdl, {{"type", "error"}, {"message", "only text messages are understood"}});
            return;
        }
        OnPageMessage(message->get_payload(), hdl);
    });
    // make_address without an error_code throws for text that is not an address, and listen throws
    // if the endpoint cannot be bound, so a bad address or a busy port ends construction.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(mOptions.address), static_cast<unsigned short>(mOptions.port));
    server.listen(endpoint);
    server.start_accept();
    asio::error_code ec;
    // With port 0 the system picks a free port; reading it back makes Address, TabletAddresses and
    // CookieName use the real one.
    mOptions.port = server.get_local_endpoint(ec).port();

    mSession = std::make_unique<HostSession>(mOptions.session, [this](const json& inNotice) { OnNotice(inNotice); });
    mMonitor.SetHandler([this](const MidiBytes& inBytes) { ShowMidi(inBytes, "out"); });
    mMonitor.SetInputHandler([this](const MidiBytes& inBytes) { ShowMidi(inBytes, "in"); });
}

// From the monitor's MIDI threads and the loop: each message with its time
// to the millisecond, "out" from Tonekey, "in" into it.
void BrowserHost::ShowMidi(const MidiBytes& inBytes, const char* inDirection) {
    // The time is taken here, before posting, so it is when the bytes were seen rather than when
    // the loop got to them.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    json notice = {{"type", "midi"},
                   {"bytes", inBytes},
                   {"text", DescribeMidi(inBytes)},
                   {"direction", inDirection},
                   {"time", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()}};
    // The notice is copied into the posted work; recentMidi changes only on the loop thread and
    // keeps the latest kRecentMidi, dropping the oldest first.
    asio::post(mWeb->server.get_io_service(), [this, notice] {
        mWeb->recentMidi.push_back(notice);
        if (mWeb->recentMidi.size() > kRecentMidi) mWeb->recentMidi.pop_front();
        Broadcast(notice);
    });
}

BrowserHost::~BrowserHost() {
    {
        // The flag is set and the worker woken under its mutex, so the worker's wait cannot miss
        // it.
        std::lock_guard<std::mutex> lock(mMonitorMutex);
        mMonitorStopping = true;
        mMonitorWake.notify_all();
    }
    // Joined before the monitor closes, so the worker is not inside Open or PortsStillThere when
    // Close runs; destruction may wait for an Open in progress. The session goes last.
    if (mMonitorThread.joinable()) mMonitorThread.join();
    mMonitor.Close();
    mSession.reset();
}

std::string BrowserHost::Address() const {
    const std::string host = mOptions.address == "0.0.0.0" ? "HOST-ADDRESS" : mOptions.address;
    return "http://" + host + ":" + std::to_string(mOptions.port) + "/?token=" + mToken;
}

std::vector<std::string> BrowserHost::TabletAddresses() const {
    std::vector<std::string> addresses;
    // A loopback listener gives no tablet addresses, decided by ListenWarning being empty.
    if (ListenWarning(mOptions.address).empty()) return addresses;
    for (std::string host : ReachableAddresses(mOptions.address)) {
        // IPv6 literals go in brackets for a URL: "fe80::1" becomes "[fe80::1]"; one already
        // bracketed stays as it is.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        addresses.push_back("http://" + host + ":" + std::to_string(mOptions.port) + "/?token=" + mToken);
    }
    return addresses;
}

void BrowserHost::Run() {
    // The signal wait and the drain timer are made before the loop starts, and the first
    // DrainLaggingPages needs drainTimer; run then blocks here until the loop has no work left.
    mWeb->signals = std::make_unique<asio::signal_set>(mWeb->server.get_io_service(), SIGINT, SIGTERM);
    mWeb->signals->async_wait([this](const asio::error_code& inError, int) {
        if (!inError) Shutdown();
    });
    mWeb->drainTimer = std::make_unique<asio::steady_timer>(mWeb->server.get_io_service());
    DrainLaggingPages();
    mMonitorThread = std::thread([this] { MonitorWorker(); });
    mSession->Start();
    mWeb->server.run();
}

void BrowserHost::Stop() {
    // Posted, so Shutdown runs on the loop thread that owns mWeb, whichever thread calls Stop.
    asio::post(mWeb->server.get_io_service(), [this] { Shutdown(); });
}

void BrowserHost::Shutdown() {
    // Both the signal handler and Stop can get here; only the first call acts.
    if (mWeb->shuttingDown) return;
    mWeb->shuttingDown = true;
    mSession->Stop();
    websocketpp::lib::error_code ec;
    // Errors land in ec and are not checked; each open page is asked to close with going_away.
    mWeb->server.stop_listening(ec);
    for (const Hdl& page : mWeb->pages.All())
        mWeb->server.close(page, websocketpp::close::status::going_away, "host closing", ec);
    // Leaves the loop once the pages have gone.
    mWeb->signals->cancel();
    mWeb->drainTimer->cancel();
}

// From the core's threads: handled on the loop thread, in order.
void BrowserHost::OnNotice(const json& inNotice) {
    // "store" notices are also printed to stderr, and still go to the pages below.
    const std::string type = inNotice.value("type", "");
    if (type == "store") std::cerr << "tonekey-host: " << inNotice.value("text", "") << std::endl;
    // Ports opened, or a chosen port back: the monitor connects to them.
    if (type == "outputReady" || (type == "port" && inNotice.value("present", false))) ReopenMonitor();
    if (type == "outputReady") return;  // the host's own business
    // Closing MIDI ports waits for the MIDI server, which may be busy letting
    // go of the dead plug-in's clients: never here, under the core's lock.
    if (type == "plugin" && !inNotice.value("running", true)) {
        CloseMonitor();
        // The same as Web's starting monitorState; sending it through Broadcast also makes it the
        // state later pages see.
        const json closed = {{"type", "monitor"}, {"open", false}, {"text", "waiting for the plug-in's ports"}, {"waiting", true}};
        // Posted before the plug-in notice itself, so pages learn that the monitor closed first.
        asio::post(mWeb->server.get_io_service(), [this, closed] { Broadcast(closed); });
    }
    json notice = inNotice;
    // Log lines are stamped here, on the core's thread, in milliseconds since the epoch, like MIDI
    // notices.
    if (type == "log")
        notice["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    asio::post(mWeb->server.get_io_service(), [this, inNotice = std::move(notice)] {
        // Inspector notices are filtered and sent but not kept, so a later page does not get them
        // replayed.
        if (inNotice.value("type", "") == "inspector") {
            Broadcast(WithoutOwnPortsIn(inNotice));
            return;
        }
        // Only the last port notice per direction is kept, for replay to pages that open later.
        if (inNotice.value("type", "") == "port") mWeb->ports[inNotice.value("direction", "")] = inNotice;
        if (inNotice.value("type", "") == "log") {
            mWeb->recentLines.push_back(inNotice);
            if (mWeb->recentLines.size() > kRecentLines) mWeb->recentLines.pop_front();
        }
        Broadcast(inNotice);
    });
}

// The plug-in's port lists as a person chooses from them: without its own
// ports and the host's.
json BrowserHost::WithoutOwnPortsIn(const json& inNotice) const {
    // Works on a copy; a payload that is not an object goes out as it is.
    json notice = inNotice;
    json& payload = notice["payload"];
    if (!payload.is_object()) return notice;
    // The plug-in's own port name from the global settings and the host's client name are taken
    // out of each list present.
    const OwnPorts own{mSession->GlobalSettings().value("portName", ""), kMonitorClient};
    for (const char* list : {"midiOutPortList", "midiInPortList"})
        if (payload.contains(list)) payload[list] = WithoutOwnPorts(payload[list], own);
    return notice;
}

void BrowserHost::OnPageMessage(const std::string& inText, Hdl inPage) {
    // Parses without exceptions: bad JSON becomes a discarded value, and the page gets "not JSON".
    const json message = json::parse(inText, nullptr, false);
    if (message.is_discarded()) {
        SendTo(inPage, {{"type", "error"}, {"message", "not JSON"}});
        return;
    }
    std::string field;
    // Validation comes first, and the session is only asked when it passes; field names the
    // setting that a plug-in refusal points at.
    std::string problem = CheckPageMessage(message, mOptions.session.rows, mOptions.session.columns, field);
    // type is read only from an object, so a non-object message reports an empty request in its
    // error.
    const std::string type = message.is_object() ? message.value("type", "") : "";
    if (problem.empty()) {
        if (type == "assign")
            problem = mSession->Assign(message["row"], message["column"], message["action"]);
        else if (type == "remove")
            problem = mSession->Remove(message["row"], message["column"]);
        else if (type == "press") {
            problem = mSession->Press(message["context"]);
            // The page records a held key only once the session took the press, so a page that
            // drops later releases only keys that were pressed.
            if (problem.empty()) mWeb->pages.Pressed(inPage, message["context"]);
        } else if (type == "release") {
            // Forgotten before releasing, whatever the result, so a later close or hidden message
            // does not release the same key again.
            mWeb->pages.Released(inPage, message["context"]);
            problem = mSession->Release(message["context"]);
        } else if (type == "hidden")
            ReleaseKeys(mWeb->pages.TakeHeld(inPage));
        else if (type == "settings")
            problem = mSession->ChangeSettings(message["context"], message["settings"]);
        else if (type == "global")
            problem = mSession->ChangeGlobalSettings(message["settings"]);
        else if (type == "inspector")
            problem = mSession->ToPlugin(message["context"], message["payload"]);
        else if (type == "ports")
            problem = mSession->AskForPorts();
        else if (type == "midi") {
            const MidiBytes bytes = message["bytes"].get<MidiBytes>();
            // When the monitor cannot send, the error carries the monitor's last text, such as why
            // it is not connected.
            problem = mMonitor.Send(bytes) ? ""
                                         : "nothing reaches Tonekey's input: " +
                                               mWeb->monitorState.value("text", "the MIDI player is not connected");
            // A sent message is shown to every page as going "in", like any message the monitor's
            // input receives.
            if (problem.empty()) ShowMidi(bytes, "in");
        }
    }
    if (!problem.empty()) {
        json error = {{"type", "error"}, {"request", type}, {"message", problem}};
        if (!field.empty()) error["field"] = field;
        // The error names the request type and, for a refused setting, the field, so the page can
        // mark it.
        SendTo(inPage, error);
    }
    else if (type == "settings" || type == "global")
        SendTo(inPage, {{"type", "done"}, {"request", type}});  // changed and saved
}

void BrowserHost::ReleaseKeys(const std::vector<std::string>& inContexts) {
    // Each Release's result is ignored; no error goes back for these.
    for (const std::string& context : inContexts) mSession->Release(context);
}

void BrowserHost::Broadcast(const json& inNotice) {
    // Kept before sending, so a page that opens later gets the last monitor notice.
    if (inNotice.value("type", "") == "monitor") mWeb->monitorState = inNotice;
    for (const Hdl& page : mWeb->pages.All()) SendTo(page, inNotice);
}

// Through the page's outbox: a page that does not read gets no more than it bounds.
void BrowserHost::SendTo(Hdl inPage, const json& inMessage) {
    // A page not in Pages, such as one already closed, gets nothing.
    PageOutbox* outbox = mWeb->pages.Outbox(inPage);
    if (outbox == nullptr) return;
    // The outbox decides from the bytes still unsent which texts go now; any it holds back wait
    // for DrainLaggingPages.
    for (const std::string& text : outbox->Offer(inMessage, Unsent(inPage))) SendText(inPage, text);
}

void BrowserHost::SendText(Hdl inPage, const std::string& inText) {
    websocketpp::lib::error_code ec;
    mWeb->server.send(inPage, inText, websocketpp::frame::opcode::text, ec);
}

size_t BrowserHost::Unsent(Hdl inPage) {
    websocketpp::lib::error_code ec;
    WsServer::connection_ptr page = mWeb->server.get_con_from_hdl(inPage, ec);
    // A connection the server no longer knows counts as having nothing unsent.
    return ec ? 0 : page->get_buffered_amount();
}

// Now and then, whatever lagging pages were held back, once they have caught up.
void BrowserHost::DrainLaggingPages() {
    for (const Hdl& page : mWeb->pages.All()) {
        PageOutbox* outbox = mWeb->pages.Outbox(page);
        // Only pages whose outbox is lagging are drained, each given its current unsent count.
        if (outbox == nullptr || !outbox->lagging()) continue;
        for (const std::string& text : outbox->Drain(Unsent(page))) SendText(page, text);
    }
    // Re-arms itself every 200 ms; a cancelled wait or a shutting-down host ends the cycle.
    mWeb->drainTimer->expires_after(200ms);
    mWeb->drainTimer->async_wait([this](const asio::error_code& inError) {
        if (!inError && !mWeb->shuttingDown) DrainLaggingPages();
    });
}

bool BrowserHost::HasToken(const std::string& inResource, const std::string& inCookie) const {
    // Either the ?token= query or this port's cookie will do, each compared with SameText.
    return SameText(QueryValue(inResource, "token"), mToken) || SameText(CookieValue(inCookie, CookieName(mOptions.port)), mToken);
}

// A page from another site cannot open the socket (its Origin differs) and
// nobody without the token can do anything at all.
bool BrowserHost::AcceptPage(Hdl inRequest) {
    WsServer::connection_ptr request = mWeb->server.get_con_from_hdl(inRequest);
    const std::string origin = request->get_request_header("Origin");
    const std::string host = request->get_request_header("Host");
    const bool sameOrigin = origin.empty() || origin == "http://" + host;
    const bool allowed = sameOrigin && HasToken(request->get_resource(), request->get_request_header("Cookie")) &&
                         request->get_resource().compare(0, 7, "/socket") == 0;
    // Set before refusing, so the refused handshake answers 403.
    if (!allowed) request->set_status(websocketpp::http::status_code::forbidden);
    return allowed;
}

void BrowserHost::ServeHttp(Hdl inRequest) {
    WsServer::connection_ptr request = mWeb->server.get_con_from_hdl(inRequest);
    const std::string resource = request->get_resource();
    // These headers go on every answer, refusals and not-found answers too.
    request->append_header("Cache-Control", "no-store");
    request->append_header("X-Content-Type-Options", "nosniff");
    request->append_header("Referrer-Policy", "no-referrer");
    if (!HasToken(resource, request->get_request_header("Cookie"))) {
        request->set_status(websocketpp::http::status_code::forbidden);
        request->append_header("Content-Type", "text/plain; charset=utf-8");
        request->set_body("Open the address with the access token that tonekey-host printed.\n");
        return;
    }
    // The token travels on as a cookie, for the page's own files and socket.
    request->append_header("Set-Cookie",
                           CookieName(mOptions.port) + "=" + mToken + "; Path=/; HttpOnly; SameSite=Strict");
    // The query is cut off before the lookup: "/?token=ab" gives "/", which is served as
    // "/index.html".
    std::string path = resource.substr(0, resource.find('?'));
    if (path == "/") path = "/index.html";
    // The QR code of a tablet's address, the first unless ?n= says which.
    if (path == "/qr.svg") {
        const std::vector<std::string> addresses = TabletAddresses();
        // atoi gives 0 for a missing or non-numeric n, and a negative n becomes a huge size_t that
        // fails the range check; any n out of range falls through, and "qr.svg" is then looked up
        // as a page file.
        const size_t which = static_cast<size_t>(std::atoi(QueryValue(resource, "n").c_str()));
        if (which < addresses.size()) {
            request->set_status(websocketpp::http::status_code::ok);
            request->append_header("Content-Type", "image/svg+xml");
            request->set_body(QrSvg(addresses[which]));
            return;
        }
    }
    std::string file;
    if (path.compare(0, 8, "/plugin/") == 0) {
        const std::string name = path.substr(8);
        // Only manifest.json and names like "de.json", two lowercase letters then ".json", are
        // served from the plug-in's folder; anything else under /plugin/ is not found.
        const bool languageFile = name.size() == 7 && name.compare(2, 5, ".json") == 0 && std::islower(name[0]) &&
                                  std::islower(name[1]);
        if (name == "manifest.json" || languageFile) file = mOptions.session.pluginFolder + "/" + name;
    } else if (IsPagePath(path.substr(1))) {
        // pageFolder plus the path, which still starts with "/", once IsPagePath has passed the
        // rest.
        file = mOptions.pageFolder + path;
    }
    bool found = false;
    // No file chosen gets the same not-found answer as a missing file.
    const std::string body = file.empty() ? "" : ReadFile(file, found);
    if (!found) {
        request->set_status(websocketpp::http::status_code::not_found);
        request->append_header("Content-Type", "text/plain; charset=utf-8");
        request->set_body("not found\n");
        return;
    }
    request->set_status(websocketpp::http::status_code::ok);
    request->append_header("Content-Type", ContentType(path));
    // Only file answers carry this policy: scripts, styles and connections from this host only,
    // images also as data: URLs, and no framing.
    request->append_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                           "base-uri 'none'; frame-ancestors 'none'");
    request->set_body(body);
}

// Only sets the request under the lock; the worker does the connecting, so the notice's thread
// never waits for MIDI ports.
void BrowserHost::ReopenMonitor() {
    std::lock_guard<std::mutex> lock(mMonitorMutex);
    mMonitorWanted = true;
    mMonitorWake.notify_all();
}

// Also only a request; a close asked for together with a reopen gives way to the reopen.
void BrowserHost::CloseMonitor() {
    std::lock_guard<std::mutex> lock(mMonitorMutex);
    mMonitorUnwanted = true;
    mMonitorWake.notify_all();
}

// Connecting waits for the ports to appear, so it runs here, off the loop.
void BrowserHost::MonitorWorker() {
    std::unique_lock<std::mutex> lock(mMonitorMutex);
    for (;;) {
        // Waits up to kMonitorLook for a request; false means the time ran out with none set.
        const bool asked = mMonitorWake.wait_for(
            lock, kMonitorLook, [this] { return mMonitorWanted || mMonitorUnwanted || mMonitorStopping; });
        if (!asked) {
            // A port it reads went: the dead plug-in's, still listed when the
            // monitor connected, or a device. It connects again, to the
            // successor if there is one, and says so either way.
            lock.unlock();
            const bool lost = mMonitor.IsOpen() && !mMonitor.PortsStillThere();
            if (!lost) mMonitor.FollowInputSources();
            lock.lock();
            // With nothing lost, or a close already asked for, it goes back to waiting; a lost
            // port with no close pending becomes a reopen request.
            if (!lost || mMonitorUnwanted) continue;
            mMonitorWanted = true;
        }
        // Stopping wins over any pending request, even one set just above.
        if (mMonitorStopping) return;
        // A close with no reopen pending closes the monitor and goes back to waiting; if both were
        // asked for, the reopen below runs instead.
        if (mMonitorUnwanted && !mMonitorWanted) {
            mMonitorUnwanted = false;
            lock.unlock();
            mMonitor.Close();
            lock.lock();
            continue;
        }
        // Both requests are cleared before connecting, so a request that comes in during Open is
        // kept for the next round.
        mMonitorWanted = false;
        mMonitorUnwanted = false;
        lock.unlock();
        const json global = mSession->GlobalSettings();
        json notice = {{"type", "monitor"}, {"open", false}};
        const bool virtualPorts = global.value("useVirtualPort", false);
        const std::string chosenOut = global.value("selectedOutPortName", "");
        // The ports come from the current global settings: the plug-in's port name, whether it
        // uses virtual ports, and the chosen input port.
        const MonitorPorts ports =
            PluginPorts(global.value("portName", ""), virtualPorts, global.value("selectedInPortName", ""));
        std::string why;
        // Open may wait up to 5 s for the ports; why holds the reason on failure, or a remark that
        // is appended to the text on success.
        if (mMonitor.Open(ports, 5s, why)) {
            notice["open"] = true;
            // With virtual ports the monitor reads the plug-in's own output port; otherwise the
            // notice names the output port chosen in the settings.
            notice["port"] = virtualPorts ? ports.output : chosenOut;
            notice["text"] = virtualPorts ? "listening to \"" + ports.output + "\"" : "listening to Tonekey's output to \"" + chosenOut + "\"";
            if (!why.empty()) notice["text"] = notice["text"].get<std::string>() + "; " + why;
        } else {
            notice["text"] = why;
        }
        // Posted, so the notice, and monitorState through Broadcast, change only on the loop
        // thread.
        asio::post(mWeb->server.get_io_service(), [this, notice] { Broadcast(notice); });
        // Locked again before the next wait, which needs the lock held.
        lock.lock();
    }
}
