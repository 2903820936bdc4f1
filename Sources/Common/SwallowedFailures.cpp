/*
 * Counts every exception a guard swallows and logs only the first of each place, recovering its
 * message by rethrowing the exception being handled.
 */
#include "SwallowedFailures.h"

#include "SystemLog.h"

#include <exception>
#include <string>

namespace {

// Valid only inside a catch block: the bare throw rethrows the active exception, and with none
// active it calls std::terminate.
std::string WhatWasThrown() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of no standard type";
    }
}

}  // namespace

void SwallowedFailures::Note() noexcept {
    // fetch_add returns the earlier count, so only the call that moves it from 0 takes the logging
    // path.
    if (mCount.fetch_add(1, std::memory_order_relaxed) != 0) return;
    try {
        SystemLog("%s failed and was passed over (later failures there are only counted): %s", mPlace,
                  WhatWasThrown().c_str());
    } catch (...) {
        // Out of memory for the text: the count stands.
    }
}
