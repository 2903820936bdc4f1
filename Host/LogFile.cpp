#include "LogFile.h"

namespace fs = std::filesystem;

LogFile::LogFile(fs::path inFile, size_t inLimit) : mFile(std::move(inFile)), mLimit(inLimit) {}

void LogFile::Open() {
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
