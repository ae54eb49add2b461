// The one rule for texts that cross into the system: the driver's texts
// (the settings, the paths in them, what it reads from its files) are code
// page 936 bytes on Windows whatever the system's ANSI code page is, and
// every call that takes a path or a text gets them converted explicitly to
// UTF-16 (the wide calls). On POSIX file names are bytes and pass unchanged.
#pragma once

#include <string>

namespace plat {

// UTF-8 text in the driver's own encoding: code page 936 on Windows (a
// character it lacks becomes '?'), the same bytes on POSIX.
std::string StoredTextFromUtf8(const std::string& utf8);

// The other way round: code page 936 bytes as UTF-8 on Windows, the same
// bytes on POSIX.
std::string Utf8FromStoredText(const std::string& text);

}  // namespace plat
