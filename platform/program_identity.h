// What a test program or stand-in knows about itself, independent of the
// system's ANSI code page: its own file, its arguments as the system holds
// them, and that code page. (Test support only: qmx_platform_testing.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plat {

// The running executable's file.
std::filesystem::path ExecutablePath();

// The program's arguments, argv[0] first, as UTF-8 (POSIX: the bytes as
// given), split as the C run-time splits them.
std::vector<std::string> ArgumentsUtf8();

// The system's ANSI code page (Windows); 0 where there is none.
uint32_t AnsiCodePage();

}  // namespace plat
