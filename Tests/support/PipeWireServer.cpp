/*
 * Runs a headless PipeWire daemon private to the test and points this process at it. The
 * constructor makes a 0700 folder, writes the configuration there and sets XDG_RUNTIME_DIR and
 * PIPEWIRE_REMOTE. Start then forks the daemon and polls its socket until it accepts connections.
 * Stop, Pause and Resume signal the one child whose pid is kept, and Start can run again under the
 * same name and folder after a Stop.
 */
#include "PipeWireServer.h"
#include "ServerProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What the server needs to link JACK clients' MIDI ports and run them, and
// nothing that asks for a desktop: Debian's default configuration raises the
// minimum quantum to 1024 on a virtual machine, hence the override.
std::string Configuration(const std::string& inName) {
    // The server's name goes into core.name. Start expects the socket at the runtime folder joined
    // with that name.
    return "context.properties = {\n"
           "    core.daemon = true\n"
           "    core.name = " + inName + "\n"
           "    default.clock.rate = 48000\n"
           "    default.clock.quantum = 64\n"
           "    default.clock.min-quantum = 64\n"
           "    default.clock.max-quantum = 64\n"
           "    vm.overrides = { default.clock.min-quantum = 64 }\n"
           "}\n"
           "context.spa-libs = { support.* = support/libspa-support }\n"
           "context.modules = [\n"
           "    { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n"
           "    { name = libpipewire-module-protocol-native }\n"
           "    { name = libpipewire-module-profiler }\n"
           "    { name = libpipewire-module-metadata }\n"
           "    { name = libpipewire-module-spa-node-factory }\n"
           "    { name = libpipewire-module-client-node }\n"
           "    { name = libpipewire-module-access }\n"
           "    { name = libpipewire-module-adapter }\n"
           "    { name = libpipewire-module-link-factory }\n"
           "]\n"
           "context.objects = [\n"
           "    { factory = metadata args = { metadata.name = default } }\n"
           "    { factory = spa-node-factory args = { factory.name = support.node.driver\n"
           "        node.name = Dummy-Driver priority.driver = 20000 } }\n"
           "    { factory = spa-node-factory args = { factory.name = support.node.driver\n"
           "        node.name = Freewheel-Driver priority.driver = 19000 node.group = pipewire.freewheel\n"
           "        node.freewheel = true } }\n"
           "]\n";
}

bool Accepts(const std::string& inSocket) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zeroed by the brace initialiser and at most its size minus one is copied, so the
    // path always ends in a terminator.
    std::strncpy(address.sun_path, inSocket.c_str(), sizeof(address.sun_path) - 1);
    // Succeeds only once the server is listening on the socket. A missing file or a closed socket
    // returns false, and the caller keeps polling.
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return accepted;
}

bool LoadedPipeWireJack() {
    // Looks at the libraries mapped into this process, so the result depends on which libjack the
    // dynamic loader chose for it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/pipewire-0.3/jack/libjack.so") != std::string::npos) return true;
    return false;
}

}  // namespace

std::string PipeWireServer::Unavailable() {
    if (system("command -v pipewire >/dev/null 2>&1") != 0) return "no pipewire program (Debian's pipewire-bin)";
    if (!LoadedPipeWireJack()) return "this test process did not load PipeWire's libjack (pipewire-jack)";
    // An empty result means both checks passed.
    return "";
}

PipeWireServer::PipeWireServer() {
    static std::atomic<int> counter{0};
    // The process id together with a counter shared by all servers of this process keeps names
    // apart, both between servers of one process and between test processes running side by side.
    mName = "tonekey-pw-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    char folder[] = "/tmp/tonekey-pipewire.XXXXXX";  // mkdtemp makes it 0700
    // mkdtemp fills in the X characters of the array in place, and that array then becomes
    // mFolder.
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("no folder for the PipeWire server");
    mFolder = folder;
    std::ofstream(mFolder + "/server.conf") << Configuration(mName);
    // The environment is set before Start forks, so the server inherits it, and so does every JACK
    // client and child this process opens afterwards.
    setenv("XDG_RUNTIME_DIR", mFolder.c_str(), 1);
    setenv("PIPEWIRE_REMOTE", mName.c_str(), 1);
    Start();
}

PipeWireServer::~PipeWireServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
}

void PipeWireServer::Start() {
    // Does nothing while a server child is running, so calling it twice starts one server.
    if (mPid > 0) return;
    // The parent's pid is taken before the fork, so the child can tell whether it has already been
    // orphaned.
    const pid_t parent = getpid();
    const std::string configuration = mFolder + "/server.conf";
    const std::string log = mFolder + "/server.log";
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Whatever happens to the test, the server gets its SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, the death signal will never come, so the child
        // leaves instead of running on.
        if (getppid() != parent) _exit(1);
        if (freopen(log.c_str(), "a", stdout) == nullptr || freopen(log.c_str(), "a", stderr) == nullptr) _exit(1);
        execlp("pipewire", "pipewire", "-c", configuration.c_str(), static_cast<char*>(nullptr));
        // _exit is reached only if exec failed. It skips the atexit handlers and stdio flushes
        // that the child inherited from the test.
        _exit(127);
    }
    const std::string socket = mFolder + "/" + mName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Accepts(socket)) return;
        int status = 0;
        // Reaps a server that died during startup, so the error can name the log, and clears mPid
        // so a later Start may retry.
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("pipewire exited at start (see " + log + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the child is ended before the error is thrown, so a half-started server does
    // not linger.
    Stop();
    throw std::runtime_error("pipewire did not become ready");
}

void PipeWireServer::Pause() {
    if (mPid > 0) kill(mPid, SIGSTOP);
}

void PipeWireServer::Resume() {
    if (mPid > 0) kill(mPid, SIGCONT);
}

void PipeWireServer::Stop() {
    if (mPid <= 0) return;
    // StopServerProcess takes mPid by reference and sets it to -1, which lets Start run again.
    StopServerProcess(mPid);
}
