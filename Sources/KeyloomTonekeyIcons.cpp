// Transport keys show the icon of their MMC command, read from the plug-in
// folder's Icons and sent to the host as a PNG data URL.
#include "KeyloomTonekey.h"

#include "Common/KLDCommandFrames.h"
#include "Common/KLDConnectionManager.h"
#include "Support/base64.h"

#include <fstream>
#include <stdexcept>

namespace {

// The icon file for an MMC command, or nullptr for commands without a picture.
const char* IconPath(int inCommand, bool inActive) {
    // The command comes from the key's dataByte5. Commands not listed here get no icon, and the
    // key keeps whatever image it had.
    switch (inCommand) {
        case 1: return inActive ? "./Icons/stop_active.png" : "./Icons/stop_inactive.png";
        case 2: return inActive ? "./Icons/play_active.png" : "./Icons/play_inactive.png";
        case 4: return inActive ? "./Icons/fastforward_active.png" : "./Icons/fastforward_inactive.png";
        case 5: return inActive ? "./Icons/fastrewind_active.png" : "./Icons/fastrewind_inactive.png";
        case 6: return inActive ? "./Icons/record_active.png" : "./Icons/record_inactive.png";
        case 9: return inActive ? "./Icons/pause_active.png" : "./Icons/pause_inactive.png";
        default: return nullptr;
    }
}

}  // namespace

// The unnamed parameters are ignored: the icon depends only on the stored settings of this
// context.
void KeyloomTonekey::SetActionIcon(const std::string&, const std::string& inContext, const nlohmann::json&,
                                   const std::string&) {
    Log("void Tonekey::SetActionIcon()");
    try {
        int command = 0;
        bool active = false;
        {
            // The lock covers only the copy of two fields, so the file is read without it. at()
            // throws for a context with no settings, and the catch below handles that.
            std::lock_guard<std::mutex> lock(keysMutex);
            const ButtonSettings& settings = storedButtonSettings.at(inContext);
            command = settings.dataByte5;
            active = settings.iconActive;
        }
        const char* path = IconPath(command, active);
        if (path == nullptr) return;
        // An empty file produces the prefix alone, with no image data after it.
        const std::string image = KLDCommandFrames::kPngDataUrlPrefix + GetPngAsString(path);
        mConnectionManager->SetImage(image, inContext, 0);
    } catch (...) {
        Log("void Tonekey::SetActionIcon(): something went wrong setting the action icon - the file is probably "
            "missing/unreadable");
    }
}

std::string KeyloomTonekey::GetPngAsString(const std::string& inPath) {
    Log("std::string Tonekey::GetPngAsString()");
    const std::vector<unsigned char> bytes = ReadFile(inPath);
    if (bytes.empty()) {
        Log("std::string Tonekey::GetPngAsString(): empty image file");
        return "";
    }
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

std::vector<unsigned char> KeyloomTonekey::ReadFile(const std::string& inPath) {
    Log("std::vector<unsigned char> Tonekey::ReadFile()");
    std::ifstream file(inPath, std::ios::binary);
    if (!file.is_open()) throw std::runtime_error("cannot open " + inPath);
    // The size is found by seeking to the end, and the position is set back to the start before
    // the read.
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0) throw std::runtime_error("cannot size " + inPath);
    file.seekg(0, std::ios::beg);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    // A short read throws rather than returning a partly filled buffer.
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), size)) throw std::runtime_error("cannot read " + inPath);
    return bytes;
}
