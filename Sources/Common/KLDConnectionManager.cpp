#include "KLDConnectionManager.h"

#include "KJUJSONUtils.h"
#include "KLDBasePlugin.h"
#include "SwallowedFailures.h"
#include "KLDCommandFrames.h"
#include "KLDOutbox.h"
#include "SystemLog.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

using nlohmann::json;

struct KLDConnectionManager::Connection {
    using WebsocketClient = websocketpp::client<websocketpp::config::asio_client>;

    void OnOpen(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
    void OnFail(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
    void OnClose(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
    void OnMessage(websocketpp::connection_hdl inConnectionHandler, WebsocketClient::message_ptr inMsg);

    // Loop thread: hands queued frames to the library while it holds little,
    // and looks again shortly while the host is not reading.
    void Drain();
    void SendNow(const std::vector<std::string>& inFrames);
    size_t LibraryBuffered();
    struct RepeatingTask {
        long milliseconds = 0;
        std::function<void()> run;
        WebsocketClient::timer_ptr timer;  // the pending one
    };
    void Arm(const std::shared_ptr<RepeatingTask>& inTask);
    // The connection is over: nothing more is queued or repeated, so the
    // loop runs out of work and Run returns.
    void Ended();

    KLDConnectionManager* mManager = nullptr;
    // Written before the event loop starts, only read afterwards.
    websocketpp::connection_hdl mHostConnection;
    bool mClosing = false;  // loop thread only
    bool mRetryPending = false;                   // loop thread only
    bool mLoopReady = false;  // the endpoint is set up: timers may be set (loop thread only)
    WebsocketClient mSocketClient;
    KLDOutbox mOutbox{{kLibraryLimit, kLogLimit}, &DropNotice};
    std::vector<std::shared_ptr<RepeatingTask>> mRepeatingTasks;  // loop thread only

    // A host that reads keeps the library's queue near empty; these bound
    // what a host that stopped reading costs us, with room for bursts.
    static constexpr size_t kLibraryLimit = 256 * 1024;
    static constexpr size_t kLogLimit = 2 * 1024 * 1024;
    static constexpr long kRetryMilliseconds = 10;
    static std::string DropNotice(size_t inDropped);
};

std::string KLDConnectionManager::Connection::DropNotice(size_t inDropped) {
    return KLDCommandFrames::LogMessage("void KLDConnectionManager::LogMessage(): the host was not reading - " +
                                        std::to_string(inDropped) + " log lines were dropped");
}

size_t KLDConnectionManager::Connection::LibraryBuffered() {
    websocketpp::lib::error_code ec;
    WebsocketClient::connection_ptr connection = mSocketClient.get_con_from_hdl(mHostConnection, ec);
    return ec || !connection ? 0 : connection->get_buffered_amount();
}

void KLDConnectionManager::Connection::SendNow(const std::vector<std::string>& inFrames) {
    for (const std::string& frame : inFrames) {
        websocketpp::lib::error_code ec;
        mSocketClient.send(mHostConnection, frame, websocketpp::frame::opcode::text, ec);
    }
}

void KLDConnectionManager::Connection::Arm(const std::shared_ptr<RepeatingTask>& inTask) {
    inTask->timer = mSocketClient.set_timer(inTask->milliseconds, [this, inTask](const websocketpp::lib::error_code& ec) {
        if (ec || mClosing) return;
        inTask->run();
        Arm(inTask);
    });
}

void KLDConnectionManager::Connection::Ended() {
    mClosing = true;
    mOutbox.Close();
    for (const auto& task : mRepeatingTasks) {
        asio::error_code ignored;
        if (task->timer) task->timer->cancel(ignored);
    }
    mRepeatingTasks.clear();
}

void KLDConnectionManager::Connection::Drain() {
    bool more = false;
    SendNow(mOutbox.Take(LibraryBuffered(), more));
    if (!more || mRetryPending) return;
    // One look again at a time, however many frames come meanwhile.
    mRetryPending = true;
    mSocketClient.set_timer(kRetryMilliseconds, [this](const websocketpp::lib::error_code&) {
        mRetryPending = false;
        Drain();
    });
}

KLDConnectionManager::KLDConnectionManager(int inPort, const std::string& inPluginUUID,
                                           const std::string& inRegisterEvent, KLDBasePlugin* inPlugin)
    : mHostPort(inPort),
      mPluginUuid(inPluginUUID),
      mRegistrationEvent(inRegisterEvent),
      mConnection(std::make_unique<Connection>()),
      mPluginObject(inPlugin) {
    mConnection->mManager = this;
    if (mPluginObject != nullptr) mPluginObject->SetConnectionManager(this);
}

KLDConnectionManager::~KLDConnectionManager() = default;

void KLDConnectionManager::Run() {
    using WebsocketClient = Connection::WebsocketClient;
    WebsocketClient& client = mConnection->mSocketClient;
    try {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        mConnection->mLoopReady = true;
        for (const auto& task : mConnection->mRepeatingTasks) mConnection->Arm(task);

        using websocketpp::lib::bind;
        using websocketpp::lib::placeholders::_1;
        using websocketpp::lib::placeholders::_2;
        Connection* connectionState = mConnection.get();
        client.set_open_handler(bind(&Connection::OnOpen, connectionState, &client, _1));
        client.set_fail_handler(bind(&Connection::OnFail, connectionState, &client, _1));
        client.set_close_handler(bind(&Connection::OnClose, connectionState, &client, _1));
        client.set_message_handler(bind(&Connection::OnMessage, connectionState, _1, _2));

        const std::string uri = "ws://localhost:" + std::to_string(mHostPort);
        websocketpp::lib::error_code ec;
        WebsocketClient::connection_ptr connection = client.get_connection(uri, ec);
        if (ec) {
            SystemLog("Connect initialization error: %s\n", ec.message().c_str());
            return;
        }
        mConnection->mHostConnection = connection->get_handle();
        client.connect(connection);
        client.run();
    } catch (const websocketpp::exception& e) {
        SystemLog("Websocket threw an exception: %s\n", e.what());
    }
}

void KLDConnectionManager::Connection::OnOpen(WebsocketClient* inClient,
                                              websocketpp::connection_hdl inConnectionHandler) {
    (void)inClient;
    (void)inConnectionHandler;
    websocketpp::lib::error_code ec;
    mSocketClient.send(mHostConnection,
                       KLDCommandFrames::Registration(mManager->mRegistrationEvent, mManager->mPluginUuid),
                       websocketpp::frame::opcode::text, ec);
    mOutbox.Open();
}

void KLDConnectionManager::Connection::OnFail(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler) {
    WebsocketClient::connection_ptr connection = inClient->get_con_from_hdl(inConnectionHandler);
    SystemLog("Failed with reason: %s\n", connection->get_ec().message().c_str());
    Ended();
}

void KLDConnectionManager::Connection::OnClose(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler) {
    WebsocketClient::connection_ptr connection = inClient->get_con_from_hdl(inConnectionHandler);
    SystemLog("Close with reason: %s\n", connection->get_remote_close_reason().c_str());
    Ended();
}

void KLDConnectionManager::Connection::OnMessage(websocketpp::connection_hdl inConnectionHandler,
                                                 WebsocketClient::message_ptr inMsg) {
    (void)inConnectionHandler;
    if (!inMsg || inMsg->get_opcode() != websocketpp::frame::opcode::text) return;
    if (mManager->mPluginObject == nullptr || mClosing) return;
    DispatchMessageText(inMsg->get_payload(), *mManager->mPluginObject);
}

namespace {

// Host messages are a few levels deep. A message nested deeper is refused
// like a malformed one: copying and printing a JSON value recurse once per
// level, and a million levels would overflow the stack.
constexpr int kDeepestMessage = 512;

// Whether an array or object opens below kDeepestMessage enclosing ones. A
// scan of the text costs a fraction of a parse with a callback on every
// value, and every key press pays it.
bool NestedTooDeeply(const std::string& inText) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : inText) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth++ > kDeepestMessage) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

json ParseHostMessage(const std::string& inText) {
    if (NestedTooDeeply(inText)) throw std::length_error("host message nested too deeply");
    return json::parse(inText);
}

}  // namespace

void KLDConnectionManager::DispatchMessageText(const std::string& inText, KLDBasePlugin& inPlugin) {
    try {
        json message = ParseHostMessage(inText);
        const std::string event = KJUJSONUtils::GetStringByName(message, "event");
        const std::string context = KJUJSONUtils::GetStringByName(message, "context");
        const std::string action = KJUJSONUtils::GetStringByName(message, "action");
        const std::string deviceID = KJUJSONUtils::GetStringByName(message, "device");
        json payload;
        KJUJSONUtils::TakeObjectByName(message, "payload", payload);  // read once: no copy

        if (event == "keyDown") {
            inPlugin.KeyDownForAction(action, context, payload, deviceID);
        } else if (event == "keyUp") {
            inPlugin.KeyUpForAction(action, context, payload, deviceID);
        } else if (event == "willAppear") {
            inPlugin.WillAppearForAction(action, context, payload, deviceID);
        } else if (event == "willDisappear") {
            inPlugin.WillDisappearForAction(action, context, payload, deviceID);
        } else if (event == "deviceDidConnect") {
            json deviceInfo;
            KJUJSONUtils::GetObjectByName(message, "deviceInfo", deviceInfo);
            inPlugin.DeviceDidConnect(deviceID, deviceInfo);
        } else if (event == "deviceDidDisconnect") {
            inPlugin.DeviceDidDisconnect(deviceID);
        } else if (event == "didReceiveGlobalSettings") {
            inPlugin.DidReceiveGlobalSettings(payload);
        } else if (event == "didReceiveSettings") {
            inPlugin.DidReceiveSettings(action, context, payload, deviceID);
        } else if (event == "sendToPlugin") {
            inPlugin.SendToPlugin(action, context, payload, deviceID);
        }
    } catch (...) {
        // One bad message must not disturb the next: it is dropped without a
        // word to the host, and counted.
        DroppedMessageFailures().Note();
    }
}

SwallowedFailures& KLDConnectionManager::DroppedMessageFailures() {
    static SwallowedFailures sDropped("a host message's dispatch");
    return sDropped;
}

uint64_t KLDConnectionManager::DroppedMessages() { return DroppedMessageFailures().Count(); }

void KLDConnectionManager::RunEvery(std::chrono::milliseconds inInterval, std::function<void()> inTask) {
    auto task = std::make_shared<Connection::RepeatingTask>();
    task->milliseconds = static_cast<long>(inInterval.count());
    task->run = std::move(inTask);
    mConnection->mRepeatingTasks.push_back(task);
    // Before the loop runs (or without one, as when messages are dispatched
    // directly) the task waits: Run arms it.
    if (mConnection->mLoopReady) mConnection->Arm(task);
}

void KLDConnectionManager::CloseConnection(const std::string& inReason) {
    mConnection->mClosing = true;
    mConnection->SendNow(mConnection->mOutbox.TakeAll());
    websocketpp::lib::error_code ec;
    mConnection->mSocketClient.close(mConnection->mHostConnection, websocketpp::close::status::internal_endpoint_error,
                                     inReason, ec);
}

void KLDConnectionManager::SendFrame(std::string inText, bool inIsLogLine, const std::string& inStateKey) {
    // Only the loop thread talks to the library, so that how much it holds
    // can be read without racing its writers.
    // The drain runs after the handler at work: a key's MIDI leaves before
    // its log lines cost a write, and the frames of a burst of events read
    // in one go share their writes. Posted from any thread alike.
    const bool drainAsked = mConnection->mOutbox.Push(std::move(inText), inIsLogLine, inStateKey);
    Connection* connection = mConnection.get();
    if (drainAsked)
        asio::post(connection->mSocketClient.get_io_service(), [connection] {
            if (!connection->mClosing) connection->Drain();
        });
}

void KLDConnectionManager::SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget) {
    SendFrame(KLDCommandFrames::SetTitle(inTitle, inContext, inTarget), false,
              "setTitle " + std::to_string(inTarget) + " " + inContext);
}

void KLDConnectionManager::SetImage(const std::string& inBase64ImageString, const std::string& inContext,
                                    int inTarget) {
    SendFrame(KLDCommandFrames::SetImage(inBase64ImageString, inContext, inTarget));
}

void KLDConnectionManager::SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                                   const json& inPayload) {
    SendFrame(KLDCommandFrames::SendToPropertyInspector(inAction, inContext, inPayload));
}

void KLDConnectionManager::ShowAlertForContext(const std::string& inContext) {
    SendFrame(KLDCommandFrames::ShowAlert(inContext));
}

void KLDConnectionManager::ShowOKForContext(const std::string& inContext) {
    SendFrame(KLDCommandFrames::ShowOk(inContext));
}

void KLDConnectionManager::LogMessage(const std::string& inMessage) {
    SendFrame(KLDCommandFrames::LogMessage(inMessage), true);
}

void KLDConnectionManager::GetGlobalSettings() { SendFrame(KLDCommandFrames::GetGlobalSettings(mPluginUuid)); }

void KLDConnectionManager::SetGlobalSettings(const json& inSettings) {
    SendFrame(KLDCommandFrames::SetGlobalSettings(mPluginUuid, inSettings));
}

void KLDConnectionManager::SetSettings(const json& inSettings, const std::string& inContext) {
    SendFrame(KLDCommandFrames::SetSettings(inSettings, inContext));
}

void KLDConnectionManager::SetState(int inState, const std::string& inContext) {
    SendFrame(KLDCommandFrames::SetState(inState, inContext), false, "setState " + inContext);
}
