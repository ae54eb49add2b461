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
#include <new>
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

// The kind decides how a wait treats an object: a semaphore is ready while its count is above
// zero, the other three while signalled is set.
enum class Kind { Event, Semaphore, Thread, Process };

// The record behind a Handle, one shape for the four kinds. Apart from the atomic refs, the fields
// that change after creation are read and written under SyncMutex().
struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    // Starts at 1 for the handle that the creator returns. Threads and processes raise it to 2,
    // since their helper thread needs the record even after the handle is closed.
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

// Never destroyed: detached process waiters may still signal while the
// process exits. Built in static storage rather than on the heap, so that a
// driver library unloaded by its host leaves no lost allocation behind.
template <typename T>
T& NeverDestroyed() {
    // There is one storage per type T, not per caller: a second use with std::mutex would get the
    // very same mutex as SyncMutex().
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

// A thread that holds this mutex must not call Signal or WaitAny, which lock it again; std::mutex
// is not recursive.
std::mutex& SyncMutex() { return NeverDestroyed<std::mutex>(); }

// One condition for all objects means that a wake-up may concern some other object. Waiters
// therefore test their own state again, and changes use notify_all: notify_one could wake a thread
// that waits for something else, and the signal would be lost.
std::condition_variable& SyncCondition() { return NeverDestroyed<std::condition_variable>(); }

// fetch_sub returns the count before the subtraction, so 1 means that this was the last reference.
// Handle and helper thread may let go in either order.
void Release(Object* o) {
    if (o && o->refs.fetch_sub(1) == 1) delete o;
}

bool IsReady(const Object* o) {
    return o->kind == Kind::Semaphore ? o->count > 0 : o->signalled;
}

// Must follow a true IsReady under the same lock; otherwise two waiters could both take the last
// semaphore unit. Manual-reset events, threads and processes stay signalled, so a later wait on an
// ended thread succeeds at once.
void Take(Object* o) {
    if (o->kind == Kind::Semaphore)
        --o->count;
    else if (o->kind == Kind::Event && !o->manualReset)
        o->signalled = false;
}

// Marks an event as set, or a thread or process as ended. With an auto-reset event all waiters
// wake, the first to get the lock takes the signal, and the others find it cleared and sleep
// again.
void Signal(Object* o) {
    // Notifying under the lock orders the notification before anything a
    // later lock holder does, the condition's destruction at exit included
    // (process waiters are detached threads).
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->signalled = true;
    SyncCondition().notify_all();
}

// Entry of the threads made by Thread::Create. It owns one of the two references and gives it back
// last, after Signal has used the record.
void* ThreadMain(void* p) {
    auto* o = static_cast<Object*>(p);
    {
        std::unique_lock<std::mutex> lock(SyncMutex());
        // The predicate covers a Resume that came before this thread reached the wait: the flag is
        // already true and the thread does not sleep.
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
    // Without this test, assigning a handle to itself would release the very object that is to be
    // taken over.
    if (this != &other) {
        Close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

// Gives up this handle's reference; the record lives on while a helper thread still holds one. A
// second call finds null and does nothing.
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
    // A maximum below 1 or a start outside 0 to the maximum gives an empty semaphore, whose
    // Release returns false and on which a wait fails.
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
        // Compares with the room left instead of adding first, which could overflow. With maximum
        // 5 and count 3, releasing 3 exceeds the room of 2 and is refused as a whole.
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
    // Set before the thread exists, because a short thread may finish and release its reference
    // before pthread_create returns.
    o->refs = 2;  // the handle and the running thread
    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread: its end is seen through the signalled record, and a detached thread
    // frees its system resources by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&tid, &attr, ThreadMain, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete o;
        return Thread();
    }
    return Thread(o);
}

// resumed is a flag and not a suspend count, so a second Resume changes nothing.
bool Thread::Resume() const {
    if (!h_) return false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        static_cast<Object*>(h_)->resumed = true;
    }
    SyncCondition().notify_all();
    return true;
}

// Returns the index of the first ready object in array order and consumes that one alone. A
// negative timeoutMs waits without limit, 0 just looks, and a count outside 1 to 64 or an empty
// handle fails at once. The caller keeps the handles open during the call, since no reference is
// taken here.
int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > 64) return kWaitFailed;
    for (int i = 0; i < count; ++i)
        if (!*handles[i]) return kWaitFailed;
    // A fixed point in time, so that wake-ups for other objects do not start the time-out anew.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(SyncMutex());
    // Testing and sleeping happen under one lock, which the wait releases atomically, so a signal
    // that falls between the two is not missed.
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

// storage_ is raw memory that the methods below use as a pthread_mutex_t; this stops the build on
// a system whose mutex is larger.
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
    // 1500 ms become 1 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still missing back into ts, so the loop sleeps just
    // the remainder.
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
        // The setting holds for the whole process, and the static initialiser applies it once
        // however many starts there are.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    return true;
}

void SocketLibraryStop() {}

bool ResolveHostIPv4(const char* host, uint32_t* addr) {
    addrinfo hints{};
    // Limits the answers to IPv4, which makes the cast to sockaddr_in below valid. The first
    // answer is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    *addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return true;
}

// Close-on-exec keeps the socket out of spawned programs; a child that inherited it could hold the
// connection open after SocketClose here.
SocketFd SocketCreateTcp() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void SocketClose(SocketFd fd) { close(fd); }

// The descriptor itself stays open and still needs SocketClose.
void SocketShutdown(SocketFd fd) { shutdown(fd, SHUT_RDWR); }

void SocketSetNonBlocking(SocketFd fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SocketSetNoDelay(SocketFd fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

// addr is in network order already and is stored as it is; port comes in host order. After
// kConnectPending, wait in SocketSelect until the socket is writable, then ask SocketPendingError
// whether the connection stands.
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
    // Reading SO_ERROR also clears it, so ask once and keep the value; 0 means that no error is
    // pending.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
    *error = value;
    return true;
}

// select changes the sets in place, and on Linux the time-out too, so a caller that loops has to
// fill them again. nfds is the highest descriptor plus one.
int SocketSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    return select(nfds, r, w, e, tv);
}

// One call may take fewer bytes than asked; sending the rest is left to the caller.
int SocketSend(SocketFd fd, const void* data, int length) {
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int SocketRecv(SocketFd fd, void* buffer, int length) {
    ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

// errno belongs to the thread and a later library call may change it, so ask directly after the
// failed call.
bool SocketLastErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int SocketLastError() { return errno; }

// FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would touch memory outside the bitmap, so
// this test comes before FdSetAdd, FdSetHas and FdSetRemove.
bool FdFitsSet(SocketFd fd) { return fd >= 0 && fd < FD_SETSIZE; }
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
    // getsockname writes the bound address back into sa; with port 0 that is where the port chosen
    // by the system comes from.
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

// One open window. Table and users share it by shared_ptr, so a caller that found it can finish
// its message although the entry has been removed meanwhile.
struct WindowEntry {
    std::string className;
    std::string title;
    HostWindow::Callbacks callbacks;
    std::mutex serve;  // one message at a time, like a window thread
    // The entry's own lock: the closing side may be another copy of this
    // layer (see Windows()), whose synchronisation objects are not ours.
    std::mutex stateLock;
    std::condition_variable stateChanged;
    bool closed = false;

    // Closing is final: nothing sets closed back. SendSysCommandClose and the window's destructor
    // may both come here, and the second call changes nothing.
    void MarkClosed() {
        {
            std::lock_guard<std::mutex> lock(stateLock);
            closed = true;
        }
        stateChanged.notify_all();
    }
};

struct WindowTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<WindowEntry>> entries;  // by number = creation order
    // Counts up without reusing numbers, and begins at 1 because 0 would be the null handle.
    uintptr_t next = 1;
};

}  // namespace

// A driver library loaded at run time carries its own copy of this layer.
// A host program exports this function (qmxhost links with
// --export-dynamic-symbol) so that every copy in the process shares the
// host's table, as every module shares the desktop on Windows. A program
// that does not export it simply keeps one table per copy.
extern "C" __attribute__((visibility("default"))) void* qmx_platform_window_table() {
    static WindowTable table;
    return &table;
}

namespace {

WindowTable& Windows() {
    // Looked up once per copy of this layer, then kept. The table travels as void*, so all copies
    // in a process must agree on the layout of WindowTable and WindowEntry.
    static WindowTable* const table = [] {
        using TableFn = void* (*)();
        auto shared = reinterpret_cast<TableFn>(dlsym(RTLD_DEFAULT, "qmx_platform_window_table"));
        return static_cast<WindowTable*>(shared ? shared() : qmx_platform_window_table());
    }();
    return *table;
}

// Hands out a shared reference and drops the table lock, so that callers can run callbacks without
// holding up lookups of other windows.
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

// The owner's side of a window: destroying it closes the window. entry_ keeps the state usable
// after the table has dropped the entry, so closed() and WaitClosed() still work then.
class PosixHostWindow : public HostWindow {
public:
    PosixHostWindow(WindowHandle h, std::shared_ptr<WindowEntry> entry) : handle_(h), entry_(std::move(entry)) {}
    ~PosixHostWindow() override { MarkClosed(); }
    WindowHandle handle() const override { return handle_; }
    bool closed() const override {
        std::lock_guard<std::mutex> lock(entry_->stateLock);
        return entry_->closed;
    }
    void WaitClosed() override {
        std::unique_lock<std::mutex> lock(entry_->stateLock);
        entry_->stateChanged.wait(lock, [this] { return entry_->closed; });
    }
    void MarkClosed() {
        // Removed from the table before the flag is set, so once WaitClosed returns the handle can
        // no longer be found.
        RemoveEntry(handle_);
        entry_->MarkClosed();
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
    // The entry is complete before it enters the table, since other threads can find it as soon as
    // this lock is released.
    std::lock_guard<std::mutex> lock(t.lock);
    uintptr_t number = t.next++;
    t.entries[number] = entry;
    return std::make_unique<PosixHostWindow>(reinterpret_cast<WindowHandle>(number), entry);
}

// A null className or title matches anything. The map is ordered by number, so of several matches
// the oldest window wins.
WindowHandle FindTopLevelWindow(const char* className, const char* title) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    for (auto& [number, entry] : t.entries)
        if ((!className || entry->className == className) && (!title || entry->title == title))
            return reinterpret_cast<WindowHandle>(number);
    return nullptr;
}

// Visits a snapshot with the lock released, so visit may itself open, close or look up windows. A
// window closed meanwhile is still visited, but a lookup of its handle then finds nothing.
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
    // Leaves one byte for the NUL: a buffer of 5 gets "List" from the title "ListWin", and the
    // result is 4.
    size_t n = std::min(entry->title.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, entry->title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool IsWindowValid(WindowHandle w) { return w && FindEntry(w) != nullptr; }

void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size) {
    auto entry = FindEntry(w);
    if (!entry) return;
    // Held while the callback runs, so a callback must not send to its own window: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> serve(entry->serve);
    if (entry->callbacks.onCopyData) entry->callbacks.onCopyData(dwData, data, size);
}

void SendSysCommandClose(WindowHandle w) {
    auto entry = FindEntry(w);
    if (!entry) return;
    {
        // The close waits its turn behind a message being served. The lock is released before the
        // entry is removed and the threads in WaitClosed wake.
        std::lock_guard<std::mutex> serve(entry->serve);
        if (entry->callbacks.onClose) entry->callbacks.onClose();
    }
    RemoveEntry(w);
    entry->MarkClosed();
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
                    // Three backslashes and a quote give one backslash and a literal quote. After
                    // two backslashes one is written, and the quote is left for the next pass,
                    // where it opens or closes a group.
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
        // Pushed even when empty, so that a bare pair of quotes gives an empty argument.
        args.push_back(arg);
    }
    return args;
}

// Asks for a regular file because a folder can pass the execute test of access as well.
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
    // For "/opt/my tool -x" the loop tries "/opt/my", then "/opt/my tool", then the whole line.
    // Blanks between the words stay part of the candidate.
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

// The returned handle becomes signalled when the child ends, and GetProcessExitCode then gives the
// result. A command line without a program, or a refused spawn, gives an empty handle. The child
// shares this process's standard streams and environment.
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
    // argv points into the strings of args, so args must not change from here until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A name with a slash is taken as a path; posix_spawnp searches PATH for one without.
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                 : posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Handle();

    // A detached waiter turns the child's end into a signalled object.
    auto* o = new Object(Kind::Process);
    // One reference for the returned handle and one for the waiter, so either may go first.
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
            // waitpid also reaps the child, so no zombie is left. A wait interrupted by a signal
            // is repeated.
            while (waitpid(waiter->pid, &status, 0) < 0 && errno == EINTR) {
            }
            {
                // Stored before Signal sets the flag, so whoever sees the process as ended also
                // reads its final code. A child killed by a signal has no exit code and is
                // reported as 255.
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

// Does not wait for the child. Exit codes lie in 0 to 255 here, so the 259 of a running child
// cannot be mistaken for a finished one's. A handle that is empty or of another kind gives false.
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

bool IsExistingFile(const char* path) {
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

FILE* OpenTextForSharedRead(const char* path) {
    if (!path || !*path) return nullptr;
    return std::fopen(path, "r");
}

// Reads one line of any length without its line end, LF or CRLF. A file holding "a", CRLF, "b"
// gives "a", "b", then false. An empty line gives true with an empty text; false means the end of
// the file or a read error.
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

// b must not be null. The casts are needed because tolower takes unsigned char values, and a plain
// char may be negative.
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
    // Stays in force when the path is null, the file cannot be opened or the key is not found.
    std::string value = defaultValue ? defaultValue : "";
    if (FILE* f = path ? std::fopen(path, "r") : nullptr) {
        std::string line;
        // Set anew by each section header. Lines before the first header are ignored, and a
        // section that appears twice is searched in both places until the key turns up.
        bool inSection = false;
        while (ReadTextLine(f, &line)) {
            std::string t = TrimBlanks(line);
            if (t.empty() || t[0] == ';') continue;
            if (t[0] == '[') {
                size_t close = t.find(']');
                // For "[abc]" close is 4, and three characters from index 1 are taken. Without a
                // closing bracket the rest of the line is the name.
                inSection = SameIgnoringCase(TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), section);
                continue;
            }
            size_t eq = t.find('=');
            if (!inSection || eq == std::string::npos) continue;
            if (!SameIgnoringCase(TrimBlanks(t.substr(0, eq)), key)) continue;
            value = TrimBlanks(t.substr(eq + 1));
            // The size test keeps a single quote character from counting as a pair. Blanks were
            // trimmed before this step, so those inside the quotes are kept.
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\'')))
                value = value.substr(1, value.size() - 2);
            break;
        }
        std::fclose(f);
    }
    // A size of 8 takes at most 7 bytes and the NUL. A longer value is cut, and the result counts
    // the bytes stored without the NUL.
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
    // RTLD_NOW resolves the library's function references here, so a missing one fails in Open,
    // where dlerror explains it, and not in a later call. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded afterwards.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) error_ = dlerror();
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

ModuleReference ModuleReference::ForThisModule() {
    ModuleReference reference;
    Dl_info info;
    // dladdr names the file that holds this very function. RTLD_NOLOAD then adds a reference to
    // the module already mapped and does not load anything; a failure leaves the reference empty.
    if (dladdr(reinterpret_cast<void*>(&ModuleReference::ForThisModule), &info) && info.dli_fname)
        reference.module_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return reference;
}

void ModuleReference::Reset() {
    if (module_) dlclose(module_);
    // Each dlopen takes one dlclose; with the pointer cleared, a further Reset or the destructor
    // does nothing.
    module_ = nullptr;
}

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink adds no NUL, so the text is built from the returned length.
    std::string s(path, static_cast<size_t>(n));
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace plat

// ---------------------------------------------------------------- per-user store
//
// One text file per user: a "[key path]" line per key, then "name=type:data"
// lines ("dword:" decimal or "sz:" text). Bytes that would break a line
// ("%", "=", "[", "]", control bytes) are written as %XX. Every change
// rewrites the file through a temporary one, so readers see the old or the
// new file whole; two processes writing at once: the last one wins.

#include <cstdio>
#include <cstdlib>

#include "platform/user_store.h"

namespace plat {

namespace {

struct StoredValue {
    std::string name;  // as first written
    bool isNumber = false;
    uint32_t number = 0;
    std::string text;
};

// The maps are searched by folded names, while path and StoredValue::name keep the spelling that
// goes into the file.
struct StoredKey {
    std::string path;                          // as first created
    std::map<std::string, StoredValue> values;  // by folded name
};

using StoreFile = std::map<std::string, StoredKey>;  // by folded path

// Folds A to Z alone, whatever the locale. Map keys have passed through here, so a lookup with an
// unfolded name can miss.
std::string FoldName(const std::string& s) {
    std::string folded = s;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// An empty XDG_CONFIG_HOME counts as unset. The folder is then under HOME, or under the current
// folder when HOME is unset or empty too.
std::string StoreFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/qmx_gdb";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/qmx_gdb";
}

std::string StorePath() { return StoreFolder() + "/user_store"; }

// For "/a/b" this makes "/a", then "/a/b". Results are ignored, since a folder that exists already
// fails too; a real failure shows when SaveStore cannot open its file.
void MakeFolders(const std::string& folder) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
    }
}

std::string Escape(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127, as the index into hex needs.
    // "a=b" becomes "a%3Db".
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes Escape and also takes lower-case digits. A "%" without two hex digits after it stays as
// it is.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A file that cannot be opened gives an empty store, the same as a user who has stored nothing
// yet.
StoreFile LoadStore() {
    StoreFile store;
    FILE* f = std::fopen(StorePath().c_str(), "rb");
    if (!f) return store;
    std::string line;
    // Points into the map, whose nodes do not move when others are inserted. It is null until the
    // first key line, so value lines before that are dropped.
    StoredKey* key = nullptr;
    int c;
    // Handles one finished line and empties it for the next. Lines that fit neither form are
    // skipped, and since SaveStore writes just what was loaded, they are gone after the next save.
    auto apply = [&]() {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string path = Unescape(line.substr(1, line.size() - 2));
            key = &store[FoldName(path)];
            if (key->path.empty()) key->path = path;
        } else if (key) {
            size_t eq = line.find('=');
            // Escape turns "=" in a name into %3D, so the first one ends the name. The first colon
            // after it ends the type, and later colons belong to the data: "Size=dword:96" splits
            // into Size, dword and 96.
            size_t colon = eq == std::string::npos ? eq : line.find(':', eq);
            if (colon != std::string::npos) {
                StoredValue v;
                v.name = Unescape(line.substr(0, eq));
                std::string type = line.substr(eq + 1, colon - eq - 1);
                std::string data = line.substr(colon + 1);
                if (type == "dword") {
                    v.isNumber = true;
                    v.number = static_cast<uint32_t>(std::strtoul(data.c_str(), nullptr, 10));
                    key->values[FoldName(v.name)] = v;
                } else if (type == "sz") {
                    v.text = Unescape(data);
                    key->values[FoldName(v.name)] = v;
                }
            }
        }
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') apply();
        else line.push_back(static_cast<char>(c));
    }
    if (!line.empty()) apply();
    std::fclose(f);
    return store;
}

bool SaveStore(const StoreFile& store) {
    MakeFolders(StoreFolder());
    std::string path = StorePath();
    // In the same folder, hence on the same file system, as rename needs to replace the file in
    // one step. The process id keeps two processes from writing the same temporary.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    for (const auto& k : store) {
        std::fprintf(f, "[%s]\n", Escape(k.second.path).c_str());
        for (const auto& v : k.second.values) {
            if (v.second.isNumber)
                std::fprintf(f, "%s=dword:%u\n", Escape(v.second.name).c_str(), v.second.number);
            else
                std::fprintf(f, "%s=sz:%s\n", Escape(v.second.name).c_str(), Escape(v.second.text).c_str());
        }
    }
    bool ok = std::fflush(f) == 0;
    // fclose stands first so that the file is closed even when the flush failed. A write error
    // such as a full disk ends here, before the old file is replaced.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// The file is read afresh for every call, like the registry, so that other
// processes' changes are seen.
class FileStoreKey : public UserStoreKey {
public:
    FileStoreKey(std::string path, bool canRead) : path_(std::move(path)), canRead_(canRead) {}

    bool ReadNumber(const char* name, uint32_t* value) override {
        const StoredValue* v = nullptr;
        StoreFile store;
        if (!Find(store, name, &v) || !v->isNumber) return false;
        *value = v->number;
        return true;
    }

    bool ReadText(const char* name, size_t maxBytes, std::string* value) override {
        const StoredValue* v = nullptr;
        StoreFile store;
        if (!Find(store, name, &v) || v->isNumber) return false;
        // Cut at the first NUL; with none, find returns npos and the whole text is taken. A text
        // longer than maxBytes is refused, not shortened.
        std::string text = v->text.substr(0, v->text.find('\0'));
        if (text.size() > maxBytes) return false;
        *value = text;
        return true;
    }

    bool WriteNumber(const char* name, uint32_t value) override {
        StoredValue v;
        v.isNumber = true;
        v.number = value;
        return Write(name, v);
    }

    bool WriteText(const char* name, const std::string& value) override {
        StoredValue v;
        v.text = value;
        return Write(name, v);
    }

private:
    // The value found lives inside store, so the caller passes its own StoreFile and keeps it as
    // long as it uses v.
    bool Find(StoreFile& store, const char* name, const StoredValue** v) {
        if (!canRead_) return false;
        store = LoadStore();
        auto k = store.find(FoldName(path_));
        if (k == store.end()) return false;
        auto it = k->second.values.find(FoldName(name));
        if (it == k->second.values.end()) return false;
        *v = &it->second;
        return true;
    }

    // Loads the file, changes one value and writes everything back, so what other processes saved
    // before the load is kept.
    bool Write(const char* name, StoredValue v) {
        StoreFile store = LoadStore();
        auto k = store.find(FoldName(path_));
        if (k == store.end()) return false;  // deleted meanwhile
        // A new name gets an empty slot here and takes the spelling given; an existing value keeps
        // its first spelling but may change its type.
        auto& slot = k->second.values[FoldName(name)];
        v.name = slot.name.empty() ? name : slot.name;
        slot = v;
        return SaveStore(store);
    }

    std::string path_;
    // False for a key made by UserStoreKey::Create: it takes writes, and Find refuses its reads.
    bool canRead_;
};

// The key and every key above it, as the registry creates them.
void AddKeyWithParents(StoreFile& store, const std::string& path) {
    // For "A\B\C" the parts are "A", "A\B" and "A\B\C". Keys that exist keep their spelling and
    // values.
    for (size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '\\') {
            std::string part = path.substr(0, at);
            if (part.empty()) continue;
            StoredKey& key = store[FoldName(part)];
            if (key.path.empty()) key.path = part;
        }
    }
}

}  // namespace

std::unique_ptr<UserStoreKey> UserStoreKey::Open(const char* path) {
    if (!path || !*path) return nullptr;
    StoreFile store = LoadStore();
    if (store.find(FoldName(path)) == store.end()) return nullptr;
    return std::make_unique<FileStoreKey>(path, true);
}

std::unique_ptr<UserStoreKey> UserStoreKey::Create(const char* path) {
    if (!path || !*path) return nullptr;
    StoreFile store = LoadStore();
    if (store.find(FoldName(path)) == store.end()) {
        AddKeyWithParents(store, path);
        // The key must be in the file before Create returns, as Write refuses a path that it does
        // not find there.
        if (!SaveStore(store)) return nullptr;
    }
    return std::make_unique<FileStoreKey>(path, false);
}

bool DeleteUserStoreTree(const char* path) {
    StoreFile store = LoadStore();
    std::string folded = FoldName(path);
    bool changed = false;
    for (auto it = store.begin(); it != store.end();) {
        // The second test includes the backslash: deleting "A\B" also takes "A\B\C" but leaves
        // "A\BC".
        if (it->first == folded || it->first.compare(0, folded.size() + 1, folded + "\\") == 0) {
            it = store.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // No match counts as success, and the file is then not rewritten.
    return !changed || SaveStore(store);
}

}  // namespace plat

// ---------------------------------------------------------------- standard streams

namespace plat {

void SetBinaryStandardStreams() {}  // POSIX streams never translate line ends

}  // namespace plat

// ---------------------------------------------------------------- the host Unix system

#include "platform/host_system.h"

namespace plat {

std::string PathFromUnix(const char* unixPath) { return unixPath ? unixPath : ""; }

bool StartProcessOnSocket(const char* commandLine, SocketFd stdio) {
    if (!commandLine || stdio < 0) return false;
    std::string program;
    const char* rest = nullptr;
    if (!SplitProgram(commandLine, &program, &rest)) return false;
    std::vector<std::string> args = SplitArguments(rest);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // dup2 leaves the copies without close-on-exec; every other descriptor of
    // this layer is opened close-on-exec and stays behind.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // The actions run in the child, so this process keeps its own descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&actions, stdio, 0);
    posix_spawn_file_actions_adddup2(&actions, stdio, 1);
    pid_t pid = 0;
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;

    // Nobody waits for this child through a handle; a detached reaper keeps
    // it from lingering as a zombie.
    pthread_t tid;
    // On the heap because the thread may start after this function has returned. The thread frees
    // it, or the failure branch when there is no thread.
    auto* boxed = new pid_t(pid);
    if (pthread_create(&tid, nullptr, [](void* p) -> void* {
            pid_t child = *static_cast<pid_t*>(p);
            delete static_cast<pid_t*>(p);
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return nullptr;
        }, boxed) != 0) {
        delete boxed;
        return true;  // started; only the reaping is lost
    }
    pthread_detach(tid);
    return true;
}

}  // namespace plat

// ---------------------------------------------------------------- reader wake

namespace plat {

SocketFd SocketWakeCreate() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // Port 0 lets the system choose, getsockname puts the choice into sa, and connect aims the
    // socket at that same address. Once connected, send needs no address, and datagrams from other
    // senders are not delivered.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Each signal is a datagram of its own, so several signals queue up until they are read.
bool SocketWakeSignal(SocketFd wake) {
    const char byte = 0;
    return wake >= 0 && send(wake, &byte, 1, MSG_NOSIGNAL) == 1;
}

void FdSetRemove(SocketFd fd, fd_set* set) { FD_CLR(fd, set); }

bool SocketLastErrorInterrupted() { return errno == EINTR; }

}  // namespace plat

// ---------------------------------------------------------------- process figures

#include <dirent.h>

#include <cstdio>

#include "platform/process_stats.h"

namespace plat {

// Linux keeps one entry per thread here, next to "." and "..". A result of 0 means that the folder
// could not be opened, since a running process has at least one thread.
int ThreadCountOfThisProcess() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

uint64_t ResidentBytesOfThisProcess() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long sizePages = 0, residentPages = 0;
    // The first two figures are total and resident size in pages; 1000 resident pages of 4096
    // bytes give 4096000.
    const int fields = std::fscanf(statm, "%llu %llu", &sizePages, &residentPages);
    std::fclose(statm);
    if (fields != 2) return 0;
    return static_cast<uint64_t>(residentPages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace plat

// ---------------------------------------------------------------- serial ports and named pipes

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <termios.h>

#include <climits>
#include <memory>
#include <new>
#include <thread>

#include "platform/device_fd.h"
#include "platform/named_pipe.h"
#include "platform/serial_port.h"

namespace plat {

namespace {

// While this variable is set and not empty, SerialPortName looks in the folder it names for com1,
// com2 and so on instead of using /dev/ttyS names.
constexpr char kSerialFolderVariable[] = "QMX_SERIAL_DEVICES";

int ReadableBytes(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Reads the settings, lets change edit the copy and applies it. A change that returns false leaves
// the device as it was, even if it had edited half of the copy. With a null change the call merely
// tests that fd is a terminal.
bool WithTerminal(int fd, bool (*change)(termios*, const void*), const void* arg) {
    termios settings;
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return false;
    if (change && !change(&settings, arg)) return false;
    return !change || tcsetattr(fd, TCSANOW, &settings) == 0;
}

// A Windows port has no line discipline: bytes pass unchanged. Flow control
// stays as the device had it.
bool MakeRaw(termios* t, const void*) {
    // cfmakeraw clears IXON, so the flow-control bits are saved before it and put back after.
    const tcflag_t softwareFlow = t->c_iflag & (IXON | IXOFF | IXANY);
    const tcflag_t hardwareFlow = t->c_cflag & CRTSCTS;
    cfmakeraw(t);
    t->c_iflag |= softwareFlow;
    t->c_cflag |= hardwareFlow | CLOCAL | CREAD;
    // With both at 0 a read returns at once with what is queued, or with nothing.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    return true;
}

bool ReturnAtOnce(termios* t, const void*) {
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    return true;
}

// Finds exact matches only: 115200 is known, 14400 is not and is not rounded. The caller must look
// at known, because B0 is itself a valid constant that asks for a hang-up.
speed_t BaudConstant(uint32_t baud, bool* known) {
    static const struct {
        uint32_t rate;
        speed_t constant;
    } rates[] = {{50, B50},          {75, B75},          {110, B110},        {134, B134},
                 {150, B150},        {200, B200},        {300, B300},        {600, B600},
                 {1200, B1200},      {1800, B1800},      {2400, B2400},      {4800, B4800},
                 {9600, B9600},      {19200, B19200},    {38400, B38400},    {57600, B57600},
                 {115200, B115200},  {230400, B230400},  {460800, B460800},  {500000, B500000},
                 {576000, B576000},  {921600, B921600},  {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                 {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& r : rates) {
        if (r.rate == baud) {
            *known = true;
            return r.constant;
        }
    }
    *known = false;
    return B0;
}

bool ApplyLine(termios* t, const void* arg) {
    const auto& line = *static_cast<const SerialLineSettings*>(arg);
    bool known = false;
    const speed_t speed = BaudConstant(line.baudRate, &known);
    if (!known || cfsetispeed(t, speed) != 0 || cfsetospeed(t, speed) != 0) return false;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (line.dataBits < 5 || line.dataBits > 8) return false;
    // The range test above protects the index: 5 to 8 data bits become 0 to 3, so 8 picks CS8.
    t->c_cflag = (t->c_cflag & ~CSIZE) | sizes[line.dataBits - 5];
    switch (line.stopBits) {
        case 0: t->c_cflag &= ~CSTOPB; break;
        case 1:  // one and a half: what the hardware does with two and five bits
            if (line.dataBits != 5) return false;
            t->c_cflag |= CSTOPB;
            break;
        case 2: t->c_cflag |= CSTOPB; break;
        default: return false;
    }
    // Cleared first so that no bit of the former parity survives, for example PARODD when odd
    // changes to even.
    t->c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (line.parity) {
        case 0: break;
        case 1: t->c_cflag |= PARENB | PARODD; break;
        case 2: t->c_cflag |= PARENB; break;
        // CMSPAR makes the parity bit constant: 1 (mark) with PARODD, 0 (space) without it, as in
        // the next case.
        case 3: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t->c_cflag |= PARENB | CMSPAR; break;
        default: return false;
    }
    return true;
}

// Sleeps without a time-out until the device takes more output, so a port stopped by flow control
// holds its writer here.
bool WaitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool DescriptorHasHandle(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

void DescriptorCancelIo(int) {}

void DescriptorClose(int fd) {
    if (fd >= 0) close(fd);
}

// Port 3 is /dev/ttyS2, since Linux counts from 0, or com3 in the folder when one is set. Without
// a folder, ports below 1 give an empty name, which SerialPortOpen refuses.
std::string SerialPortName(int port) {
    const char* folder = std::getenv(kSerialFolderVariable);
    if (folder && *folder) return std::string(folder) + "/com" + std::to_string(port);
    if (port < 1) return std::string();
    return "/dev/ttyS" + std::to_string(port - 1);
}

int SerialPortOpen(const char* deviceName) {
    if (!deviceName || !*deviceName) return -1;
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open from
    // waiting for a carrier and later reads from blocking.
    const int fd = open(deviceName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The order matters: the lock is taken before MakeRaw, so a port that another holder has
    // locked keeps its settings. Closing the descriptor drops the lock again.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || !WithTerminal(fd, &MakeRaw, nullptr)) {
        close(fd);
        return -1;
    }
    // flock binds just the programs that ask for the lock; TIOCEXCL makes further opens of the
    // terminal fail too, except for privileged processes.
    ioctl(fd, TIOCEXCL);
    return fd;
}

bool SerialPortSetEventMask(int fd, uint32_t) {
    // Only the received-character event is served (by CommEventWait); the
    // mask has nothing to store.
    return WithTerminal(fd, nullptr, nullptr);
}

bool SerialPortSetReturnAtOnceTimeouts(int fd) { return WithTerminal(fd, &ReturnAtOnce, nullptr); }

// The sizes are not used; the result tells whether the descriptor is a terminal.
bool SerialPortSetQueueSizes(int fd, uint32_t, uint32_t) { return WithTerminal(fd, nullptr, nullptr); }

bool SerialPortSetLine(int fd, const SerialLineSettings& line) { return WithTerminal(fd, &ApplyLine, &line); }

bool SerialPortPurgeTransmit(int fd) { return fd >= 0 && tcflush(fd, TCOFLUSH) == 0; }

bool SerialPortPurgeReceive(int fd) { return fd >= 0 && tcflush(fd, TCIFLUSH) == 0; }

int SerialPortQueuedInput(int fd) { return fd < 0 ? -1 : ReadableBytes(fd); }

int SerialPortRead(int fd, void* buffer, int maxBytes) {
    if (fd < 0 || !buffer) return -1;
    if (maxBytes <= 0) return 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, static_cast<size_t>(maxBytes));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

// Goes on until all bytes are handed over, waiting whenever the queue is full. After a failure it
// returns the count already taken, or -1 if there was none, so the caller must compare the result
// with length.
int SerialPortWrite(int fd, const void* data, int length) {
    if (fd < 0 || !data) return -1;
    const auto* next = static_cast<const char*>(data);
    int written = 0;
    while (written < length) {
        const ssize_t n = write(fd, next + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd)) return written > 0 ? written : -1;
        } else {
            return written > 0 ? written : -1;
        }
    }
    return written;
}

// A helper thread waits in poll() on the device and a wake pipe, and ends an
// armed wait when the device has bytes queued.
struct CommEventWait::Impl {
    // Borrowed: nothing here closes it, so its owner must keep it open until Stop has joined the
    // helper.
    int fd = -1;
    Event event;
    int wake[2] = {-1, -1};
    std::thread helper;
    std::mutex lock;
    bool armed = false;     // guarded by lock
    bool quit = false;      // guarded by lock
    bool silent = false;    // guarded by lock: the device has hung up
    uint32_t result = 0;    // guarded by lock

    ~Impl() {
        // The helper must have ended before the pipe that it polls is closed.
        Stop();
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
    }

    // When the pipe is full the write fails with EAGAIN and the loop ends. That is enough, as the
    // helper then has bytes to wake for.
    void Wake() {
        const char byte = 0;
        while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    void Drain() {
        char bytes[64];
        // Reads until the non-blocking pipe is empty; bytes left over would make the next poll
        // return at once.
        while (read(wake[0], bytes, sizeof bytes) > 0) {
        }
    }

    // quit is set before the wake-up, so the helper sees it in its next round. It is not cleared
    // again: after Stop no wait can be armed. The helper must not call this, since it would join
    // itself.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(lock);
            quit = true;
            armed = false;
        }
        if (helper.joinable()) {
            Wake();
            helper.join();
        }
    }

    void Run() {
        for (;;) {
            bool watchDevice;
            {
                std::lock_guard<std::mutex> g(lock);
                if (quit) return;
                // The device is polled just while a wait is armed. poll keeps reporting bytes that
                // are queued and unread, so watching it all the time would make this loop spin.
                watchDevice = armed && !silent;
            }
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            const int r = poll(fds, watchDevice ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                // Cannot wait on the device any more: armed waits never end.
                std::lock_guard<std::mutex> g(lock);
                silent = true;
                continue;
            }
            if (fds[0].revents) Drain();
            if (!watchDevice || !fds[1].revents) continue;
            const int queued = ReadableBytes(fd);
            std::lock_guard<std::mutex> g(lock);
            // armed is tested again because Stop may have disarmed the wait since the top of the
            // loop.
            if (queued > 0 && armed) {
                armed = false;
                result = kCommEventRxChar;
                // result is stored first, so that a thread woken by the event finds it. Set takes
                // SyncMutex() inside lock; taking the two in the opposite order elsewhere could
                // deadlock.
                event.Set();
            } else if (queued <= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // Nothing more can arrive; polling on would spin.
                silent = true;
            }
        }
    }
};

CommEventWait::CommEventWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommEventWait::~CommEventWait() = default;

std::unique_ptr<CommEventWait> CommEventWait::Create(int fd) {
    if (fd < 0) return nullptr;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return nullptr;
    impl->fd = fd;
    // Manual reset, so a wait on the event does not clear it. Start does not clear it either, and
    // a caller has to Reset it before waiting for the next result.
    impl->event = Event::Create(true, false);
    if (!impl->event || pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return std::unique_ptr<CommEventWait>(new (std::nothrow) CommEventWait(std::move(impl)));
}

const Event& CommEventWait::event() const { return impl_->event; }

CommEventWait::StartResult CommEventWait::Start(uint32_t* completedMask) {
    Impl& w = *impl_;
    // Bytes already queued complete the wait on the spot: the result goes out through
    // completedMask, no helper is needed and the event is not set.
    if (ReadableBytes(w.fd) > 0) {
        std::lock_guard<std::mutex> g(w.lock);
        w.result = kCommEventRxChar;
        if (completedMask) *completedMask = w.result;
        return kCompleted;
    }
    {
        std::lock_guard<std::mutex> g(w.lock);
        // One pending wait at a time, and none after Cancel.
        if (w.quit || w.armed) return kStartFailed;
        w.armed = true;
        w.result = 0;
    }
    if (!w.helper.joinable()) {
        try {
            // w lies on the heap, and its destructor joins the helper, so the pointer stays valid
            // for as long as the thread runs.
            w.helper = std::thread(&Impl::Run, &w);
        } catch (const std::exception&) {
            std::lock_guard<std::mutex> g(w.lock);
            w.armed = false;
            return kStartFailed;
        }
    }
    // A helper that already runs sleeps with just the pipe in its poll set; this makes it come
    // round, see armed and add the device. Bytes that arrived since the check above are then
    // reported at once.
    w.Wake();
    return kPending;
}

// Gives 0 while the wait is armed, and also after a Cancel that ended it first, because Start
// cleared result.
uint32_t CommEventWait::Finish() {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->armed ? 0 : impl_->result;
}

void CommEventWait::Cancel() { impl_->Stop(); }

std::string SerialPortLinkFolder() {
    const char* folder = std::getenv(kSerialFolderVariable);
    return folder ? folder : "";
}

bool SetSerialPortLinkFolder(const char* unixFolder) {
    return unixFolder && setenv(kSerialFolderVariable, unixFolder, 1) == 0;
}

bool SerialPortsAreExclusive() { return true; }

// ---- named pipes: Unix-domain stream sockets

namespace {

bool PipeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for a NUL, which the memset has put there. sun_path holds 108 bytes
    // on Linux, so 107 is the longest path.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

void SetBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// 1 when readable, 0 after the time-out, -1 on failure.
int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = MonotonicMs();
            // Counts what is left after an interruption: with 100 ms asked and a signal after 30,
            // the next poll waits 70.
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int r = poll(&p, 1, wait);
        // A hang-up counts as readable too; the read that follows tells the difference.
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int PipeOpen(const char* path, int waitMs) {
    sockaddr_un address;
    if (!path || !PipeAddress(path, &address)) return -1;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    for (;;) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) return -1;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Non-blocking mode served connect alone, which would otherwise wait on a full
            // backlog. PipeRead and PipeWrite are meant to block.
            SetBlocking(s);
            return s;
        }
        // Saved before close, which may change errno.
        const int error = errno;
        close(s);
        if (error == EINTR) continue;
        // No socket, or nobody listening: a pipe that does not exist.
        if (error != EAGAIN) return -1;
        // The listener's backlog is full: every instance is busy.
        if (MonotonicMs() >= deadline) return -1;
        // The deadline is tested after a try, so waitMs 0 still makes one attempt.
        SleepMs(10);
    }
}

int PipePeekAvailable(int fd) {
    if (fd < 0) return -1;
    const int queued = ReadableBytes(fd);
    if (queued != 0) return queued;
    char byte;
    // FIONREAD gives 0 for a quiet and for a closed connection alike. The peek leaves its byte in
    // the queue, and one that arrived since the first test is counted as 1.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // the server has closed its end
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// A result of 0 means that the other end has closed, or that length was 0.
int PipeRead(int fd, void* buffer, int length) {
    if (fd < 0 || length < 0) return -1;
    for (;;) {
        const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int PipeWrite(int fd, const void* data, int length) {
    if (fd < 0 || length < 0) return -1;
    for (;;) {
        const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

struct PipeServer::Impl {
    std::string path;
    int listener = -1;
    int client = -1;
    ~Impl() {
        if (client >= 0) close(client);
        // listener is set once bind has succeeded, so the destructor removes the path just when
        // this object made the socket there.
        if (listener >= 0) {
            close(listener);
            unlink(path.c_str());
        }
    }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::~PipeServer() = default;

std::unique_ptr<PipeServer> PipeServer::Create(const std::string& name, int maxInstances) {
    const char* folder = std::getenv("TMPDIR");
    auto impl = std::make_unique<Impl>();
    impl->path = std::string(folder && *folder ? folder : "/tmp") + "/" + name;
    sockaddr_un address;
    if (!PipeAddress(impl->path, &address)) return nullptr;
    // A socket left by a process that has gone is not a pipe that exists.
    const int probe = PipeOpen(impl->path.c_str(), 0);
    if (probe >= 0) {
        close(probe);
        return nullptr;
    }
    unlink(impl->path.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return nullptr;
    }
    impl->listener = s;
    // Linux lets one connection more than the backlog wait, so 1 instance gives a backlog of 0,
    // and 3 give 2.
    if (listen(s, maxInstances > 1 ? maxInstances - 1 : 0) != 0) return nullptr;
    return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

const std::string& PipeServer::path() const { return impl_->path; }

bool PipeServer::Accept(int timeoutMs) {
    // A client stays until CloseClient; until then Accept reports it again and takes no other.
    if (impl_->client >= 0) return true;
    if (impl_->listener < 0 || WaitReadable(impl_->listener, timeoutMs) != 1) return false;
    impl_->client = accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    return impl_->client >= 0;
}

int PipeServer::Read(void* buffer, int length, int timeoutMs) {
    if (impl_->client < 0 || length <= 0) return -1;
    const int ready = WaitReadable(impl_->client, timeoutMs);
    if (ready <= 0) return ready;
    const int n = PipeRead(impl_->client, buffer, length);
    // 0 is kept for the time-out, so the 0 by which PipeRead reports a closed client becomes -1.
    return n > 0 ? n : -1;
}

bool PipeServer::WriteAll(const void* data, int length) {
    const auto* next = static_cast<const char*>(data);
    // PipeWrite may take a part: when 4 of 10 bytes were taken, the next round starts at offset 4
    // with 6 left.
    while (length > 0) {
        const int n = PipeWrite(impl_->client, next, length);
        if (n <= 0) return false;
        next += n;
        length -= n;
    }
    return true;
}

void PipeServer::CloseClient() {
    if (impl_->client >= 0) close(impl_->client);
    // Frees the place for the next Accept; the listener and its path remain.
    impl_->client = -1;
}

}  // namespace plat

// ---------------------------------------------------------------- socket readiness
#include "platform/socket_readiness.h"

namespace plat {

// select() is cheap here and level-triggered: nothing to keep.
struct SocketReadiness::Impl {};

SocketReadiness::SocketReadiness() : impl_(nullptr) {}
SocketReadiness::~SocketReadiness() = default;

// Waits for data or an exceptional condition on socket and, when given, for a signal on wake. The
// result is 0 after the time-out, -1 on failure, and otherwise kReady, kWoken or both.
int SocketReadiness::Wait(SocketFd socket, SocketFd wake, int timeoutMs) {
    if (socket < 0 || !FdFitsSet(socket)) return -1;
    fd_set readSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    FD_SET(socket, &readSet);
    FD_SET(socket, &exceptSet);
    int nfds = socket + 1;
    if (wake >= 0 && FdFitsSet(wake)) {
        FD_SET(wake, &readSet);
        // select wants the highest descriptor plus one: socket 5 and wake 9 give 10.
        if (wake >= nfds) nfds = wake + 1;
    } else {
        wake = -1;
    }
    // 2500 ms become 2 s and 500000 microseconds. For a negative time-out the value is not used,
    // as select gets null and waits without limit.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(nfds, &readSet, nullptr, &exceptSet, timeoutMs < 0 ? nullptr : &limit);
    if (ready <= 0) return ready < 0 ? -1 : 0;
    int result = 0;
    if (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &exceptSet)) result |= kReady;
    if (wake >= 0 && FD_ISSET(wake, &readSet)) result |= kWoken;
    return result;
}

// select looks at the socket afresh in each Wait, so nothing has to be re-armed after a receive.
void SocketReadiness::Received() {}

}  // namespace plat
