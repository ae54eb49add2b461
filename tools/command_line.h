// The program at the head of a command line for an outside program.
#pragma once

#include <functional>
#include <string>

// Whether a path names an existing file (a folder does not count).
using FileTest = std::function<bool(const char*)>;

// A typed program value split into the program file and the options the
// user wrote after it.
struct ProgramValue {
    std::string program;
    std::string options;  // from the blank after the program on; may be empty
};

// The program in a typed value: the whole value when it names an existing
// file; otherwise the shortest leading part up to a blank (space or tab)
// that does, the rest being options. False when neither exists, and for an
// empty value or one that begins with a quote (the user quoted it already).
bool FindProgram(const std::string& value, const FileTest& isFile, ProgramValue* found);

// The typed value as the head of a command line: the program found in it in
// double quotes, followed by the user's options, so that the process layer
// starts exactly that program (unquoted, a path such as C:\Program Files\x.exe
// would first be tried as C:\Program.exe). A value in which no program is
// found is left as typed: the user may have quoted it, or it names a program
// the process layer looks up itself; an empty value stays empty, which the
// process layer refuses.
std::string QuoteProgramPath(const std::string& value, const FileTest& isFile);
std::string QuoteProgramPath(const std::string& value);
