// User-interface strings of one language, read from "<language>.json" in
// the plug-in folder. A missing or broken file leaves every key untranslated.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class KLDLocalizer {
public:
    static void Initialize(const std::string& inLanguageCode);
    static std::string GetLocalizedString(const std::string& inDefaultString);

    // The language named by the host's -info text, "en" when it names none.
    static std::string LanguageFromInfo(const std::string& inInfo);

    // Only a plain tag may become part of a file name.
    static bool IsPlainLanguageTag(const std::string& inLanguageCode);

    explicit KLDLocalizer(const std::string& inLanguageCode);
    // Loads from an explicit plug-in folder (the constructor passes GetPluginPath()).
    KLDLocalizer(const std::string& inLanguageCode, const std::string& inPluginPath);

    std::string GetLocalizedStringIntern(const std::string& inDefaultString) const;

private:
    nlohmann::json mLocalizedStrings;
};
