// Values shown on keys: a CC key with showValue has its title show its
// controller's value, after each value it sends and each matching message on
// the MIDI input. A fade or a flood of input would otherwise send a title
// per value: a key's title changes at most once per 50 ms, the latest value
// waiting for the fade tick, and a title the host already shows is not sent
// again.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"

namespace {

constexpr auto kTitleSpacing = std::chrono::milliseconds(50);

bool IsControlChangeKey(const std::string& inAction) { return inAction == SEND_CC || inAction == SEND_CC_TOGGLE; }

}  // namespace

void KeyloomTonekey::ShowSentValue(const std::string& inContext, const ButtonSettings& inSettings, int inValue) {
    NoteControllerValue(inSettings.statusByte, inSettings.dataByte1, inValue);
    if (inSettings.showValue && IsControlChangeKey(inSettings.action)) ShowValue(inContext, inValue);
}

void KeyloomTonekey::NoteControllerValue(int inStatusByte, int inController, int inValue) {
    std::lock_guard<std::mutex> lock(titlesMutex);
    controllerValues[{inStatusByte & 0xFF, inController & 0xFF}] = inValue & 0xFF;
}

void KeyloomTonekey::ShowValue(const std::string& inContext, int inValue) {
    const std::string title = std::to_string(inValue & 0xFF);
    const auto now = std::chrono::steady_clock::now();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(titlesMutex);
        ValueTitle& key = valueTitles[inContext];
        if (now - key.shownAt >= kTitleSpacing) {
            key.waiting.reset();
            if (title != key.shown && mConnectionManager != nullptr) {
                mConnectionManager->SetTitle(title, inContext, 0);
                key.shown = title;
                key.shownAt = now;
            }
        } else if (title == key.shown) {
            key.waiting.reset();  // back to what the host shows
        } else {
            key.waiting = title;
            wake = true;
        }
    }
    if (wake) WakeFadeTick();
}

void KeyloomTonekey::ShowValueOnAppear(const std::string& inContext) {
    std::string title;
    {
        std::lock_guard<std::mutex> keysLock(keysMutex);
        const auto key = storedButtonSettings.find(inContext);
        if (key == storedButtonSettings.end()) return;
        const ButtonSettings& settings = key->second;
        std::lock_guard<std::mutex> lock(titlesMutex);
        if (!settings.showValue || !IsControlChangeKey(settings.action)) {
            valueTitles.erase(inContext);
            return;
        }
        const auto known = controllerValues.find({settings.statusByte & 0xFF, settings.dataByte1 & 0xFF});
        if (known != controllerValues.end()) title = std::to_string(known->second);
        ValueTitle& shown = valueTitles[inContext];
        shown.shown = title;
        shown.shownAt = std::chrono::steady_clock::now();
        shown.waiting.reset();
        // Sent once whatever was shown before: a key that appears shows anew.
        if (mConnectionManager != nullptr) mConnectionManager->SetTitle(title, inContext, 0);
    }
}

void KeyloomTonekey::SendDueTitles() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(titlesMutex);
    for (auto& entry : valueTitles) {
        ValueTitle& key = entry.second;
        if (!key.waiting || now - key.shownAt < kTitleSpacing) continue;
        if (*key.waiting != key.shown && mConnectionManager != nullptr)
            mConnectionManager->SetTitle(*key.waiting, entry.first, 0);
        key.shown = *key.waiting;
        key.shownAt = now;
        key.waiting.reset();
    }
}

bool KeyloomTonekey::TitlesWaiting() {
    std::lock_guard<std::mutex> lock(titlesMutex);
    for (const auto& entry : valueTitles)
        if (entry.second.waiting) return true;
    return false;
}
