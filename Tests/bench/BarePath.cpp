// The floor the timing benchmark measures Tonekey against: a plug-in process
// that does nothing but the unavoidable. It takes the host's command line,
// connects and registers with the same WebSocket library, parses each frame
// with the same JSON library, and for a keyDown sends the key's note at once
// through RtMidi's JACK output. No settings store, no locks, no log lines, no
// fade tick.
//
//   bare_path -port P -pluginUUID U -registerEvent R -info I
// BARE_PATH_CLIENTS (1 to 3, default 3) sets how many JACK clients it holds,
// so that its idle cost can be compared with Tonekey's at the same count:
// the output, an input with a virtual port, and a client without ports.
#include <jack/jack.h>
#include <nlohmann/json.hpp>
#include <rtmidi/RtMidi.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using WebsocketClient = websocketpp::client<websocketpp::config::asio_client>;

int ClientCount() {
    const char* text = std::getenv("BARE_PATH_CLIENTS");
    const int count = text != nullptr ? std::atoi(text) : 3;
    return count < 1 ? 1 : count > 3 ? 3 : count;
}

std::map<std::string, std::string> ReadArguments(int argc, char** argv) {
    std::map<std::string, std::string> arguments;
    for (int i = 1; i + 1 < argc; i += 2) arguments[argv[i]] = argv[i + 1];
    return arguments;
}

// The bytes of a note key as the frame carries them: status, note, velocity.
std::vector<unsigned char> NoteOf(const json& inSettings) {
    const auto byte = [&inSettings](const char* inKey, int inDefault) {
        const auto member = inSettings.find(inKey);
        const int value = member != inSettings.end() && member->is_number() ? member->get<int>() : inDefault;
        return static_cast<unsigned char>(value & 0xFF);
    };
    return {byte("statusByte", 144), byte("dataByte1", 0), byte("dataByte2", 0)};
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = ReadArguments(argc, argv);
    if (arguments.count("-port") == 0) {
        std::fprintf(stderr, "usage: bare_path -port P -pluginUUID U -registerEvent R -info I\n");
        return 1;
    }
    const int clients = ClientCount();
    RtMidiOut out(RtMidi::UNIX_JACK, "Bare path");
    out.openVirtualPort("out");
    std::unique_ptr<RtMidiIn> in;
    if (clients >= 2) {
        in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "Bare path input");
        in->openVirtualPort("in");
    }
    jack_client_t* idle = nullptr;
    if (clients >= 3) {
        idle = jack_client_open("Bare path idle", JackNoStartServer, nullptr);
        if (idle != nullptr) jack_activate(idle);
    }

    WebsocketClient client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    websocketpp::connection_hdl host;
    client.set_open_handler([&](websocketpp::connection_hdl) {
        const json registration = {{"event", arguments["-registerEvent"]}, {"uuid", arguments["-pluginUUID"]}};
        websocketpp::lib::error_code ec;
        client.send(host, registration.dump(), websocketpp::frame::opcode::text, ec);
    });
    client.set_message_handler([&](websocketpp::connection_hdl, WebsocketClient::message_ptr inMessage) {
        const json event = json::parse(inMessage->get_payload(), nullptr, false);
        if (!event.is_object() || event.value("event", "") != "keyDown") return;
        const auto payload = event.find("payload");
        if (payload == event.end() || !payload->is_object() || !payload->contains("settings")) return;
        const std::vector<unsigned char> note = NoteOf((*payload)["settings"]);
        out.sendMessage(&note);
    });

    websocketpp::lib::error_code ec;
    WebsocketClient::connection_ptr connection =
        client.get_connection("ws://localhost:" + arguments["-port"], ec);
    if (ec) return 1;
    host = connection->get_handle();
    client.connect(connection);
    client.run();

    if (idle != nullptr) jack_client_close(idle);
    return 0;
}
