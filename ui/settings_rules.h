// The settings page's rules that do not depend on a window toolkit: how the
// keys of section "main" map onto the page's fields, the split and
// join of the server address, the J-Flash ARM candidate beside the server
// program, and the hand-back of the text into the host's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/settings_store.h"

extern const char* const SETTINGS_MAIN_SECTION;       // "main"
extern const char* const DEFAULT_TARGET_ADDR;         // "localhost"
extern const char* const DEFAULT_TARGET_PORT;         // "2331"
extern const char* const DEFAULT_INTERFACE_TYPE;      // "JTAG"
extern const char* const JFLASH_PROGRAM_NAME;         // "JFlashARM.exe"

// The host's buffer holds 4096 bytes: the text and its NUL.
constexpr size_t HOST_SETTINGS_BUFFER = 4096;

// The page's copies of the keys, with their construction values.
struct MainSettingsFields {
    std::string gsPath;
    std::string initFilePath;
    std::string ifType = DEFAULT_INTERFACE_TYPE;
    std::string jflashPath;
    std::string jflashFilePath;
    std::string targetAddr = DEFAULT_TARGET_ADDR;
    std::string port = DEFAULT_TARGET_PORT;
    bool useJFlash = false;
    bool liveWatch = false;  // memory reads while the target runs
};

// Splits at the first ":"; without one (also when empty) the defaults.
void SplitTargetAddress(const std::string& gsaddr, std::string* host, std::string* port);
std::string JoinTargetAddress(const std::string& host, const std::string& port);

// Fills the fields from section "main"; an empty iftype loads as "JTAG".
void LoadMainFields(const SettingsMap& map, MainSettingsFields* fields);

// Writes all eight keys on every call, in the order gsaddr, gspath,
// initpath, iftype, usejflash, jflashpath, jflashfile, livewatch.
void SaveMainFields(SettingsMap& map, const MainSettingsFields& fields);

// The J-Flash ARM program beside the server program: the text before the
// last "\" of the server path, "\" and "JFlashARM.exe"; empty when the path
// has no "\".
std::string JFlashCandidate(const std::string& gsPath);

// The auto-fill rule: the candidate when the server path is set, the J-Flash
// path is empty and the candidate exists; empty otherwise.
template <typename ExistsFn>
std::string JFlashAutoFill(const std::string& gsPath, const std::string& jflashPath, ExistsFn exists) {
    if (gsPath.empty() || !jflashPath.empty()) return std::string();
    std::string candidate = JFlashCandidate(gsPath);
    if (candidate.empty() || !exists(candidate.c_str())) return std::string();
    return candidate;
}

// Copies the text and a NUL when it fits (at most 4095 bytes). A longer
// text is never cut, which would lose whatever the cut falls on (a port
// becoming another port): the buffer is left as it was and the result is
// false.
bool CopyToHostBuffer(const std::string& text, char* buffer);

// The combo-box entries of a dialog's initialisation data (the resource
// format that holds a template's initial list entries): pairs of control id
// and entry text, in resource order. Stops at the end marker or at the first
// record that does not fit the data.
std::vector<std::pair<uint16_t, std::string>> ParseDialogInitData(const void* data, size_t size);

// The browse filters, as description and pattern pairs separated by "|".
extern const char* const PROGRAM_FILTER;  // 6001 and 6009
extern const char* const SCRIPT_FILTER;   // 6006
extern const char* const PROJECT_FILTER;  // 6012
