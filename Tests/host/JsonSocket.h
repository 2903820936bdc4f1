// A WebSocket client that speaks JSON text frames and keeps every message it
// receives, for tests that play a page of the browser host or drive the
// browser through its DevTools socket.
#pragma once

#include "JsonRecord.h"

#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

class JsonSocket {
public:
    using Client = websocketpp::client<websocketpp::config::asio_client>;

    // Connects and waits for the handshake; `opened()` tells how it went and
    // `status()` the HTTP status of a refused handshake. A receive buffer
    // size other than 0 replaces the system's (which grows to megabytes).
    explicit JsonSocket(const std::string& inUri, const std::map<std::string, std::string>& inHeaders = {},
                        int inReceiveBuffer = 0) {
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        if (inReceiveBuffer > 0)
            mClient.set_tcp_post_init_handler([this, inReceiveBuffer](websocketpp::connection_hdl hdl) {
                asio::error_code ec;
                mClient.get_con_from_hdl(hdl)->get_socket().set_option(
                    asio::socket_base::receive_buffer_size(inReceiveBuffer), ec);
            });
        mClient.set_open_handler([this](websocketpp::connection_hdl) { Settle(true); });
        mClient.set_fail_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mStatus = mClient.get_con_from_hdl(hdl)->get_response_code();
            mSettled = true;
            mChanged.notify_all();
        });
        mClient.set_close_handler([this](websocketpp::connection_hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
            mChanged.notify_all();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr message) {
            mMessages.Add(json::parse(message->get_payload(), nullptr, false));
        });
        websocketpp::lib::error_code ec;
        Client::connection_ptr connection = mClient.get_connection(inUri, ec);
        if (ec) throw std::runtime_error("bad address " + inUri);
        for (const auto& [name, value] : inHeaders) connection->append_header(name, value);
        mConnection = connection;
        mClient.connect(connection);
        mLoop = std::thread([this] { mClient.run(); });
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, 20s, [this] { return mSettled; });
    }
    ~JsonSocket() {
        Resume();
        websocketpp::lib::error_code ec;
        if (opened()) mClient.close(mConnection, websocketpp::close::status::normal, "", ec);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait_for(lock, 5s, [this] { return mClosed || !mOpened; });
        }
        mClient.stop();
        if (mLoop.joinable()) mLoop.join();
    }

    bool opened() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpened;
    }
    int status() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatus;
    }
    // Whether the other side closed the connection within the timeout.
    bool WaitClosed(std::chrono::milliseconds inTimeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, inTimeout, [this] { return mClosed; });
    }
    // A page that stops reading (a suspended tab, a stalled network) and
    // reads again later: the loop thread is held up, so what the other side
    // sends piles up in the socket and behind it.
    void Pause() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPaused = true;
        }
        asio::post(mClient.get_io_service(), [this] {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return !mPaused; });
        });
    }
    void Resume() {
        std::lock_guard<std::mutex> lock(mMutex);
        mPaused = false;
        mChanged.notify_all();
    }

    void Send(const json& inMessage) { SendText(inMessage.dump()); }
    void SendText(const std::string& inText) {
        websocketpp::lib::error_code ec;
        mClient.send(mConnection, inText, websocketpp::frame::opcode::text, ec);
        if (ec) throw std::runtime_error("send failed: " + ec.message());
    }

    size_t Count() const { return mMessages.Count(); }
    std::optional<json> WaitFor(const std::function<bool(const json&)>& inPredicate, size_t inFrom = 0,
                                std::chrono::milliseconds inTimeout = 20s) {
        return mMessages.WaitFor(inPredicate, inFrom, inTimeout);
    }
    std::optional<json> WaitForType(const std::string& inType, size_t inFrom = 0,
                                    std::chrono::milliseconds inTimeout = 20s) {
        return WaitFor([&](const json& m) { return m.is_object() && m.value("type", "") == inType; }, inFrom, inTimeout);
    }

private:
    void Settle(bool inOpened) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpened = inOpened;
        mSettled = true;
        mChanged.notify_all();
    }

    Client mClient;
    websocketpp::connection_hdl mConnection;
    std::thread mLoop;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSettled = false;
    bool mOpened = false;
    bool mClosed = false;
    bool mPaused = false;
    int mStatus = 0;
    JsonRecord mMessages;
};
