// Driver settings and the initialisation script.
#include "config/driver_settings.h"

#include <cstdio>
#include <memory>

#include "config/settings_store.h"
#include "platform/files.h"

namespace {

const char* const kMainSection = "main";
const char* const kMonitorPrefix = "monitor";
const size_t kMonitorPrefixLength = 7;

DriverSettings& Settings() {
    static DriverSettings settings;
    return settings;
}

std::vector<std::string>& Commands() {
    static std::vector<std::string> commands;
    return commands;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool IsMonitorLine(const std::string& line) {
    return line.compare(0, kMonitorPrefixLength, kMonitorPrefix) == 0;
}

}  // namespace

bool LoadDriverSettings(const char* text) {
    SettingsMap map;
    ParseSettingsText(map, text ? text : "");
    DriverSettings loaded;
    loaded.gsaddr = GetSetting(map, kMainSection, "gsaddr");
    if (loaded.gsaddr.empty()) return false;
    loaded.gspath = GetSetting(map, kMainSection, "gspath");
    loaded.iftype = GetSetting(map, kMainSection, "iftype");
    if (loaded.iftype.empty()) loaded.iftype = "JTAG";
    ReadInitScript(GetSetting(map, kMainSection, "initpath"));
    loaded.useJFlash = GetSetting(map, kMainSection, "usejflash") == "1";
    loaded.jflashpath = GetSetting(map, kMainSection, "jflashpath");
    loaded.jflashfile = GetSetting(map, kMainSection, "jflashfile");
    loaded.liveWatch = GetSetting(map, kMainSection, "livewatch") == "1";
    loaded.pipeline = GetSetting(map, kMainSection, "pipeline") != "0";
    Settings() = std::move(loaded);
    return true;
}

void ReadInitScript(const std::string& path) {
    std::vector<std::string>& commands = Commands();
    commands.clear();
    std::unique_ptr<FILE, FileCloser> file(plat::OpenTextForSharedRead(path.c_str()));
    if (!file) return;
    std::string line;
    while (plat::ReadTextLine(file.get(), &line)) {
        size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        line.erase(0, begin);
        if (IsMonitorLine(line)) commands.push_back(line);
    }
}

const DriverSettings& CurrentDriverSettings() { return Settings(); }

const std::vector<std::string>& InitCommands() { return Commands(); }
