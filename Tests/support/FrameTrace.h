// Everything the plug-in sent, in the order it arrived, as one list of texts:
// a log line as its message text, any other frame as its JSON text. Lets a
// test state the exact interleaving of log lines and commands.
#pragma once

#include "TestHost.h"

#include <string>
#include <vector>

inline std::vector<std::string> FrameTrace(const TestHost& inHost, size_t inFrom) {
    std::vector<std::string> trace;
    const std::vector<HostFrame> frames = inHost.Frames();
    for (size_t i = inFrom; i < frames.size(); ++i) {
        const json& m = frames[i].message;
        if (m.is_object() && m.value("event", "") == "logMessage" && m.contains("payload"))
            trace.push_back(m["payload"].value("message", ""));
        else
            trace.push_back(frames[i].text);
    }
    return trace;
}
