// Process entry: checks the host's command line, builds the plug-in and the
// host link, runs until the host connection ends, then tears down.
#include "KLDConnectionManager.h"
#include "KLDLocalizer.h"
#include "SystemLog.h"
#include "MidiClientEnvironment.h"
#include "../KeyloomTonekey.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {
// Closing the MIDI clients takes a few tens of milliseconds on a server that
// answers; the host expects the process gone within a second of its close.
constexpr auto kTeardownLimit = std::chrono::milliseconds(700);
}  // namespace

int main(int argc, const char* const argv[]) {
    if (argc != 9) {
        SystemLog("Invalid number of parameters %d instead of 9\n", argc);
        return 1;
    }

    int port = 0;
    std::string pluginUUID;
    std::string registerEvent;
    std::string info;
    for (int pair = 0; pair < 4; ++pair) {
        const std::string key = argv[2 * pair + 1];
        const char* value = argv[2 * pair + 2];
        if (key == "-port") {
            port = std::atoi(value);
        } else if (key == "-pluginUUID") {
            pluginUUID = value;
        } else if (key == "-registerEvent") {
            registerEvent = value;
        } else if (key == "-info") {
            info = value;
        }
    }

    if (port == 0) {
        SystemLog("Invalid port number\n");
        return 1;
    }
    if (pluginUUID.empty()) {
        SystemLog("Invalid plugin UUID\n");
        return 1;
    }
    if (registerEvent.empty()) {
        SystemLog("Invalid registerEvent\n");
        return 1;
    }
    if (info.empty()) {
        SystemLog("Invalid info\n");
        return 1;
    }

    // Before any MIDI client opens and before any thread starts.
    UsePipeWireClientSettings();
    auto plugin = std::make_unique<KeyloomTonekey>();
    KLDLocalizer::Initialize(KLDLocalizer::LanguageFromInfo(info));
    auto connectionManager = std::make_unique<KLDConnectionManager>(port, pluginUUID, registerEvent, plugin.get());
    connectionManager->Run();

    // Stop the fade tick and close the MIDI clients before leaving: a client
    // that vanishes without closing keeps other MIDI programs waiting. A busy
    // MIDI server may hold that up; the host that closed us does not wait,
    // and its end sends SIGTERM, which must not cut the closing short. A
    // server that stopped answering would hold it up for ever, and the host
    // expects the process gone: it leaves without them after a moment.
    std::signal(SIGTERM, SIG_IGN);
    const int status = plugin->ExitStatus();
    std::promise<void> tornDown;
    std::future<void> done = tornDown.get_future();
    std::thread teardown([&plugin, &tornDown] {
        plugin->Teardown();
        tornDown.set_value();
    });
    if (done.wait_for(kTeardownLimit) != std::future_status::ready) {
        SystemLog("The MIDI server did not answer while Tonekey closed its clients: leaving without them\n");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    teardown.join();
    return status;
}
