// The settings text: any text parses; and for texts without NUL bytes (the
// host's text is a NUL-terminated string) writing the map and parsing what
// was written gives the same map again, except for keys that begin with ';':
// written at the start of a line they read back as comments, so exactly
// those are lost. The written text is stable: a second round writes it
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/driver_settings.h"
#include "config/settings_store.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

SettingsMap WithoutCommentKeys(SettingsMap map) {
    for (auto& [section, keys] : map) {
        for (auto it = keys.begin(); it != keys.end();) {
            if (!it->first.empty() && it->first[0] == ';')
                it = keys.erase(it);
            else
                ++it;
        }
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    {
        SettingsMap map;
        ParseSettingsText(map, raw);
        std::string text;
        FormatSettingsText(map, text);
        // Keys and values leave the store as C strings.
        for (const auto& [section, keys] : map)
            for (const auto& [key, value] : keys) FUZZ_CHECK(!key.empty());
    }

    const std::string text = raw.c_str();
    SettingsMap first;
    ParseSettingsText(first, text);
    std::string written;
    FormatSettingsText(first, written);
    SettingsMap second;
    ParseSettingsText(second, written);
    FUZZ_CHECK(second == WithoutCommentKeys(first));

    std::string rewritten;
    FormatSettingsText(second, rewritten);
    SettingsMap third;
    ParseSettingsText(third, rewritten);
    FUZZ_CHECK(third == second);
    std::string again;
    FormatSettingsText(third, again);
    FUZZ_CHECK(again == rewritten);

    // Merging the same text twice changes nothing.
    SettingsMap merged = first;
    ParseSettingsText(merged, text);
    FUZZ_CHECK(merged == first);

    // The driver's load reads the same map; a script path is left out, since
    // the fuzzer must not make it read arbitrary files.
    if (text.find("initpath") == std::string::npos) {
        const bool loaded = LoadDriverSettings(text.c_str());
        const std::string gsaddr = GetSetting(first, "main", "gsaddr");
        FUZZ_CHECK(loaded == !gsaddr.empty());
        if (loaded) {
            const DriverSettings& s = CurrentDriverSettings();
            FUZZ_CHECK(s.gsaddr == gsaddr);
            FUZZ_CHECK(s.iftype == (GetSetting(first, "main", "iftype").empty() ? "JTAG"
                                                                                 : GetSetting(first, "main", "iftype")));
            FUZZ_CHECK(s.useJFlash == (GetSetting(first, "main", "usejflash") == "1"));
            FUZZ_CHECK(InitCommands().empty());
        }
    }
    return 0;
}
