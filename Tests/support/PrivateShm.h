// A /dev/shm of this test process's own, for it and every process it starts
// afterwards (the JACK server, the plug-in, the MIDI peer's client).
//
// JACK keeps a client's notification socket in /dev/shm under the client's
// name alone, not the server's. Two tests running at once, each with its own
// server, therefore race for the same socket whenever both open a client of
// the same name ("RtMidi Input Client", "peer"): the open fails on one side
// and the plug-in exits with status 1. A private mount namespace with its own
// tmpfs on /dev/shm keeps each test's JACK world apart.
#pragma once

#include <sched.h>
#include <sys/mount.h>

// Call before the JACK server starts, and before any thread that starts a
// process (the test host's own): a mount namespace belongs to each thread,
// and a thread made earlier keeps the machine's. False when the namespace
// cannot be had (no privilege): the test then runs as before, sharing /dev/shm.
inline bool UsePrivateShm() {
    static const bool sPrivate = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        // Keep the new mount from spreading back into the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    }();
    return sPrivate;
}
