// Files: existence tests and whole-file reads, with paths in the driver's
// own encoding (code page 936 bytes on Windows, handed to the wide calls;
// see text_encoding.h).
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Existence test only (a file or a folder), like _access(path, 0).
bool PathExists(const char* path);

// True when the path names an existing file (a folder does not count).
bool IsExistingFile(const char* path);

// The whole file, read while other processes may read, write or delete it.
// False when it cannot be opened or read (a missing file, a folder, no
// access) and when it holds more than maxBytes bytes.
bool ReadFileBytes(const char* path, size_t maxBytes, std::string* bytes);

// Standard input, output and error without line-end translation, so that a
// program's output ends its lines in a bare line feed on every system.
void SetBinaryStandardStreams();

}  // namespace plat
