/*
 * Keeps one process-wide localizer, made by the first Initialize call, through which every lookup
 * goes. The language reaches it from the host's -info text; only a plain tag becomes the file name
 * "<tag>.json" in the plug-in folder. That file's "Localization" object maps each default string
 * to its translation. A parse failure at either step is counted by its own SwallowedFailures and
 * leaves the default language or the untranslated strings.
 */
#include "KLDLocalizer.h"

#include "KJUJSONUtils.h"
#include "KLDUtilities.h"
#include "SwallowedFailures.h"

#include <fstream>

namespace {
KLDLocalizer* sLocalizer = nullptr;
SwallowedFailures sInfoFailures("reading the language from -info");
SwallowedFailures sStringsFailures("reading the translated strings");
}

void KLDLocalizer::Initialize(const std::string& inLanguageCode) {
    // Only the first call makes the localizer; a later call with another language changes nothing.
    if (sLocalizer == nullptr) sLocalizer = new KLDLocalizer(inLanguageCode);
}

std::string KLDLocalizer::GetLocalizedString(const std::string& inDefaultString) {
    // Before Initialize, each string comes back exactly as given.
    if (sLocalizer == nullptr) return inDefaultString;
    return sLocalizer->GetLocalizedStringIntern(inDefaultString);
}

std::string KLDLocalizer::LanguageFromInfo(const std::string& inInfo) {
    std::string language = "en";
    try {
        const nlohmann::json info = nlohmann::json::parse(inInfo);
        nlohmann::json application;
        // For example {"application":{"language":"de"}} gives "de"; text that is not JSON throws
        // in parse and keeps "en".
        if (KJUJSONUtils::GetObjectByName(info, "application", application))
            language = KJUJSONUtils::GetStringByName(application, "language", language);
    } catch (...) {
        // A malformed -info text leaves the default language.
        sInfoFailures.Note();
    }
    return language;
}

bool KLDLocalizer::IsPlainLanguageTag(const std::string& inLanguageCode) {
    // "zh_CN" passes; "../fr" fails on its '.' and '/', and an empty tag or one over 32 characters
    // fails before the loop.
    if (inLanguageCode.empty() || inLanguageCode.size() > 32) return false;
    for (unsigned char c : inLanguageCode) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

KLDLocalizer::KLDLocalizer(const std::string& inLanguageCode)
    : KLDLocalizer(inLanguageCode, KLDUtilities::GetPluginPath()) {}

KLDLocalizer::KLDLocalizer(const std::string& inLanguageCode, const std::string& inPluginPath)
    : mLocalizedStrings(nullptr) {
    try {
        // The language comes from the host: anything but a plain tag could
        // walk out of the plug-in folder, so it reads no file at all.
        if (!IsPlainLanguageTag(inLanguageCode) || inPluginPath.empty()) return;
        const std::string path = KLDUtilities::AddPathComponent(inPluginPath, inLanguageCode + ".json");
        std::ifstream file(path);
        if (!file.is_open()) return;
        const nlohmann::json document = nlohmann::json::parse(file);
        // Without a "Localization" object the strings stay null, so each lookup returns its
        // default.
        KJUJSONUtils::GetObjectByName(document, "Localization", mLocalizedStrings);
    } catch (...) {
        // Leaves the strings untranslated.
        sStringsFailures.Note();
    }
}

std::string KLDLocalizer::GetLocalizedStringIntern(const std::string& inDefaultString) const {
    // The default string itself is the key, and also the result when no translation is found.
    return KJUJSONUtils::GetStringByName(mLocalizedStrings, inDefaultString, inDefaultString);
}
