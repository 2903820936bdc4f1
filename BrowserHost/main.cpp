// tonekey-host: the key grid in the browser. Starts tonekey from its
// installed plug-in folder as the Keyloom host would and serves the page.
//
//   tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de] PLUGIN_FOLDER
#include "BrowserHost.h"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::cerr << "usage: tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de] "
                 "PLUGIN_FOLDER\n";
    return 2;
}

fs::path ProgramFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    BrowserHost::Options options;
    options.session.settingsFile = SettingsStore::DefaultFile();
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--listen" && hasValue)
            options.address = argv[++i];
        else if (argument == "--port" && hasValue)
            options.port = std::atoi(argv[++i]);
        else if (argument == "--settings" && hasValue)
            options.session.settingsFile = argv[++i];
        else if (argument == "--language" && hasValue)
            options.session.language = options.pageLanguage = argv[++i];
        else if (argument.rfind("--", 0) == 0 || !folder.empty())
            return Usage();
        else
            folder = argument;
    }
    if (folder.empty()) return Usage();
    if (!fs::exists(fs::path(folder) / "tonekey")) {
        std::cerr << "tonekey-host: no tonekey in " << folder << "\n";
        return 2;
    }
    options.session.pluginFolder = fs::absolute(folder).string();
    options.session.logFile = options.session.settingsFile.parent_path() / "tonekey-host.log";
    options.pageFolder = (ProgramFolder() / "page").string();
    // A page that goes away mid-write must not end the host.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Two hosts on one settings file would overwrite each other's keys.
        const SettingsLock lock(options.session.settingsFile);
        BrowserHost host(options);
        std::cout << "Tonekey host: open " << host.Address() << std::endl;
        if (const std::string warning = BrowserHost::ListenWarning(options.address); !warning.empty())
            std::cout << warning << std::endl;
        std::cout << "(settings: " << options.session.settingsFile.string() << "; Ctrl-C ends the host)" << std::endl;
        host.Run();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tonekey-host: " << error.what() << "\n";
        return 1;
    }
}
