/*
 * Turns the byte stream of a raw MIDI device into whole messages and writes messages back to it.
 * The constructor opens the device without blocking and starts a reader thread. That thread polls
 * with a 20 ms timeout, feeds each byte to the parser, and the parser adds each finished message
 * to the shared record. The destructor raises the stop flag and joins the thread before closing
 * the descriptor.
 */
#include "RawMidi.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

size_t DataBytesOf(unsigned char inStatus) {
    // From 0x80 to 0xBF and from 0xE0 to 0xEF a message has two data bytes. From 0xC0 to 0xDF it
    // has one.
    if (inStatus < 0xC0 || (inStatus >= 0xE0 && inStatus < 0xF0)) return 2;
    if (inStatus < 0xE0) return 1;
    switch (inStatus) {
        case 0xF1: case 0xF3: return 1;
        case 0xF2: return 2;
        // Every other system status, including 0xF6, has no data bytes.
        default: return 0;
    }
}

}  // namespace

void MidiStreamParser::Feed(unsigned char inByte) {
    if (inByte >= 0xF8) {  // real-time: may stand anywhere, even inside a message
        mRecord.Add({inByte});
        return;
    }
    if (inByte == 0xF0) {
        mMessage = {inByte};
        mInSysEx = true;
        // SysEx cancels running status, so data bytes that follow it without a new status are
        // dropped.
        mRunningStatus = 0;
        return;
    }
    if (mInSysEx) {
        mMessage.push_back(inByte);
        if (inByte == 0xF7) {
            mRecord.Add(mMessage);
            mMessage.clear();
            mInSysEx = false;
        }
        return;
    }
    if (inByte >= 0x80) {
        mMessage = {inByte};
        mExpected = DataBytesOf(inByte);
        // Only channel statuses become the running status; a system common status clears it.
        mRunningStatus = inByte < 0xF0 ? inByte : 0;
    } else {
        if (mMessage.empty()) {
            if (mRunningStatus == 0) return;  // a stray data byte
            // Running status, for example: 90 3C 64 3C 00 gives 90 3C 64 and then 90 3C 00.
            mMessage = {mRunningStatus};
            mExpected = DataBytesOf(mRunningStatus);
        }
        mMessage.push_back(inByte);
    }
    // A status with no data bytes, such as 0xF6, is complete at size one and recorded right away.
    if (mMessage.size() == mExpected + 1) {
        mRecord.Add(mMessage);
        // Clearing the message lets the next data byte start a new one through running status.
        mMessage.clear();
    }
}

RawMidiDevice::RawMidiDevice(const std::string& inPath) {
    mFd = open(inPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (mFd < 0) throw std::runtime_error("cannot open " + inPath);
    // Polling for input starts the device's input.
    pollfd ready{mFd, POLLIN, 0};
    poll(&ready, 1, 0);
    // The parser and the record are built before the body runs, so the thread finds them ready.
    mReader = std::thread([this] { ReadUntilStopped(); });
}

RawMidiDevice::~RawMidiDevice() {
    mStop = true;
    // The 20 ms poll timeout lets the reader notice the flag quickly. Joining before close keeps
    // the thread from reading a closed or reused descriptor.
    mReader.join();
    close(mFd);
}

void RawMidiDevice::Send(const MidiBytes& inMessage) {
    size_t written = 0;
    while (written < inMessage.size()) {
        // Writes can be partial, so the loop continues from where the last write stopped.
        const ssize_t n = write(mFd, inMessage.data() + written, inMessage.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("writing to the raw MIDI device failed");
        } else {
            pollfd ready{mFd, POLLOUT, 0};
            // On EAGAIN, EINTR or a zero-byte write, waits up to 20 ms for room and then tries
            // again.
            poll(&ready, 1, 20);
        }
    }
}

void RawMidiDevice::ReadUntilStopped() {
    unsigned char buffer[256];
    while (!mStop) {
        pollfd ready{mFd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = read(mFd, buffer, sizeof buffer);
        // A failed read returns a negative count and feeds nothing.
        for (ssize_t i = 0; i < n; ++i) mParser.Feed(buffer[i]);
    }
}
