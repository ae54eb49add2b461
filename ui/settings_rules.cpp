/*
 * Turns the text settings of one section into the page's typed fields and back, and holds the
 * small rules around that. Loading splits the server address into host and port; saving joins them
 * again under the same keys. The other functions stand alone: one derives a program path from its
 * neighbour's, one hands finished text to a fixed-size buffer, one decodes dialog list data.
 * Nothing here keeps state between calls.
 */
#include "ui/settings_rules.h"

#include <cstring>

#include "ui/text_rules.h"

const char* const SETTINGS_MAIN_SECTION = "main";
const char* const DEFAULT_TARGET_ADDR = "localhost";
const char* const DEFAULT_TARGET_PORT = "2331";
const char* const DEFAULT_INTERFACE_TYPE = "JTAG";
const char* const JFLASH_PROGRAM_NAME = "JFlashARM.exe";

// "localhost:2331" gives "localhost" and "2331", and "pc:" gives an empty port. A text without a
// colon, such as "pc", yields both defaults, so its own content is not used as the host.
void SplitTargetAddress(const std::string& gsaddr, std::string* host, std::string* port) {
    size_t colon = gsaddr.find(':');
    if (colon == std::string::npos) {
        *host = DEFAULT_TARGET_ADDR;
        *port = DEFAULT_TARGET_PORT;
        return;
    }
    *host = gsaddr.substr(0, colon);
    *port = gsaddr.substr(colon + 1);
}

std::string JoinTargetAddress(const std::string& host, const std::string& port) {
    return host + ":" + port;
}

void LoadMainFields(const SettingsMap& map, MainSettingsFields* f) {
    const char* s = SETTINGS_MAIN_SECTION;
    f->gsPath = GetSetting(map, s, "gspath");
    f->initFilePath = GetSetting(map, s, "initpath");
    f->ifType = GetSetting(map, s, "iftype");
    if (f->ifType.empty()) f->ifType = DEFAULT_INTERFACE_TYPE;
    SplitTargetAddress(GetSetting(map, s, "gsaddr"), &f->targetAddr, &f->port);
    // Only the exact text "1", which SaveMainFields writes for true, switches this on.
    f->useJFlash = GetSetting(map, s, "usejflash") == "1";
    f->jflashPath = GetSetting(map, s, "jflashpath");
    f->jflashFilePath = GetSetting(map, s, "jflashfile");
    f->liveWatch = GetSetting(map, s, "livewatch") == "1";
}

void SaveMainFields(SettingsMap& map, const MainSettingsFields& f) {
    const char* s = SETTINGS_MAIN_SECTION;
    SetSetting(map, s, "gsaddr", JoinTargetAddress(f.targetAddr, f.port));
    SetSetting(map, s, "gspath", f.gsPath);
    SetSetting(map, s, "initpath", f.initFilePath);
    SetSetting(map, s, "iftype", f.ifType);
    SetSetting(map, s, "usejflash", f.useJFlash ? "1" : "0");
    SetSetting(map, s, "jflashpath", f.jflashPath);
    SetSetting(map, s, "jflashfile", f.jflashFilePath);
    SetSetting(map, s, "livewatch", f.liveWatch ? "1" : "0");
}

std::string JFlashCandidate(const std::string& gsPath) {
    // "C:\Tools\server.exe" has its last backslash at 8, so the result is "C:\Tools" plus
    // "\JFlashARM.exe". A plain search for the character could stop inside a two-byte character.
    size_t slash = FindLastBackslash(gsPath);
    if (slash == std::string::npos) return std::string();
    return gsPath.substr(0, slash) + "\\" + JFLASH_PROGRAM_NAME;
}

bool CopyToHostBuffer(const std::string& text, char* buffer) {
    // Testing before the first write keeps the old text whole on failure. A text of 4095 bytes
    // puts its NUL at index 4095, the buffer's last.
    if (text.size() > HOST_SETTINGS_BUFFER - 1) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

namespace {
// The message numbers that initialisation data uses for adding an entry.
constexpr uint16_t DLGINIT_LB_ADDSTRING = 0x0401;
constexpr uint16_t DLGINIT_CB_ADDSTRING = 0x0403;
constexpr uint16_t DLGINIT_CB_ADDSTRING_ALT = 0x1234;

// Built byte by byte, low byte first, because records need not be aligned: 03 04 reads as 0x0403.
uint16_t Word(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Dword(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

std::vector<std::pair<uint16_t, std::string>> ParseDialogInitData(const void* data, size_t size) {
    // Records: control id (2 bytes), message (2), length (4), that many bytes
    // of text with its NUL; a control id of 0 ends the data.
    std::vector<std::pair<uint16_t, std::string>> entries;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t at = 0;
    while (p && at + 2 <= size) {
        uint16_t id = Word(p + at);
        if (id == 0 || at + 8 > size) break;
        uint16_t message = Word(p + at + 2);
        uint32_t length = Dword(p + at + 4);
        at += 8;
        // The header check above keeps "at" within size, so this subtraction cannot wrap; at +
        // length could, where size_t has 32 bits.
        if (length > size - at) break;
        if (message == DLGINIT_CB_ADDSTRING || message == DLGINIT_LB_ADDSTRING ||
            message == DLGINIT_CB_ADDSTRING_ALT) {
            const char* text = reinterpret_cast<const char*>(p + at);
            // "JTAG" is stored with length 5, making a record of 13 bytes. strnlen drops the NUL
            // and stays inside the record if there is none.
            entries.emplace_back(id, std::string(text, strnlen(text, length)));
        }
        at += length;
    }
    return entries;
}

const char* const PROGRAM_FILTER = "Executables (*.exe)|*.exe|All Files (*.*)|*.*||";
const char* const SCRIPT_FILTER = "JLink GDBInit File (*.jlink)|*.jlink|All Files (*.*)|*.*||";
const char* const PROJECT_FILTER = "J-Flash project files (*.jflash)|*.jflash|All Files (*.*)|*.*||";
