// Starting programs on POSIX.
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/posix/sync_object.h"
#include "platform/process.h"

extern char** environ;

namespace plat {

// ---------------------------------------------------------------- processes

// Splits the arguments after the program the way the Windows C run-time does:
// blanks separate, double quotes group, 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> SplitArguments(const char* p) {
    std::vector<std::string> args;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        std::string arg;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t n = 0;
                while (*p == '\\') ++n, ++p;
                if (*p == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg.push_back('"');
                        ++p;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                arg.push_back(*p++);
            }
        }
        args.push_back(arg);
    }
    return args;
}

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The waiter of one child: its exit code, as GetExitCodeProcess gives it.
unsigned WaitForChild(void* arg) {
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) : 255u;
}

}  // namespace

// The program token and where the arguments start. An unquoted program path
// with blanks is resolved like CreateProcess does: successively longer
// blank-separated prefixes, the first that names a program wins.
bool SplitProgram(const char* line, std::string* program, const char** rest) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '"') {
        const char* end = std::strchr(p + 1, '"');
        if (!end) return false;
        program->assign(p + 1, end);
        *rest = end + 1;
        return !program->empty();
    }
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t') ++end;
    if (end == p) return false;
    const char* candidate = end;
    for (;;) {
        std::string path(p, candidate);
        if (IsExecutableFile(path)) {
            *program = path;
            *rest = candidate;
            return true;
        }
        if (!*candidate) break;
        const char* next = candidate;
        while (*next == ' ' || *next == '\t') ++next;
        while (*next && *next != ' ' && *next != '\t') ++next;
        candidate = next;
    }
    program->assign(p, end);  // not found as a path: let the search decide
    *rest = end;
    return true;
}

Handle StartProcess(const char* commandLine) {
    struct ProcessHandle : Handle {
        explicit ProcessHandle(void* h) : Handle(h) {}
    };
    if (!commandLine) return Handle();
    std::string program;
    const char* rest = nullptr;
    if (!SplitProgram(commandLine, &program, &rest)) return Handle();
    std::vector<std::string> args = SplitArguments(rest);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                 : posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Handle();

    // A waiter thread turns the child's end into a signalled object: the
    // process record is the waiter's thread record, ended when it is.
    auto* o = new Object(Kind::Process);
    if (!StartThread(o, &WaitForChild, reinterpret_cast<void*>(static_cast<intptr_t>(pid)), false)) {
        delete o;
        return Handle();
    }
    return ProcessHandle(o);
}

bool GetProcessExitCode(const Handle& process, uint32_t* exitCode) {
    if (!process) return false;
    auto* o = static_cast<Object*>(process.raw());
    std::lock_guard<std::mutex> lock(SyncMutex());
    if (o->kind != Kind::Process) return false;
    *exitCode = o->signalled ? static_cast<uint32_t>(o->exitCode) : 259u;  // STILL_ACTIVE
    return true;
}

}  // namespace plat
