// The program at the head of a command line for an outside program.
#include "tools/command_line.h"

#include "platform/files.h"

namespace {
const char kBlanks[] = " \t";
// No system names a file with a longer path: a longer value is not tested
// blank by blank (which would cost its length squared).
const size_t kLongestPath = 32767;
}  // namespace

bool FindProgram(const std::string& value, const FileTest& isFile, ProgramValue* found) {
    if (value.empty() || value.front() == '"') return false;
    if (value.size() <= kLongestPath && isFile(value.c_str())) {
        *found = ProgramValue{value, std::string()};
        return true;
    }
    // Options can follow only a program, so the first existing file met
    // while extending the head blank by blank is the program.
    for (size_t blank = value.find_first_of(kBlanks); blank != std::string::npos;
         blank = value.find_first_of(kBlanks, blank + 1)) {
        if (blank == 0) continue;
        if (blank > kLongestPath) break;
        std::string head = value.substr(0, blank);
        if (!isFile(head.c_str())) continue;
        *found = ProgramValue{head, value.substr(blank)};
        return true;
    }
    return false;
}

std::string QuoteProgramPath(const std::string& value, const FileTest& isFile) {
    ProgramValue found;
    if (!FindProgram(value, isFile, &found)) return value;
    return "\"" + found.program + "\"" + found.options;
}

std::string QuoteProgramPath(const std::string& value) { return QuoteProgramPath(value, plat::IsExistingFile); }
