// The POSIX side of the platform layer.
//
// Synchronisation objects follow Win32 semantics. Every object is a
// reference-counted record; all of them share one mutex and one condition
// variable, which makes a wait on several objects at once straightforward.
// The driver has a handful of objects, so the shared condition costs nothing
// measurable.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/window.h"

extern char** environ;

namespace plat {

namespace {

enum class Kind { Event, Semaphore, Thread, Process };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    std::atomic<int> refs{1};
    bool manualReset = false;
    bool signalled = false;  // event; thread / process: ended
    long count = 0;          // semaphore
    long maximum = 0;
    // thread
    ThreadFunction fn = nullptr;
    void* arg = nullptr;
    bool resumed = false;
    // process
    int exitCode = 0;
};

std::mutex& SyncMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& SyncCondition() {
    static std::condition_variable c;
    return c;
}

void Release(Object* o) {
    if (o && o->refs.fetch_sub(1) == 1) delete o;
}

bool IsReady(const Object* o) {
    return o->kind == Kind::Semaphore ? o->count > 0 : o->signalled;
}

void Take(Object* o) {
    if (o->kind == Kind::Semaphore)
        --o->count;
    else if (o->kind == Kind::Event && !o->manualReset)
        o->signalled = false;
}

void Signal(Object* o) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        o->signalled = true;
    }
    SyncCondition().notify_all();
}

void* ThreadMain(void* p) {
    auto* o = static_cast<Object*>(p);
    {
        std::unique_lock<std::mutex> lock(SyncMutex());
        SyncCondition().wait(lock, [o] { return o->resumed; });
    }
    o->fn(o->arg);
    Signal(o);
    Release(o);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- handles

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

void Handle::Close() {
    Release(static_cast<Object*>(h_));
    h_ = nullptr;
}

Event Event::Create(bool manualReset, bool initiallySignalled) {
    auto* o = new Object(Kind::Event);
    o->manualReset = manualReset;
    o->signalled = initiallySignalled;
    return Event(o);
}

bool Event::Set() const {
    if (!h_) return false;
    Signal(static_cast<Object*>(h_));
    return true;
}

bool Event::Reset() const {
    if (!h_) return false;
    std::lock_guard<std::mutex> lock(SyncMutex());
    static_cast<Object*>(h_)->signalled = false;
    return true;
}

Semaphore Semaphore::Create(long initialCount, long maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return Semaphore();
    auto* o = new Object(Kind::Semaphore);
    o->count = initialCount;
    o->maximum = maximumCount;
    return Semaphore(o);
}

bool Semaphore::Release(long count) const {
    if (!h_ || count <= 0) return false;
    auto* o = static_cast<Object*>(h_);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (count > o->maximum - o->count) return false;
        o->count += count;
    }
    SyncCondition().notify_all();
    return true;
}

Thread Thread::Create(ThreadFunction fn, void* arg, bool suspended) {
    auto* o = new Object(Kind::Thread);
    o->fn = fn;
    o->arg = arg;
    o->resumed = !suspended;
    o->refs = 2;  // the handle and the running thread
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&tid, &attr, ThreadMain, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete o;
        return Thread();
    }
    return Thread(o);
}

bool Thread::Resume() const {
    if (!h_) return false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        static_cast<Object*>(h_)->resumed = true;
    }
    SyncCondition().notify_all();
    return true;
}

int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > 64) return kWaitFailed;
    for (int i = 0; i < count; ++i)
        if (!*handles[i]) return kWaitFailed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(SyncMutex());
    for (;;) {
        for (int i = 0; i < count; ++i) {
            auto* o = static_cast<Object*>(handles[i]->raw());
            if (IsReady(o)) {
                Take(o);
                return i;
            }
        }
        if (timeoutMs < 0) {
            SyncCondition().wait(lock);
        } else if (SyncCondition().wait_until(lock, deadline) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= deadline) {
            // One last look: an object signalled right at the deadline counts.
            for (int i = 0; i < count; ++i) {
                auto* o = static_cast<Object*>(handles[i]->raw());
                if (IsReady(o)) {
                    Take(o);
                    return i;
                }
            }
            return kWaitTimeout;
        }
    }
}

int WaitOne(const Handle& h, int timeoutMs) {
    const Handle* hs[1] = {&h};
    int r = WaitAny(hs, 1, timeoutMs);
    return r == 0 ? 0 : r;
}

static_assert(sizeof(pthread_mutex_t) <= 48, "critical section storage too small");

CriticalSection::CriticalSection() {
    // Critical sections are recursive on Windows.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void SleepMs(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

// ---------------------------------------------------------------- sockets

bool SocketLibraryStart() {
    // A peer that closes a socket must not kill the host with SIGPIPE.
    static bool once = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    return true;
}

void SocketLibraryStop() {}

bool ResolveHostIPv4(const char* host, uint32_t* addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    *addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return true;
}

SocketFd SocketCreateTcp() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void SocketClose(SocketFd fd) { close(fd); }

void SocketShutdown(SocketFd fd) { shutdown(fd, SHUT_RDWR); }

void SocketSetNonBlocking(SocketFd fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SocketSetNoDelay(SocketFd fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int SocketConnect(SocketFd fd, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return kConnectDone;
    return (errno == EINPROGRESS || errno == EWOULDBLOCK) ? kConnectPending : kConnectFailed;
}

bool SocketPendingError(SocketFd fd, int* error) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
    *error = value;
    return true;
}

int SocketSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    return select(nfds, r, w, e, tv);
}

int SocketSend(SocketFd fd, const void* data, int length) {
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int SocketRecv(SocketFd fd, void* buffer, int length) {
    ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool SocketLastErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int SocketLastError() { return errno; }

void FdSetAdd(SocketFd fd, fd_set* set) { FD_SET(fd, set); }
bool FdSetHas(SocketFd fd, fd_set* set) { return FD_ISSET(fd, set) != 0; }

SocketFd SocketListenLoopback(uint16_t port, uint16_t* boundPort) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        close(s);
        return -1;
    }
    if (boundPort) *boundPort = ntohs(sa.sin_port);
    return s;
}

SocketFd SocketAccept(SocketFd listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// ---------------------------------------------------------------- windows
//
// The process-local window table. A handle is the entry's number, so a stale
// handle is simply not found.

const char* const kDialogWindowClass = "#32770";

namespace {

struct WindowEntry {
    std::string className;
    std::string title;
    HostWindow::Callbacks callbacks;
    std::mutex serve;  // one message at a time, like a window thread
    bool closed = false;
};

struct WindowTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<WindowEntry>> entries;  // by number = creation order
    uintptr_t next = 1;
};

WindowTable& Windows() {
    static WindowTable table;
    return table;
}

std::shared_ptr<WindowEntry> FindEntry(WindowHandle w) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(w));
    return it == t.entries.end() ? nullptr : it->second;
}

void RemoveEntry(WindowHandle w) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    t.entries.erase(reinterpret_cast<uintptr_t>(w));
}

class PosixHostWindow : public HostWindow {
public:
    PosixHostWindow(WindowHandle h, std::shared_ptr<WindowEntry> entry) : handle_(h), entry_(std::move(entry)) {}
    ~PosixHostWindow() override { MarkClosed(); }
    WindowHandle handle() const override { return handle_; }
    bool closed() const override {
        std::lock_guard<std::mutex> lock(SyncMutex());
        return entry_->closed;
    }
    void WaitClosed() override {
        std::unique_lock<std::mutex> lock(SyncMutex());
        SyncCondition().wait(lock, [this] { return entry_->closed; });
    }
    void MarkClosed() {
        RemoveEntry(handle_);
        {
            std::lock_guard<std::mutex> lock(SyncMutex());
            entry_->closed = true;
        }
        SyncCondition().notify_all();
    }

private:
    WindowHandle handle_;
    std::shared_ptr<WindowEntry> entry_;
};

}  // namespace

std::unique_ptr<HostWindow> HostWindow::Create(const std::string& title, Callbacks callbacks) {
    auto entry = std::make_shared<WindowEntry>();
    entry->className = kDialogWindowClass;
    entry->title = title;
    entry->callbacks = std::move(callbacks);
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    uintptr_t number = t.next++;
    t.entries[number] = entry;
    return std::make_unique<PosixHostWindow>(reinterpret_cast<WindowHandle>(number), entry);
}

WindowHandle FindTopLevelWindow(const char* className, const char* title) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& [number, entry] : t.entries)
        if ((!className || entry->className == className) && (!title || entry->title == title))
            return reinterpret_cast<WindowHandle>(number);
    return nullptr;
}

void EnumTopLevelWindows(const std::function<bool(WindowHandle)>& visit) {
    std::vector<uintptr_t> numbers;
    {
        WindowTable& t = Windows();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& entry : t.entries) numbers.push_back(entry.first);
    }
    for (uintptr_t n : numbers)
        if (!visit(reinterpret_cast<WindowHandle>(n))) break;
}

int GetWindowTitle(WindowHandle w, char* buffer, int bufferSize) {
    if (bufferSize <= 0) return 0;
    buffer[0] = '\0';
    auto entry = FindEntry(w);
    if (!entry) return 0;
    size_t n = std::min(entry->title.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, entry->title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool IsWindowValid(WindowHandle w) { return w && FindEntry(w) != nullptr; }

void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size) {
    auto entry = FindEntry(w);
    if (!entry) return;
    std::lock_guard<std::mutex> serve(entry->serve);
    if (entry->callbacks.onCopyData) entry->callbacks.onCopyData(dwData, data, size);
}

void SendSysCommandClose(WindowHandle w) {
    auto entry = FindEntry(w);
    if (!entry) return;
    {
        std::lock_guard<std::mutex> serve(entry->serve);
        if (entry->callbacks.onClose) entry->callbacks.onClose();
    }
    RemoveEntry(w);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        entry->closed = true;
    }
    SyncCondition().notify_all();
}

void ActivateWindow(WindowHandle) {}
void BringToForeground(WindowHandle) {}

// ---------------------------------------------------------------- processes

namespace {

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

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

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

}  // namespace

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

    // A detached waiter turns the child's end into a signalled object.
    auto* o = new Object(Kind::Process);
    o->refs = 2;
    struct Waiter {
        Object* o;
        pid_t pid;
    };
    auto* w = new Waiter{o, pid};
    pthread_t tid;
    if (pthread_create(&tid, nullptr, [](void* p) -> void* {
            auto* waiter = static_cast<Waiter*>(p);
            int status = 0;
            while (waitpid(waiter->pid, &status, 0) < 0 && errno == EINTR) {
            }
            {
                std::lock_guard<std::mutex> lock(SyncMutex());
                waiter->o->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
            }
            Signal(waiter->o);
            Release(waiter->o);
            delete waiter;
            return nullptr;
        }, w) != 0) {
        delete w;
        delete o;
        return Handle();
    }
    pthread_detach(tid);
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

// ---------------------------------------------------------------- files

bool PathExists(const char* path) { return path && access(path, F_OK) == 0; }

FILE* OpenTextForSharedRead(const char* path) {
    if (!path || !*path) return nullptr;
    return std::fopen(path, "r");
}

bool ReadTextLine(FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    if (std::ferror(file)) return false;
    if (any && !line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

namespace {

std::string TrimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool SameIgnoringCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The reading rules of GetPrivateProfileStringA for one key: section and key
// names compared without regard to case, blanks around names and values
// dropped, one pair of enclosing quotes removed from a value.
uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                          char* buffer, uint32_t size, const char* path) {
    if (!buffer || size == 0) return 0;
    std::string value = defaultValue ? defaultValue : "";
    if (FILE* f = path ? std::fopen(path, "r") : nullptr) {
        std::string line;
        bool inSection = false;
        while (ReadTextLine(f, &line)) {
            std::string t = TrimBlanks(line);
            if (t.empty() || t[0] == ';') continue;
            if (t[0] == '[') {
                size_t close = t.find(']');
                inSection = SameIgnoringCase(TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), section);
                continue;
            }
            size_t eq = t.find('=');
            if (!inSection || eq == std::string::npos) continue;
            if (!SameIgnoringCase(TrimBlanks(t.substr(0, eq)), key)) continue;
            value = TrimBlanks(t.substr(eq + 1));
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\'')))
                value = value.substr(1, value.size() - 2);
            break;
        }
        std::fclose(f);
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(value.size(), size - 1));
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
}

// ---------------------------------------------------------------- libraries

const char* const kDriverLibraryName = "libqmx_gdb.so";

LoadedLibrary::~LoadedLibrary() {
    if (module_) dlclose(module_);
}

bool LoadedLibrary::Open(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) error_ = dlerror();
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string s(path, static_cast<size_t>(n));
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace plat
