// Ending a MIDI server that a test started: SIGTERM, so that it frees its
// place in the machine's registry of servers, and SIGKILL only if it has
// not ended within ten seconds.
#pragma once

#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

inline void StopServerProcess(pid_t& ioPid) {
    if (ioPid <= 0) return;
    kill(ioPid, SIGTERM);
    kill(ioPid, SIGCONT);  // a frozen server must wake to end
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(ioPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(ioPid, SIGKILL);
            waitpid(ioPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioPid = -1;
}
