// Splitting a Windows-style command line into a program and its arguments
// (process.cpp, and host_system.cpp of the test-support library).
#pragma once

#include <string>
#include <vector>

namespace plat {

// Splits the arguments after the program the way the Windows C run-time does:
// blanks separate, double quotes group, 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> SplitArguments(const char* p);

// The program token and where the arguments start. An unquoted program path
// with blanks is resolved like CreateProcess does: successively longer
// blank-separated prefixes, the first that names a program wins.
bool SplitProgram(const char* line, std::string* program, const char** rest);

}  // namespace plat
