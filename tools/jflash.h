// Flash programming with J-Flash ARM.
#pragma once

extern const char* const JFLASH_NOT_FOUND;       // "J-Flash ARM Does Not Exist\n"
extern const char* const JFLASH_DATA_NOT_FOUND;  // "Data File Does Not Exist\n"
extern const char* const JFLASH_START_FAILED;    // "J-Flash ARM Fail\n"
extern const char* const JFLASH_EXIT_ERROR;      // "J-Flash ARM:  Error!\n"

// Null on success, else one of the four constant texts.
const char* RunJFlash(const char* projectPath, const char* jflashPath, bool wait);
