// tonekey-host: the key grid in the browser. Starts tonekey from its
// installed plug-in folder as the Keyloom host would and serves the page.
//
//   tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de]
//                [--open | --no-browser] [PLUGIN_FOLDER]
//
// With a desktop session it opens the page in the browser, unless
// --no-browser; --open asks for the browser whatever the session says (the
// desktop entry). Without PLUGIN_FOLDER it takes the installed one
// (PREFIX/lib/tonekey/... beside PREFIX/bin); the page lies beside the
// program in a build folder and under PREFIX/share/tonekey when installed.
#include "BrowserHost.h"
#include "JackLibrary.h"
#include "MidiClientEnvironment.h"
#include "Tablet.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

bool HasDesktop() {
    return (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) &&
           access("/usr/bin/xdg-open", X_OK) == 0;
}

// Hands the browser a file that leads on to the address: a command line is
// readable by every local user, and the token must not be in one.
void OpenBrowser(const std::string& inAddress, const fs::path& inFolder) {
    const fs::path page = inFolder / "open.html";
    {
        const mode_t old = umask(077);
        std::ofstream file(page, std::ios::trunc);
        umask(old);
        file << "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" << inAddress
             << "\"><title>Tonekey</title>\n";
        if (!file) return;
    }
    fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        execl("/usr/bin/xdg-open", "xdg-open", page.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The opener returns at once (the browser lives on without it); it is reaped here.
    if (child > 0) std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

// Where a tablet opens the page, and the code to point its camera at.
void PrintTabletAddresses(const BrowserHost& inHost) {
    const std::vector<std::string> addresses = inHost.TabletAddresses();
    if (addresses.empty()) return;
    std::cout << "From a tablet or phone on this network, open:\n";
    for (const std::string& address : addresses) std::cout << "  " << address << "\n";
    std::cout << "or point its camera at this code (" << addresses.front() << "):\n"
              << QrForTerminal(addresses.front()) << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the library choice may run the program again.
    RunWithPipeWireJackIfNeeded(argv);
    UsePipeWireClientSettings();
    BrowserHost::Options options;
    options.session.settingsFile = SettingsStore::DefaultFile();
    std::string folder;
    bool noBrowser = false;
    bool forceBrowser = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--listen" && hasValue)
            options.address = argv[++i];
        else if (argument == "--port" && hasValue)
            options.port = std::atoi(argv[++i]);
        else if (argument == "--settings" && hasValue)
            options.session.settingsFile = argv[++i];
        else if (argument == "--no-browser")
            noBrowser = true, forceBrowser = false;
        else if (argument == "--open")
            forceBrowser = true, noBrowser = false;
        else if (argument == "--language" && hasValue)
            options.session.language = options.pageLanguage = argv[++i];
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
    // Beside the settings it opens: a restarted host lets its pages back in.
    options.tokenFile = (options.session.settingsFile.parent_path() / "host-token").string();
    options.pageFolder = PageFolder().lexically_normal().string();
    // A page that goes away mid-write must not end the host.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Two hosts on one settings file would overwrite each other's keys.
        const SettingsLock lock(options.session.settingsFile);
        BrowserHost host(options);
        std::cout << "Tonekey host: open " << host.Address() << std::endl;
        PrintTabletAddresses(host);
        if (const std::string warning = BrowserHost::ListenWarning(options.address); !warning.empty())
            std::cout << warning << std::endl;
        if (forceBrowser || (!noBrowser && HasDesktop())) {
            std::string local = host.Address();
            const std::string placeholder = "HOST-ADDRESS";
            if (const size_t at = local.find(placeholder); at != std::string::npos) local.replace(at, placeholder.size(), "127.0.0.1");
            OpenBrowser(local, options.session.settingsFile.parent_path());
        }
        std::cout << "(settings: " << options.session.settingsFile.string() << "; Ctrl-C ends the host)" << std::endl;
        host.Run();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tonekey-host: " << error.what() << "\n";
        return 1;
    }
}
