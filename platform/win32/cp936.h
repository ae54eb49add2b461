// Code page 936 texts handed to the wide calls of Windows.
#pragma once

#include <string>

namespace plat {

// Text values are code page 936 bytes whatever the system's ANSI code page
// is, so they are converted here and handed to the wide calls.
std::wstring WidenCp936(const std::string& text);

// What the wide calls return, as code page 936 bytes (a character the code
// page lacks becomes '?').
std::string NarrowToCp936(const std::wstring& text);

}  // namespace plat
