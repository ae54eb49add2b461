// Files: existence tests, text files opened with code page 936 paths, and the
// private-profile (INI) reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

// Existence test only (a file or a folder), like _access(path, 0).
bool PathExists(const char* path);

// True when the path names an existing file (a folder does not count).
bool IsExistingFile(const char* path);

// Opens a text file for reading while other processes may read and write it.
// The path is a code page 936 byte string on Windows. Null when it cannot be
// opened.
FILE* OpenTextForSharedRead(const char* path);

// Reads one line of a file opened by OpenTextForSharedRead, with text-mode
// semantics on every system: the line feed is removed and so is a carriage
// return right before it. False at the end of the file or on a read error.
bool ReadTextLine(FILE* file, std::string* line);

// GetPrivateProfileStringA: copies the value (or the default) into the
// buffer, cut to size - 1 characters, and returns the number of characters
// copied. A missing file gives the default.
uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                          char* buffer, uint32_t size, const char* path);

// Standard input, output and error without line-end translation, so that a
// program's output ends its lines in a bare line feed on every system.
void SetBinaryStandardStreams();

}  // namespace plat
