// Starting programs on POSIX, and the processes behind listening sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/posix/sync_object.h"
#include "platform/process.h"
#include "platform/system_error.h"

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

struct ProcessRecord {
    // The child is reaped under this lock, so a signal sent under it never
    // reaches another process that took over its id.
    std::mutex lock;
    pid_t pid = 0;
    bool reaped = false;
};

namespace {

struct ProcessObjectHandle : Handle {
    explicit ProcessObjectHandle(void* h) : Handle(h) {}
};

struct Waiter {
    std::shared_ptr<ProcessRecord> record;
};

// The waiter of one child: waits without reaping, then reaps it under the
// record's lock (so that a signal sent under that lock never reaches a
// reused process id); its exit code, as GetExitCodeProcess gives it.
unsigned WaitForChild(void* p) {
    std::unique_ptr<Waiter> waiter(static_cast<Waiter*>(p));
    const pid_t pid = waiter->record->pid;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(waiter->record->lock);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        waiter->record->reaped = true;
    }
    return WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) : 255u;
}

bool SendSignal(const std::shared_ptr<ProcessRecord>& record, int signal) {
    if (!record) return false;
    std::lock_guard<std::mutex> lock(record->lock);
    return !record->reaped && kill(record->pid, signal) == 0;
}

void Refuse(StartFailure* failure, int error) {
    if (!failure) return;
    failure->code = static_cast<uint32_t>(error);
    failure->notFound = error == ENOENT || error == ENOTDIR;
    failure->text = SystemErrorText(static_cast<uint32_t>(error));
}

}  // namespace

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

void Process::Close() {
    handle_.Close();
    id_ = 0;
    record_.reset();
}

bool Process::ExitCode(uint32_t* exitCode) const { return GetProcessExitCode(handle_, exitCode); }

bool Process::AskToEnd() const { return !Ended() && SendSignal(record_, SIGTERM); }

bool Process::Terminate() const { return !Ended() && SendSignal(record_, SIGKILL); }

Process StartProcess(const char* commandLine, StartFailure* failure) {
    Process started;
    std::string program;
    const char* rest = nullptr;
    if (!commandLine || !SplitProgram(commandLine, &program, &rest)) {
        Refuse(failure, ENOENT);
        return started;
    }
    std::vector<std::string> args = SplitArguments(rest);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The child starts with no signal blocked, whatever this thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = program.find('/') != std::string::npos
                       ? posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ)
                       : posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        Refuse(failure, rc);
        return started;
    }

    // A waiter thread turns the child's end into a signalled object: the
    // process record is the waiter's thread record, ended when it is.
    auto record = std::make_shared<ProcessRecord>();
    record->pid = pid;
    auto* object = new Object(Kind::Process);
    auto* waiter = new Waiter{record};
    if (!StartThread(object, &WaitForChild, waiter, false)) {
        // Without a waiter nothing would ever reap it: end it here.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        delete waiter;
        delete object;
        Refuse(failure, EAGAIN);
        return started;
    }
    started.handle_ = ProcessObjectHandle(object);
    started.id_ = static_cast<uint32_t>(pid);
    started.record_ = std::move(record);
    return started;
}

bool GetProcessExitCode(const Handle& process, uint32_t* exitCode) {
    if (!process) return false;
    auto* o = static_cast<Object*>(process.raw());
    std::lock_guard<std::mutex> lock(SyncMutex());
    if (o->kind != Kind::Process) return false;
    *exitCode = o->signalled ? static_cast<uint32_t>(o->exitCode) : 259u;  // STILL_ACTIVE
    return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

// ---------------------------------------------------------------- listeners

namespace {

const unsigned kTcpListen = 0x0A;

// The inode of a socket listening on the port: in /proc/net/tcp (IPv4; the
// address printed as the 32-bit word in network order read as a host number)
// or /proc/net/tcp6 (the "any" address, dual-stack).
bool ListeningInode(uint32_t addrNetworkOrder, uint16_t port, bool local, unsigned long* inode) {
    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%08X", addrNetworkOrder);
    unsigned long onAny = 0;
    auto scan = [&](const char* table, bool v6) {
        FILE* f = std::fopen(table, "r");
        if (!f) return false;
        char line[512];
        bool found = false;
        if (!std::fgets(line, sizeof line, f)) line[0] = '\0';  // the heading
        while (!found && std::fgets(line, sizeof line, f)) {
            char localAddress[64] = "";
            unsigned localPort = 0, state = 0;
            unsigned long node = 0;
            if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*s %*s %*s %*s %*s %lu",
                            localAddress, &localPort, &state, &node) != 4)
                continue;
            if (state != kTcpListen || localPort != port || node == 0) continue;
            const std::string address = localAddress;
            if (!v6 && address == wanted) {
                *inode = node;
                found = true;
            } else if (address.find_first_not_of('0') == std::string::npos && !onAny) {
                onAny = node;
            }
        }
        std::fclose(f);
        return found;
    };
    if (scan("/proc/net/tcp", false)) return true;
    if (!onAny) scan("/proc/net/tcp6", true);
    if (onAny && local) {
        *inode = onAny;
        return true;
    }
    return false;
}

bool IsLocalAddress(uint32_t addrNetworkOrder) {
    if ((ntohl(addrNetworkOrder) >> 24) == 127) return true;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addrNetworkOrder;
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return bound;
}

// The process with a descriptor for that socket: this one first, then
// every process the system shows.
bool OwnerOfInode(unsigned long inode, uint32_t* processId) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    auto holds = [&target](const std::string& fdFolder) {
        DIR* folder = opendir(fdFolder.c_str());
        if (!folder) return false;
        bool found = false;
        while (dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            char link[128];
            const ssize_t n = readlink((fdFolder + "/" + entry->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(n)) == 0) {
                found = true;
                break;
            }
        }
        closedir(folder);
        return found;
    };
    if (holds("/proc/self/fd")) {
        *processId = CurrentProcessId();
        return true;
    }
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (!end || *end || pid == 0 || pid == CurrentProcessId()) continue;
        if (holds(std::string("/proc/") + entry->d_name + "/fd")) {
            *processId = static_cast<uint32_t>(pid);
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

bool ListeningProcessId(uint32_t addrNetworkOrder, uint16_t port, uint32_t* processId) {
    unsigned long inode = 0;
    if (!ListeningInode(addrNetworkOrder, port, IsLocalAddress(addrNetworkOrder), &inode)) return false;
    return OwnerOfInode(inode, processId);
}

}  // namespace plat
