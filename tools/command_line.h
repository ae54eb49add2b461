// The program at the head of a command line for an outside program.
#pragma once

#include <string>

// The program path in double quotes, so that the process layer starts exactly
// that program: unquoted, a path such as C:\Program Files\x.exe would first be
// tried as C:\Program.exe. A path already in quotes, and an empty path (which
// the process layer refuses either way), are left as they are.
std::string QuoteProgramPath(const std::string& path);
