// Flash programming with J-Flash ARM.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

extern const char* const JFLASH_NOT_FOUND;       // "J-Flash ARM Does Not Exist\n"
extern const char* const JFLASH_DATA_NOT_FOUND;  // "Data File Does Not Exist\n"
extern const char* const JFLASH_START_FAILED;    // "J-Flash ARM Fail\n"
extern const char* const JFLASH_EXIT_ERROR;      // "J-Flash ARM:  Error!\n"

// What lies behind JFLASH_START_FAILED and JFLASH_EXIT_ERROR.
struct JFlashFailure {
    plat::StartFailure start;  // JFLASH_START_FAILED: the system's reason
    uint32_t exitCode = 0;     // JFLASH_EXIT_ERROR: the program's exit code
};

// Null on success, else one of the four constant texts (with the details in
// *failure when given).
const char* RunJFlash(const char* projectPath, const char* jflashPath, bool wait, JFlashFailure* failure = nullptr);

// The command line RunJFlash starts: null with the line in commandLine, or
// JFLASH_NOT_FOUND / JFLASH_DATA_NOT_FOUND. The J-Flash ARM path may carry
// options after the program; they come right after the quoted program.
const char* JFlashCommandLine(const char* projectPath, const char* jflashPath, bool wait,
                              std::string* commandLine);
