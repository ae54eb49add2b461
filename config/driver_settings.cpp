// Driver settings and the initialisation script.
#include "config/driver_settings.h"

#include "config/settings_store.h"
#include "platform/files.h"
#include "platform/text_file.h"

namespace {

// Turns the host's settings text into one process-wide settings object and one process-wide list
// of monitor commands. A load parses into locals, reads the script named by "initpath" straight
// into the shared list, and replaces the shared settings last. The accessors return references to
// these shared objects, so a later load changes what earlier callers see; no lock guards them
// here.
const char* const kMainSection = "main";
const char* const kMonitorPrefix = "monitor";
// Must stay equal to the length of kMonitorPrefix, since IsMonitorLine compares exactly this many
// characters.
const size_t kMonitorPrefixLength = 7;

DriverSettings& Settings() {
    static DriverSettings settings;
    return settings;
}

std::vector<std::string>& Commands() {
    static std::vector<std::string> commands;
    return commands;
}

// A script is a few lines; anything larger is not one.
const size_t kMaxScriptBytes = 16u << 20;

bool IsMonitorLine(const std::string& line) {
    return line.compare(0, kMonitorPrefixLength, kMonitorPrefix) == 0;
}

}  // namespace

bool LoadDriverSettings(const char* text) {
    SettingsMap map;
    ParseSettingsText(map, text ? text : "");
    DriverSettings loaded;
    loaded.gsaddr = GetSetting(map, kMainSection, "gsaddr");
    // This test has to come before ReadInitScript, which clears the shared command list at once; a
    // rejected text thus leaves both commands and settings as they were.
    if (loaded.gsaddr.empty()) return false;
    loaded.gspath = GetSetting(map, kMainSection, "gspath");
    loaded.iftype = GetSetting(map, kMainSection, "iftype");
    if (loaded.iftype.empty()) loaded.iftype = "JTAG";
    ReadInitScript(GetSetting(map, kMainSection, "initpath"));
    loaded.useJFlash = GetSetting(map, kMainSection, "usejflash") == "1";
    loaded.jflashpath = GetSetting(map, kMainSection, "jflashpath");
    loaded.jflashfile = GetSetting(map, kMainSection, "jflashfile");
    loaded.liveWatch = GetSetting(map, kMainSection, "livewatch") == "1";
    // A missing key reads as empty text, which differs from "0", so pipelining stays on by
    // default.
    loaded.pipeline = GetSetting(map, kMainSection, "pipeline") != "0";
    Settings() = std::move(loaded);
    return true;
}

namespace {

// Runs before the text is split, because the splitter looks for single-byte line feeds and blanks.
std::string InitScriptText(std::string bytes) {
    // The commands go to the server as written: a UTF-8 or GBK text keeps
    // its bytes once a mark is gone, a UTF-16 one becomes UTF-8.
    switch (plat::TakeByteOrderMark(&bytes)) {
    case plat::TextFileEncoding::kUtf16Le: return plat::Utf8FromUtf16(bytes, false);
    case plat::TextFileEncoding::kUtf16Be: return plat::Utf8FromUtf16(bytes, true);
    case plat::TextFileEncoding::kUtf8:
    case plat::TextFileEncoding::kUnmarked: break;
    }
    return bytes;
}

std::vector<std::string> InitScriptCommands(const std::string& text) {
    std::vector<std::string> commands;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(start, lf - start);
        // With no final line feed, lf is the text size, so start passes the end and the loop stops
        // after this line.
        start = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        line.erase(0, begin);
        // For example, "\t monitor reset\r" is stored as "monitor reset"; trailing blanks are
        // kept.
        if (IsMonitorLine(line)) commands.push_back(line);
    }
    return commands;
}

}  // namespace

void ReadInitScript(const std::string& path) {
    std::vector<std::string>& commands = Commands();
    commands.clear();
    std::string bytes;
    if (!plat::ReadFileBytes(path.c_str(), kMaxScriptBytes, &bytes)) return;
    commands = InitScriptCommands(InitScriptText(std::move(bytes)));
}

const DriverSettings& CurrentDriverSettings() { return Settings(); }

const std::vector<std::string>& InitCommands() { return Commands(); }
