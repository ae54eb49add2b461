// The program at the head of a command line for an outside program.
#include "tools/command_line.h"

std::string QuoteProgramPath(const std::string& path) {
    if (path.empty()) return path;
    // A path the user already put in quotes worked before; keep it.
    if (path.size() >= 2 && path.front() == '"' && path.find('"', 1) == path.size() - 1) return path;
    return "\"" + path + "\"";
}
