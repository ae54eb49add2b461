// Code page 936 texts handed to the wide calls of the Windows user store.
#pragma once

#include <string>

namespace plat {

// Text values are code page 936 bytes whatever the system's ANSI code page
// is, so they are converted here and handed to the wide registry calls.
std::wstring WidenCp936(const std::string& text);

}  // namespace plat
