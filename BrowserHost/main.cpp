// tonekey-host: the key grid in the browser. Starts tonekey from its
// installed plug-in folder as the Keyloom host would and serves the page.
//
//   tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de]
//                [--open | --no-browser] [PLUGIN_FOLDER]
//
// Without PLUGIN_FOLDER it takes the installed one (PREFIX/lib/tonekey/...
// beside PREFIX/bin); the page lies beside the program in a build folder and
// under PREFIX/share/tonekey when installed.
#include "BrowserHost.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::cerr << "usage: tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de] "
                 "[--open | --no-browser] [PLUGIN_FOLDER]\n";
    return 2;
}

fs::path ProgramFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

fs::path InstalledPluginFolder() { return ProgramFolder() / ".." / "lib" / "tonekey" / "org.tonekey.midi.klPlugin"; }

fs::path PageFolder() {
    const fs::path beside = ProgramFolder() / "page";
    return fs::exists(beside) ? beside : ProgramFolder() / ".." / "share" / "tonekey" / "page";
}

// The desktop entry's way in: the person gets the page without copying the
// address. The shell returns at once; the browser outlives it.
void OpenInBrowser(std::string inAddress) {
    const std::string placeholder = "HOST-ADDRESS";
    const size_t at = inAddress.find(placeholder);
    if (at != std::string::npos) inAddress.replace(at, placeholder.size(), "127.0.0.1");
    if (std::system(("xdg-open '" + inAddress + "' >/dev/null 2>&1 &").c_str()) != 0)
        std::cerr << "tonekey-host: could not start xdg-open\n";
}

}  // namespace

int main(int argc, char** argv) {
    BrowserHost::Options options;
    options.session.settingsFile = SettingsStore::DefaultFile();
    std::string folder;
    bool openBrowser = false;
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
            options.session.language = argv[++i];
        else if (argument == "--open")
            openBrowser = true;
        else if (argument == "--no-browser")
            openBrowser = false;
        else if (argument.rfind("--", 0) == 0 || !folder.empty())
            return Usage();
        else
            folder = argument;
    }
    if (folder.empty()) folder = InstalledPluginFolder().lexically_normal().string();
    if (!fs::exists(fs::path(folder) / "tonekey")) {
        std::cerr << "tonekey-host: no tonekey in " << folder << "\n";
        return 2;
    }
    options.session.pluginFolder = fs::absolute(folder).string();
    options.session.logFile = options.session.settingsFile.parent_path() / "tonekey-host.log";
    options.pageFolder = PageFolder().lexically_normal().string();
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
        if (openBrowser) OpenInBrowser(host.Address());
        host.Run();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tonekey-host: " << error.what() << "\n";
        return 1;
    }
}
