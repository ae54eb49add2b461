// Flash programming with J-Flash ARM.
#pragma once

#include <string>

extern const char* const JFLASH_NOT_FOUND;       // "J-Flash ARM Does Not Exist\n"
extern const char* const JFLASH_DATA_NOT_FOUND;  // "Data File Does Not Exist\n"
extern const char* const JFLASH_START_FAILED;    // "J-Flash ARM Fail\n"
extern const char* const JFLASH_EXIT_ERROR;      // "J-Flash ARM:  Error!\n"

// Null on success, else one of the four constant texts.
const char* RunJFlash(const char* projectPath, const char* jflashPath, bool wait);

// The command line RunJFlash starts: null with the line in commandLine, or
// JFLASH_NOT_FOUND / JFLASH_DATA_NOT_FOUND. The J-Flash ARM path may carry
// options after the program; they come right after the quoted program.
const char* JFlashCommandLine(const char* projectPath, const char* jflashPath, bool wait,
                              std::string* commandLine);
