// Flash programming with J-Flash ARM.
#include "tools/jflash.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/process.h"
#include "tools/command_line.h"
#include "tools/ini.h"

const char* const JFLASH_NOT_FOUND = "J-Flash ARM Does Not Exist\n";
const char* const JFLASH_DATA_NOT_FOUND = "Data File Does Not Exist\n";
const char* const JFLASH_START_FAILED = "J-Flash ARM Fail\n";
const char* const JFLASH_EXIT_ERROR = "J-Flash ARM:  Error!\n";

namespace {

const char* const kProjectSection = "GENERAL";

// From the last "." to the end, dot included, in lower case; empty without a
// dot. A dot in a folder name counts too.
std::string LowerExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// " -open" and the quoted data file the project names, with the load
// address for a raw binary; empty when the project names no existing file.
std::string DataFileSwitch(const char* projectPath) {
    CIni project(projectPath);
    std::string data = project.GetString(kProjectSection, "CurrentFile", "");
    data.erase(std::remove(data.begin(), data.end(), ';'), data.end());
    if (!plat::PathExists(data.c_str())) return std::string();
    if (LowerExtension(data) == ".bin") data += "," + project.GetString(kProjectSection, "DataFileSAddr", "0x00000000");
    return " -open\"" + data + "\"";
}

// The path exists as typed, or it is an existing program followed by the
// user's options.
bool ProgramExists(const char* jflashPath) {
    if (plat::PathExists(jflashPath)) return true;
    ProgramValue found;
    return jflashPath && FindProgram(jflashPath, plat::IsExistingFile, &found);
}

}  // namespace

const char* JFlashCommandLine(const char* projectPath, const char* jflashPath, bool wait,
                              std::string* commandLine) {
    if (!ProgramExists(jflashPath)) return JFLASH_NOT_FOUND;
    std::string line = QuoteProgramPath(jflashPath);
    if (plat::PathExists(projectPath)) {
        line += " -openprj\"";
        line += projectPath;
        line += "\"";
        line += DataFileSwitch(projectPath);
        if (wait) line += " -auto -exit";
    } else if (wait) {
        return JFLASH_DATA_NOT_FOUND;
    }
    *commandLine = std::move(line);
    return nullptr;
}

const char* RunJFlash(const char* projectPath, const char* jflashPath, bool wait, JFlashFailure* failure) {
    JFlashFailure ignored;
    if (!failure) failure = &ignored;
    std::string commandLine;
    if (const char* error = JFlashCommandLine(projectPath, jflashPath, wait, &commandLine)) return error;
    plat::Process process = plat::StartProcess(commandLine.c_str(), &failure->start);
    if (!process) return JFLASH_START_FAILED;
    if (!wait) return nullptr;
    // Automatic mode: J-Flash ARM programs and ends by itself, so the wait
    // has no limit. A wait or exit-code query that fails counts as failure.
    uint32_t exitCode = 1;
    if (plat::WaitOne(process.handle(), plat::kInfinite) != 0 || !process.ExitCode(&exitCode)) exitCode = 1;
    failure->exitCode = exitCode;
    return exitCode == 0 ? nullptr : JFLASH_EXIT_ERROR;
}
