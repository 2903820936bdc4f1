#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

LogFile::LogFile(fs::path inFile, size_t inLimit) : mFile(std::move(inFile)), mLimit(inLimit) {}

void LogFile::Open() {
    // The plug-in's lines tell what a person played and set: the owner's
    // alone, like the settings, also for a file an older host made.
    const int made = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (made >= 0) {
        fchmod(made, 0600);
        ::close(made);
    }
    mStream.open(mFile, std::ios::app);
    std::error_code ec;
    const auto size = fs::file_size(mFile, ec);
    mSize = ec ? 0 : static_cast<size_t>(size);
}

void LogFile::Rotate() {
    mStream.close();
    std::error_code ec;
    fs::rename(mFile, mFile.string() + ".1", ec);
    Open();
}

void LogFile::Write(const std::string& inLine) {
    if (mFile.empty()) return;
    if (!mStream.is_open()) Open();
    if (mSize > 0 && mSize + inLine.size() + 1 > mLimit) Rotate();
    if (!mStream) return;
    mStream << inLine << '\n';
    mStream.flush();
    mSize += inLine.size() + 1;
}
