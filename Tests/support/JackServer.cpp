/*
 * Runs a private jackd in a forked child under a unique or given name and sets JACK_DEFAULT_SERVER
 * in this process. The constructor then probes with a client open until a client connects, the
 * child exits or 20 s pass. Output goes to /tmp/<name>.jackd.log. Pause and Resume send SIGSTOP
 * and SIGCONT, and Stop ends the process and removes the log.
 */
#include "JackServer.h"
#include "ServerProcess.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// JackNoStartServer keeps the probe from starting a server of its own; JackServerName points it at
// this name.
bool CanConnect(const std::string& name) {
    jack_status_t status;
    jack_client_t* client =
        jack_client_open("readiness_probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         name.c_str());
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

void SilenceJackMessages() {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
}

}  // namespace

JackServer::JackServer(const std::string& inName, int inClientTimeoutMs, bool inSynchronous) {
    static std::atomic<int> counter{0};
    // A blank name becomes pid plus counter, so pid 4242 gives "tk4242_0", then "tk4242_1".
    mName = inName.empty() ? "tk" + std::to_string(getpid()) + "_" + std::to_string(counter++) : inName;
    setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
    SilenceJackMessages();

    const pid_t parent = getpid();
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Whatever happens to the test, the server gets its SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, no death signal would ever come, so the child gives
        // up.
        if (getppid() != parent) _exit(1);
        const std::string log = "/tmp/" + mName + ".jackd.log";
        // stdout truncates the log and stderr appends to the same file, so both streams end up in
        // one file.
        if (freopen(log.c_str(), "w", stdout) == nullptr || freopen(log.c_str(), "a", stderr) == nullptr) _exit(1);
        const std::string timeout = std::to_string(inClientTimeoutMs);
        std::vector<const char*> argv = {"jackd"};
        if (inSynchronous) argv.push_back("-S");
        argv.push_back("--no-realtime");
        // A timeout of zero or less passes no -t and leaves jackd's own default.
        if (inClientTimeoutMs > 0) argv.insert(argv.end(), {"-t", timeout.c_str()});
        argv.insert(argv.end(), {"-n", mName.c_str(), "-d", "dummy", "-r", "48000", "-p", "64", nullptr});
        execvp("jackd", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (CanConnect(mName)) return;
        int status = 0;
        // WNOHANG lets the loop notice an early exit without blocking; mPid is cleared so that
        // Stop and the destructor send no signal to a reaped pid.
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("jackd exited at start (see /tmp/" + mName + ".jackd.log)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopped here because the destructor does not run for a constructor that throws.
    Stop();
    throw std::runtime_error("jackd did not become ready");
}

JackServer::~JackServer() { Stop(); }

void JackServer::Pause() {
    if (mPid > 0) kill(mPid, SIGSTOP);
}

void JackServer::Resume() {
    if (mPid > 0) kill(mPid, SIGCONT);
}

void JackServer::Stop() {
    if (mPid <= 0) return;
    StopServerProcess(mPid);
    const std::string log = "/tmp/" + mName + ".jackd.log";
    unlink(log.c_str());
}
