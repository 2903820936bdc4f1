// The host's log file: one line per entry, kept open between lines, and
// bounded: when it grows past its size it becomes "<file>.1" (replacing the
// older one) and a new file begins, so at most two sizes' worth stay on disk.
// Only its owner may read it.
//
// Threads: not guarded; its owner calls it under its own lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

class LogFile {
public:
    static constexpr size_t kDefaultLimit = 1024 * 1024;

    // An empty path: no file, lines go nowhere.
    explicit LogFile(std::filesystem::path inFile, size_t inLimit = kDefaultLimit);

    void Write(const std::string& inLine);

private:
    void Open();
    void Rotate();

    const std::filesystem::path mFile;
    const size_t mLimit;
    std::ofstream mStream;
    size_t mSize = 0;
};
