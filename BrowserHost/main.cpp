// tonekey-host: the key grid in the browser. Starts tonekey from its
// installed plug-in folder as the Keyloom host would and serves the page.
//
//   tonekey-host [--listen ADDRESS] [--port N] [--settings FILE] [--language en|de]
//                [--open | --no-browser] [PLUGIN_FOLDER]
//   tonekey-host [--settings FILE] --address
//
// The addresses to open, with their access token, are kept in a file of the
// owner's alone beside the settings while the host runs; --address prints
// them. Where standard output is the journal (the user unit), the address
// is written there without its token.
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
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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
                 "[--open | --no-browser] [PLUGIN_FOLDER]\n"
                 "       tonekey-host [--settings FILE] --address\n";
    return 2;
}

// Standard output is the journal when systemd's JOURNAL_STREAM names its
// device and inode. The journal keeps what it is given, for longer and for
// more readers than the user's own files: no token goes there.
bool StdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && static_cast<unsigned long long>(out.st_dev) == device &&
           static_cast<unsigned long long>(out.st_ino) == inode;
}

std::string WithoutToken(const std::string& inAddress) { return inAddress.substr(0, inAddress.find("?token=")); }

fs::path AddressFile(const fs::path& inSettingsFile) { return inSettingsFile.parent_path() / "host-address"; }

// One address a line, the local one first; readable by the owner alone,
// also where an older file was not.
void KeepAddresses(const fs::path& inFile, const std::vector<std::string>& inAddresses) {
    const int file = open(inFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return;
    fchmod(file, 0600);
    std::string text;
    for (const std::string& address : inAddresses) text += address + "\n";
    const ssize_t written = write(file, text.data(), text.size());
    (void)written;
    close(file);
}

int PrintAddresses(const fs::path& inSettingsFile) {
    std::ifstream file(AddressFile(inSettingsFile));
    if (!file) {
        std::cerr << "tonekey-host: no host runs on " << inSettingsFile.string() << "\n";
        return 1;
    }
    std::cout << file.rdbuf() << std::flush;
    return 0;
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
    BrowserHost::Options options;
    options.session.settingsFile = SettingsStore::DefaultFile();
    std::string folder;
    bool noBrowser = false;
    bool forceBrowser = false;
    bool printAddress = false;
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
        else if (argument == "--address")
            printAddress = true;
        else if (argument == "--language" && hasValue)
            options.session.language = options.pageLanguage = argv[++i];
        else if (argument.rfind("--", 0) == 0 || !folder.empty())
            return Usage();
        else
            folder = argument;
    }
    if (printAddress) return PrintAddresses(options.session.settingsFile);
    // Before any thread starts: the library choice may run the program again.
    RunWithPipeWireJackIfNeeded(argv);
    UsePipeWireClientSettings();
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
        std::vector<std::string> addresses = {host.Address()};
        for (const std::string& address : host.TabletAddresses()) addresses.push_back(address);
        const fs::path addressFile = AddressFile(options.session.settingsFile);
        KeepAddresses(addressFile, addresses);
        if (StdoutIsJournal()) {
            std::cout << "Tonekey host: open " << WithoutToken(host.Address())
                      << " with its access token: tonekey-host --address prints it (or read " << addressFile.string()
                      << ")" << std::endl;
        } else {
            std::cout << "Tonekey host: open " << host.Address() << std::endl;
            PrintTabletAddresses(host);
        }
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
        std::error_code ignored;
        fs::remove(addressFile, ignored);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tonekey-host: " << error.what() << "\n";
        return 1;
    }
}
