// The Win32 side of the platform layer: thin wrappers over the real API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace plat {

// ---------------------------------------------------------------- handles

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without the self check, assigning a handle to itself would close it and then clear it.
    // Otherwise the old handle is closed first and the source is left empty, so each system handle
    // keeps one owner.
    if (this != &other) {
        Close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

// Null stands for an empty wrapper. Clearing the field makes a second Close do nothing.
void Handle::Close() {
    if (h_) {
        CloseHandle(static_cast<HANDLE>(h_));
        h_ = nullptr;
    }
}

// If the system cannot create the event, the result wraps null, so Set and Reset on it return
// false and WaitOne gives kWaitFailed.
Event Event::Create(bool manualReset, bool initiallySignalled) {
    return Event(CreateEventA(nullptr, manualReset, initiallySignalled, nullptr));
}

bool Event::Set() const { return h_ && SetEvent(static_cast<HANDLE>(h_)); }
bool Event::Reset() const { return h_ && ResetEvent(static_cast<HANDLE>(h_)); }

Semaphore Semaphore::Create(long initialCount, long maximumCount) {
    return Semaphore(CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr));
}

// Adds count to the semaphore. The system refuses a release that would pass the maximum given to
// Create, and the count then stays as it was.
bool Semaphore::Release(long count) const {
    return h_ && ReleaseSemaphore(static_cast<HANDLE>(h_), count, nullptr);
}

namespace {
// Carries the function and its argument across the thread start. It is allocated on the heap
// because Thread::Create may return before the new thread has read it.
struct ThreadStart {
    ThreadFunction fn;
    void* arg;
};

unsigned __stdcall ThreadTrampoline(void* p) {
    // The record is copied and freed before fn runs, so nothing leaks however long the thread
    // lives or however it ends.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    return start.fn(start.arg);
}
}  // namespace

// Starts fn on a new thread through ThreadTrampoline. _beginthreadex is used rather than
// CreateThread so that the C runtime sets up its per-thread state. A thread created suspended does
// not run until Resume is called.
Thread Thread::Create(ThreadFunction fn, void* arg, bool suspended) {
    auto* start = new ThreadStart{fn, arg};
    uintptr_t h = _beginthreadex(nullptr, 0, ThreadTrampoline, start,
                                 suspended ? CREATE_SUSPENDED : 0, nullptr);
    // Once the thread exists it owns the start record and frees it itself. Only a failed start
    // leaves it to be freed here.
    if (!h) delete start;
    return Thread(reinterpret_cast<void*>(h));
}

// ResumeThread returns the previous suspend count, with (DWORD)-1 for failure. Resuming a thread
// that was not suspended gives 0 and therefore counts as success.
bool Thread::Resume() const { return h_ && ResumeThread(static_cast<HANDLE>(h_)) != (DWORD)-1; }

// Negative time-outs mean waiting without limit; 0 stays 0 and makes the wait a mere poll.
static DWORD ToWin32Timeout(int timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

// Returns 0 when the handle is signalled, the same value WaitAny gives for index 0. An empty
// handle fails at once instead of reaching the system.
int WaitOne(const Handle& h, int timeoutMs) {
    if (!h) return kWaitFailed;
    DWORD r = WaitForSingleObject(static_cast<HANDLE>(h.raw()), ToWin32Timeout(timeoutMs));
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

// Returns the index of the signalled handle, the lowest one if several are signalled together. The
// count must lie between 1 and MAXIMUM_WAIT_OBJECTS, which is 64, because raw has that fixed size.
int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
    HANDLE raw[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; ++i) {
        // One empty handle fails the whole call, even if another in the list is already signalled.
        if (!*handles[i]) return kWaitFailed;
        raw[i] = static_cast<HANDLE>(handles[i]->raw());
    }
    DWORD r = WaitForMultipleObjects(count, raw, FALSE, ToWin32Timeout(timeoutMs));
    // The system reports the handle that ended the wait as WAIT_OBJECT_0 plus its index. With
    // three handles, results 0 to 2 map straight to the index; an abandoned mutex or a failed call
    // falls through to kWaitFailed.
    if (r < WAIT_OBJECT_0 + count) return static_cast<int>(r - WAIT_OBJECT_0);
    if (r == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

// The Windows structure is built in place inside storage_, so it has to fit there. It takes 24
// bytes in a 32-bit build and 40 in a 64-bit one.
static_assert(sizeof(CRITICAL_SECTION) <= 48, "critical section storage too small");

CriticalSection::CriticalSection() {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
CriticalSection::~CriticalSection() {
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
// The same thread may enter again without blocking itself, but each Enter then needs its own Leave
// before another thread gets in.
void CriticalSection::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void SleepMs(unsigned ms) { Sleep(ms); }

uint64_t MonotonicUs() {
    // The counter frequency is fixed while the system runs, so it is asked for once, on the first
    // call; the language makes that initialisation happen once even with several threads.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder are converted apart, because multiplying the full counter by
    // 1000000 could overflow 64 bits after a long uptime. At 10000000 ticks a second, a count of
    // 25000003 gives 2 * 1000000 plus 5000003 * 1000000 / 10000000, that is 2500000 microseconds.
    return static_cast<uint64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                 now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

// ---------------------------------------------------------------- sockets

bool SocketLibraryStart() {
    // The low byte of the requested version is the major number, so 0x0001 asks for Winsock 1.0.
    // Socket calls fail until this has succeeded, and each success needs its own
    // SocketLibraryStop.
    WSADATA data;
    return WSAStartup(0x0001, &data) == 0;
}

void SocketLibraryStop() { WSACleanup(); }

// Takes the first IPv4 address of the host and leaves it in network byte order, which is the form
// SocketConnect expects. On failure addr is not touched. The lookup blocks the calling thread.
bool ResolveHostIPv4(const char* host, uint32_t* addr) {
    hostent* he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) return false;
    std::memcpy(addr, he->h_addr_list[0], 4);
    return true;
}

SocketFd SocketCreateTcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // INVALID_SOCKET is turned into -1 so that callers can test for a negative descriptor.
    return s == INVALID_SOCKET ? -1 : static_cast<SocketFd>(s);
}

void SocketClose(SocketFd fd) { closesocket(static_cast<SOCKET>(fd)); }

// Ends both directions while the descriptor stays valid, so a thread blocked in a receive returns.
// SocketClose is still needed to release the socket.
void SocketShutdown(SocketFd fd) { shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

void SocketSetNonBlocking(SocketFd fd, bool on) {
    u_long value = on ? 1 : 0;
    ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &value);
}

// Switching this on turns off Nagle's algorithm, so small packets leave at once instead of waiting
// to be merged with later data.
void SocketSetNoDelay(SocketFd fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&value), sizeof value);
}

// The address is in network byte order and the port in host order. On a non-blocking socket the
// usual answer is kConnectPending: wait until the socket is writable or in the exception set, then
// ask SocketPendingError how it ended.
int SocketConnect(SocketFd fd, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return kConnectDone;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kConnectPending : kConnectFailed;
}

// The return value only says whether the query worked; the outcome of the connect is in error,
// where 0 means connected. Reading SO_ERROR also clears it, so a second call does not report the
// same error again.
bool SocketPendingError(SocketFd fd, int* error) {
    int value = 0;
    int length = sizeof value;
    if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&value), &length) != 0)
        return false;
    *error = value;
    return true;
}

// Windows ignores nfds, since its sets hold a list of sockets rather than a bit per descriptor.
int SocketSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    return select(nfds, r, w, e, tv);
}

// May accept fewer bytes than asked on a non-blocking socket, so callers have to continue from the
// returned count.
int SocketSend(SocketFd fd, const void* data, int length) {
    int n = send(static_cast<SOCKET>(fd), static_cast<const char*>(data), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Returns 0 when the peer has closed its side and -1 on an error, which includes having no data on
// a non-blocking socket; SocketLastErrorWouldBlock tells that case apart.
int SocketRecv(SocketFd fd, void* buffer, int length) {
    int n = recv(static_cast<SOCKET>(fd), static_cast<char*>(buffer), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Winsock keeps the last error per thread and later calls may replace it, so ask on the same
// thread directly after the call that failed.
bool SocketLastErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
int SocketLastError() { return WSAGetLastError(); }

// A Windows fd_set is limited by how many sockets it holds, not by their numeric value, so no
// single descriptor is too large for it.
bool FdFitsSet(SocketFd) { return true; }
void FdSetAdd(SocketFd fd, fd_set* set) { FD_SET(static_cast<SOCKET>(fd), set); }
bool FdSetHas(SocketFd fd, fd_set* set) { return FD_ISSET(static_cast<SOCKET>(fd), set) != 0; }

SocketFd SocketListenLoopback(uint16_t port, uint16_t* boundPort) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof sa;
    // getsockname overwrites sa with the real address, so the port read from it below is the bound
    // one even when 0 was asked for. A failure in any of the three calls closes the socket.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        closesocket(s);
        return -1;
    }
    if (boundPort) *boundPort = ntohs(sa.sin_port);
    return static_cast<SocketFd>(s);
}

// Blocks until a client connects unless the listener is non-blocking. The peer's address is not
// collected.
SocketFd SocketAccept(SocketFd listener) {
    SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<SocketFd>(s);
}

// ---------------------------------------------------------------- windows

const char* const kDialogWindowClass = "#32770";

// A null class name or title matches any window, as FindWindowA defines it.
WindowHandle FindTopLevelWindow(const char* className, const char* title) {
    return FindWindowA(className, title);
}

namespace {
// Turns the C callback back into the caller's function object. Returning FALSE makes EnumWindows
// stop, so visit ends the search by returning false.
BOOL CALLBACK EnumVisit(HWND w, LPARAM context) {
    auto* visit = reinterpret_cast<const std::function<bool(WindowHandle)>*>(context);
    return (*visit)(w) ? TRUE : FALSE;
}
}  // namespace

void EnumTopLevelWindows(const std::function<bool(WindowHandle)>& visit) {
    // EnumWindows runs the callback before it returns, so passing a pointer to the caller's visit
    // is enough and nothing has to be copied.
    EnumWindows(EnumVisit, reinterpret_cast<LPARAM>(&visit));
}

int GetWindowTitle(WindowHandle w, char* buffer, int bufferSize) {
    if (bufferSize <= 0) return 0;
    // Terminated before the call so that the buffer holds an empty string if the title cannot be
    // read. A title that is too long is cut to bufferSize - 1 characters.
    buffer[0] = '\0';
    return GetWindowTextA(static_cast<HWND>(w), buffer, bufferSize);
}

bool IsWindowValid(WindowHandle w) { return w && IsWindow(static_cast<HWND>(w)); }

// SendMessageA returns only after the receiver has handled the message, so data need stay valid
// only during this call. A window that is slow to answer holds up the caller.
void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size) {
    COPYDATASTRUCT cds;
    cds.dwData = dwData;
    cds.cbData = size;
    cds.lpData = const_cast<void*>(data);
    SendMessageA(static_cast<HWND>(w), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

void SendSysCommandClose(WindowHandle w) {
    SendMessageA(static_cast<HWND>(w), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void ActivateWindow(WindowHandle w) {
    HWND h = static_cast<HWND>(w);
    // Restoring comes first because a minimised window brought to the foreground would stay
    // minimised.
    ShowWindow(h, SW_RESTORE);
    SetForegroundWindow(h);
    SetActiveWindow(h);
}

void BringToForeground(WindowHandle w) { SetForegroundWindow(static_cast<HWND>(w)); }

namespace {

// A modeless dialog built from an in-memory template, so its class is the
// system dialog class, served by a message loop on a thread of its own.
class Win32HostWindow : public HostWindow {
public:
    Win32HostWindow(std::string title, Callbacks callbacks)
        : title_(std::move(title)), callbacks_(std::move(callbacks)) {}

    // DestroyWindow works only on the thread that created the window, so the request is posted as
    // WM_APP and DialogProc carries it out there. The wait then gives the thread, which uses this
    // object, up to five seconds to finish.
    ~Win32HostWindow() override {
        if (hwnd_ && !closed_) PostMessageA(hwnd_, WM_APP, 0, 0);
        if (thread_) WaitOne(thread_, 5000);
    }

    // Returns once the window exists or its creation has failed. Run stores hwnd_ before it
    // signals ready_, so the value read here after the wait is the final one.
    bool Start() {
        ready_ = Event::Create(true, false);
        thread_ = Thread::Create(&Win32HostWindow::ThreadMain, this, false);
        if (!thread_) return false;
        WaitOne(ready_, kInfinite);
        return hwnd_ != nullptr;
    }

    WindowHandle handle() const override { return hwnd_; }
    bool closed() const override { return closed_; }
    // The thread handle becomes signalled when Run returns, so this waits for the message loop to
    // end and not merely for closed_.
    void WaitClosed() override { WaitOne(thread_, kInfinite); }

private:
    static unsigned ThreadMain(void* arg) {
        auto* self = static_cast<Win32HostWindow*>(arg);
        self->Run();
        return 0;
    }

    // Runs entirely on the window's own thread: it creates the dialog, reports to Start, then
    // pumps messages until Destroy has run. The callbacks are therefore called on this thread too.
    void Run() {
        // DLGTEMPLATE followed by empty menu, class and title arrays; the
        // title is set afterwards with the ANSI call.
        alignas(4) WORD tmpl[16] = {};
        // The header takes 18 bytes, or 9 words, and the three empty arrays one zero word each, so
        // 12 of the 16 words are used. The zero item count means no controls, and without
        // DS_SETFONT no font data has to follow. The style lacks WS_VISIBLE, so the dialog starts
        // hidden.
        auto* dt = reinterpret_cast<DLGTEMPLATE*>(tmpl);
        dt->style = WS_CAPTION | WS_SYSMENU | WS_POPUP;
        dt->cx = 200;
        dt->cy = 60;
        hwnd_ = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), dt, nullptr, DialogProc,
                                           reinterpret_cast<LPARAM>(this));
        // The title is set before ready_ is signalled, so once Start returns the window can
        // already be found by its title.
        if (hwnd_) SetWindowTextA(hwnd_, title_.c_str());
        // Signalled on failure as well; otherwise Start would wait forever for a dialog that could
        // not be created.
        ready_.Set();
        if (!hwnd_) {
            closed_ = true;
            return;
        }
        MSG msg;
        // GetMessageA returns 0 for the quit message and -1 on an error, and both end the loop.
        // Checking closed_ first avoids another blocking call after Destroy has run during
        // dispatch.
        while (!closed_ && GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (!IsDialogMessageA(hwnd_, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        closed_ = true;
    }

    // A dialog procedure returns TRUE for messages it has handled and FALSE to leave them to the
    // system's default handling.
    static INT_PTR CALLBACK DialogProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_INITDIALOG) {
            // The last argument of CreateDialogIndirectParamA arrives here as lp and is kept with
            // the window. Messages that come before this one find no pointer, which is why self is
            // tested below.
            SetWindowLongPtrA(w, DWLP_USER, lp);
            return TRUE;
        }
        auto* self = reinterpret_cast<Win32HostWindow*>(GetWindowLongPtrA(w, DWLP_USER));
        if (!self) return FALSE;
        switch (msg) {
        case WM_COPYDATA: {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
            // The data belongs to the sender and is valid only while this message is handled, so a
            // callback that needs it later has to copy it.
            if (self->callbacks_.onCopyData) self->callbacks_.onCopyData(cds->dwData, cds->lpData, cds->cbData);
            // The return value of a dialog procedure only says that the message was handled; the
            // answer the sender sees has to be stored in DWLP_MSGRESULT.
            SetWindowLongPtrA(w, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of the command itself, so they are masked off: 0xF063
            // and 0xF060 both count as SC_CLOSE.
            if ((wp & 0xFFF0) == SC_CLOSE) {
                // This is the one path that calls onClose. WM_CLOSE and the WM_APP posted by the
                // destructor destroy the window without it.
                if (self->callbacks_.onClose) self->callbacks_.onClose();
                self->Destroy(w);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
        case WM_APP:
            self->Destroy(w);
            return TRUE;
        }
        return FALSE;
    }

    // Must run on the window's thread. The quit message wakes GetMessageA, and closed_ stops the
    // loop in Run even before that message is fetched.
    void Destroy(HWND w) {
        DestroyWindow(w);
        closed_ = true;
        PostQuitMessage(0);
    }

    std::string title_;
    Callbacks callbacks_;
    HWND hwnd_ = nullptr;
    // Written on the window's thread and read by others through closed() and the destructor, hence
    // atomic.
    std::atomic<bool> closed_{false};
    Event ready_;
    Thread thread_;
};

}  // namespace

// Gives null when the thread or the dialog could not be created. The window lives until the
// returned object is destroyed or the window is closed.
std::unique_ptr<HostWindow> HostWindow::Create(const std::string& title, Callbacks callbacks) {
    auto w = std::make_unique<Win32HostWindow>(title, std::move(callbacks));
    if (!w->Start()) return nullptr;
    return w;
}

// ---------------------------------------------------------------- processes

class ProcessHandle : public Handle {
public:
    explicit ProcessHandle(void* h) : Handle(h) {}
};

// Starts the command line as a child without inheriting handles and returns its process handle, or
// an empty Handle on failure. The handle can be given to WaitOne to wait for the child to end.
Handle StartProcess(const char* commandLine) {
    // CreateProcessA may write into the command line.
    std::vector<char> writable(commandLine, commandLine + std::strlen(commandLine) + 1);
    STARTUPINFOA si;
    // Starts from this process's own startup settings, so the child is given the same ones, such
    // as the way its first window is shown.
    GetStartupInfoA(&si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return Handle();
    // The thread handle is not needed; closing it does not affect the running child.
    CloseHandle(pi.hThread);
    return ProcessHandle(pi.hProcess);
}

// For a child that is still running the system reports code 259 (STILL_ACTIVE), so wait on the
// handle first if the real exit code matters.
bool GetProcessExitCode(const Handle& process, uint32_t* exitCode) {
    DWORD code = 0;
    if (!process || !GetExitCodeProcess(static_cast<HANDLE>(process.raw()), &code)) return false;
    *exitCode = code;
    return true;
}

// ---------------------------------------------------------------- files

bool PathExists(const char* path) { return path && _access(path, 0) == 0; }

// Unlike PathExists, this rejects directories. A path whose attributes cannot be read counts as
// not existing.
bool IsExistingFile(const char* path) {
    if (!path) return false;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The path is taken as code page 936 bytes whatever the system's own code page is, and converted
// for the wide open call. _SH_DENYNO lets other programs go on reading and writing the file while
// it is open here.
FILE* OpenTextForSharedRead(const char* path) {
    if (!path || !*path) return nullptr;
    // Passing -1 as the length includes the terminating NUL in the count, so a valid path gives at
    // least 2 here.
    int wideLength = MultiByteToWideChar(936, 0, path, -1, nullptr, 0);
    if (wideLength <= 0) return nullptr;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(936, 0, path, -1, &wide[0], wideLength);
    return _wfsopen(wide.c_str(), L"rt", _SH_DENYNO);
}

// Reads up to the next newline, which is dropped. A last line without a newline still counts: the
// text "a", newline, "b" gives "a", then "b", then false. An empty line returns true with an empty
// string, so callers must test the result and not the string.
bool ReadTextLine(FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
    }
    // Reached at end of file or on a read error. An error discards a partial line, though line
    // still holds the characters read so far.
    return any && !std::ferror(file);
}

// Returns the number of characters copied, without the NUL. The default is copied when the
// section, the key or the file is missing.
uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                          char* buffer, uint32_t size, const char* path) {
    return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path);
}

// ---------------------------------------------------------------- libraries

const char* const kDriverLibraryName = "QMX_GDB.dll";

LoadedLibrary::~LoadedLibrary() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

bool LoadedLibrary::Open(const std::string& path) {
    module_ = LoadLibraryA(path.c_str());
    // The error code is read directly after the failed load, before another system call can
    // replace it.
    if (!module_) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const {
    // Returns null both when no library is loaded and when the name is not exported. The addresses
    // stay valid only while this object keeps the library loaded.
    return module_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name)) : nullptr;
}

// Finds the module that contains this very function, be it the program or a DLL. The call also
// raises that module's reference count, so its code stays loaded until Reset gives the reference
// back.
ModuleReference ModuleReference::ForThisModule() {
    ModuleReference reference;
    HMODULE module = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&ModuleReference::ForThisModule), &module))
        reference.module_ = module;
    return reference;
}

void ModuleReference::Reset() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    // Cleared so that a second Reset does not give back a reference this object no longer holds.
    module_ = nullptr;
}

// Cuts the program's path at its last separator, so C:\app\tool.exe gives C:\app without a
// trailing separator. If no separator is found the current directory is named instead.
std::string ExecutableDirectory() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace plat

// ---------------------------------------------------------------- per-user store

#include "platform/user_store.h"

namespace plat {

namespace {

// Text values are code page 936 bytes whatever the system's ANSI code page
// is, so they are converted here and handed to the wide registry calls.
std::wstring WidenCp936(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The first call only measures and the second converts. Since the length is given explicitly,
    // no NUL is counted or added. Text that cannot be converted comes back empty.
    int n = MultiByteToWideChar(936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(936, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// The reverse of WidenCp936. The length is in UTF-16 units, and the result may be longer in bytes,
// since a Chinese character is one unit but two bytes in this code page.
std::string NarrowCp936(const wchar_t* wide, size_t length) {
    if (length == 0) return std::string();
    int n = WideCharToMultiByte(936, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(936, 0, wide, static_cast<int>(length), &text[0], n, nullptr, nullptr);
    return text;
}

// Owns an open registry key and closes it when destroyed. Its methods report failure only as false
// and leave the caller's value unchanged.
class RegistryKey : public UserStoreKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() override { RegCloseKey(key_); }

    bool ReadNumber(const char* name, uint32_t* value) override {
        DWORD type = 0, number = 0, size = sizeof number;
        // Type and size are both checked, so a value stored as text or in another width is refused
        // rather than misread as a number.
        if (RegQueryValueExW(key_, WidenCp936(name).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof number)
            return false;
        *value = number;
        return true;
    }

    bool ReadText(const char* name, size_t maxBytes, std::string* value) override {
        // A text of maxBytes code page 936 bytes never needs more than
        // maxBytes UTF-16 units; one more leaves room for a stored NUL.
        std::vector<wchar_t> buffer(maxBytes + 2, L'\0');
        DWORD type = 0;
        // One unit less than the buffer holds, so its last element stays NUL. With maxBytes 4 the
        // buffer has 6 units and the registry may fill 5; a longer value makes the query fail.
        DWORD size = static_cast<DWORD>((maxBytes + 1) * sizeof(wchar_t));
        if (RegQueryValueExW(key_, WidenCp936(name).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // Registry text may be stored with or without a NUL, as WriteText does, so the end is the
        // first NUL or the end of the data, whichever comes first.
        size_t units = size / sizeof(wchar_t);
        size_t end = 0;
        while (end < units && buffer[end] != L'\0') ++end;
        std::string text = NarrowCp936(buffer.data(), end);
        // The buffer limits UTF-16 units, not bytes. With maxBytes 4, three Chinese characters fit
        // the buffer but need 6 bytes, so the text is refused here.
        if (text.size() > maxBytes) return false;
        *value = text;
        return true;
    }

    bool WriteNumber(const char* name, uint32_t value) override {
        DWORD number = value;
        return RegSetValueExW(key_, WidenCp936(name).c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&number), sizeof number) == ERROR_SUCCESS;
    }

    bool WriteText(const char* name, const std::string& value) override {
        // Without a terminating NUL: the data size is the text's length.
        std::wstring wide = WidenCp936(value);
        return RegSetValueExW(key_, WidenCp936(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(wide.c_str()),
                              static_cast<DWORD>(wide.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

private:
    HKEY key_;
};

}  // namespace

// Opens a key below HKEY_CURRENT_USER that must already exist, for reading and writing. Null means
// it is missing or access was denied.
std::unique_ptr<UserStoreKey> UserStoreKey::Open(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WidenCp936(path).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<RegistryKey>(key);
}

// Opens the key if it exists and otherwise creates it, with any missing parents. KEY_WRITE carries
// no right to query values, so reading needs a key from Open.
std::unique_ptr<UserStoreKey> UserStoreKey::Create(const char* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, WidenCp936(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<RegistryKey>(key);
}

// Removes the key with its values and everything below it. A key that is not there counts as
// success, so the call can be repeated.
bool DeleteUserStoreTree(const char* path) {
    LSTATUS r = RegDeleteTreeW(HKEY_CURRENT_USER, WidenCp936(path).c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat

// ---------------------------------------------------------------- standard streams

namespace plat {

// In text mode the C runtime turns each newline into CR LF on output, drops the CR on input and
// takes Ctrl-Z as the end of input, which would corrupt binary data. Call it before the streams
// are used.
void SetBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace plat

// ---------------------------------------------------------------- the host Unix system

#include "platform/host_system.h"

namespace plat {

// Returns an empty string when Wine's export is absent, the path is null or the conversion fails,
// so callers need just one test.
std::string PathFromUnix(const char* unixPath) {
    // Wine's own export; absent on Windows, where there is no Unix system.
    using ToDosName = WCHAR*(CDECL*)(const char*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto toDos = kernel ? reinterpret_cast<ToDosName>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")))
                        : nullptr;
    if (!unixPath || !toDos) return std::string();
    WCHAR* wide = toDos(unixPath);
    if (!wide) return std::string();
    std::string result;
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The size includes the NUL, so 1 means an empty path. Z:\a gives size 5: the string is grown
    // to 5 for the call to write its NUL and then cut back to 4.
    if (size > 1) {
        result.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_ACP, 0, wide, -1, &result[0], size, nullptr, nullptr);
        result.resize(static_cast<size_t>(size - 1));
    }
    // Wine allocates the returned path on the process heap, so it has to be freed there and not
    // with delete or free.
    HeapFree(GetProcessHeap(), 0, wide);
    return result;
}

// Starts a child whose standard input and output are the given socket, while its error output
// stays with this process's. The caller still owns its descriptor, and the connection stays open
// until both sides of that sharing have closed it.
bool StartProcessOnSocket(const char* commandLine, SocketFd stdio) {
    if (!commandLine || stdio < 0) return false;
    std::vector<char> writable(commandLine, commandLine + std::strlen(commandLine) + 1);
    HANDLE socketHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<SOCKET>(stdio)));
    // Standard handles reach a Windows child only by inheritance; the flag is
    // taken back at once so later children do not get the socket too.
    SetHandleInformation(socketHandle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // With STARTF_USESTDHANDLES the three handles below replace the default ones, so all of them
    // have to be filled in.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = socketHandle;
    si.hStdOutput = socketHandle;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &si, &pi);
    SetHandleInformation(socketHandle, HANDLE_FLAG_INHERIT, 0);
    if (!started) return false;
    // Wine reports success with no handles for a Unix program.
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

}  // namespace plat

// ---------------------------------------------------------------- reader wake

namespace plat {

// Makes a UDP socket connected to itself, which a reader can wait on together with its data
// socket. Whatever SocketWakeSignal sends arrives at the same socket and makes it readable. Being
// non-blocking, it can be drained without holding up the reader.
SocketFd SocketWakeCreate() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof sa;
    // The order matters: bind with port 0 lets the system choose a port, getsockname writes that
    // port into sa, and connect then uses it as the target. Connecting also makes the socket
    // accept datagrams from itself only.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<SocketFd>(s);
}

// The byte's value carries no meaning; its arrival is the signal. It stays queued until received,
// so a signal sent before the reader starts waiting is not lost.
bool SocketWakeSignal(SocketFd wake) {
    const char byte = 0;
    return wake >= 0 && send(static_cast<SOCKET>(wake), &byte, 1, 0) == 1;
}

void FdSetRemove(SocketFd fd, fd_set* set) { FD_CLR(static_cast<SOCKET>(fd), set); }

bool SocketLastErrorInterrupted() { return WSAGetLastError() == WSAEINTR; }

}  // namespace plat

// ---------------------------------------------------------------- process figures

#include <tlhelp32.h>
// Version 2 of the process-status calls lives in kernel32 itself.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>

#include "platform/process_stats.h"

namespace plat {

int ThreadCountOfThisProcess() {
    // A thread snapshot covers the whole system whatever process id is passed, which is why the
    // loop compares owners.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

// Reports the current working set, the memory held in physical RAM, and 0 if it cannot be read.
uint64_t ResidentBytesOfThisProcess() {
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

}  // namespace plat

// ---------------------------------------------------------------- serial ports and named pipes

#include <climits>
#include <memory>
#include <new>

#include "platform/device_fd.h"
#include "platform/named_pipe.h"
#include "platform/serial_port.h"

namespace plat {

namespace {

// Looks up the handle behind a C runtime descriptor without taking it over. Negative descriptors
// are answered here, so the callers below need only compare with INVALID_HANDLE_VALUE.
HANDLE DescriptorHandle(int fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The descriptor that owns the handle from now on; the handle is closed when
// it cannot be wrapped.
int WrapHandle(HANDLE h) {
    // On success the descriptor owns the handle, so closing the descriptor closes both;
    // CloseHandle must not be called on it afterwards.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

// Looks for a function that Wine's ntdll exports and Windows does not have. The answer cannot
// change while the process runs, so it is kept after the first call.
bool RunningUnderWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version");
    }();
    return wine;
}

// Counts go back to callers as int with negative values for errors, so 3000000000 becomes
// 2147483647 instead of turning negative.
int ClampCount(DWORD n) { return n > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// One overlapped transfer with its own auto-reset event, waited for when it
// is pending. The count or -1.
int OverlappedTransfer(HANDLE h, bool write, void* buffer, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) return -1;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(h, buffer, length, &done, &ov) : ReadFile(h, buffer, length, &done, &ov);
    // Waiting here is required: ov and buffer belong to the system until the transfer ends, and ov
    // lives on this stack frame. A transfer ended by DescriptorCancelIo comes back as a failure,
    // hence -1.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok ? ClampCount(done) : -1;
}

}  // namespace

bool DescriptorHasHandle(int fd) { return DescriptorHandle(fd) != INVALID_HANDLE_VALUE; }

// Cancels all pending transfers on the handle, whichever thread started them, so a thread waiting
// in OverlappedTransfer returns. The descriptor stays open.
void DescriptorCancelIo(int fd) {
    HANDLE h = DescriptorHandle(fd);
    if (h != INVALID_HANDLE_VALUE) CancelIoEx(h, nullptr);
}

// Closes the underlying handle too, since WrapHandle gave it to the descriptor.
void DescriptorClose(int fd) {
    if (fd >= 0) _close(fd);
}

std::string SerialPortName(int port) {
    char name[20];
    // Names from COM10 upwards are recognised only with the device prefix: 9 gives COM9, and 12
    // gives \\.\COM12.
    std::snprintf(name, sizeof name, port < 10 ? "COM%d" : "\\\\.\\COM%d", port);
    return name;
}

int SerialPortOpen(const char* deviceName) {
    if (!deviceName) return -1;
    // Share mode 0 asks for sole use of the port. The overlapped flag is what lets
    // OverlappedTransfer and the event wait run at the same time on one handle.
    HANDLE h = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : WrapHandle(h);
}

bool SerialPortSetEventMask(int fd, uint32_t mask) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && SetCommMask(h, mask);
}

bool SerialPortSetReturnAtOnceTimeouts(int fd) {
    HANDLE h = DescriptorHandle(fd);
    // The maximum read interval with both read totals at 0 makes a read return at once with
    // whatever is queued, even nothing. The zero write values mean writes have no time-out.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    return h != INVALID_HANDLE_VALUE && SetCommTimeouts(h, &timeouts);
}

bool SerialPortSetQueueSizes(int fd, uint32_t inputBytes, uint32_t outputBytes) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && SetupComm(h, inputBytes, outputBytes);
}

bool SerialPortSetLine(int fd, const SerialLineSettings& line) {
    HANDLE h = DescriptorHandle(fd);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current settings are read first and only four fields replaced, so flow control and the
    // other flags keep their values.
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &dcb)) return false;
    dcb.BaudRate = line.baudRate;
    dcb.ByteSize = line.dataBits;
    dcb.Parity = line.parity;
    dcb.StopBits = line.stopBits;
    return SetCommState(h, &dcb);
}

bool SerialPortPurgeTransmit(int fd) {
    HANDLE h = DescriptorHandle(fd);
    // Drops bytes queued for sending but does not abort a write already in progress.
    return h != INVALID_HANDLE_VALUE && PurgeComm(h, PURGE_TXCLEAR);
}

bool SerialPortPurgeReceive(int fd) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && PurgeComm(h, PURGE_RXCLEAR);
}

namespace {
int QueuedInput(HANDLE h) {
    DWORD errors = 0;
    COMSTAT status{};
    // ClearCommError is how the queue length is obtained; as a side effect it clears the port's
    // error state, and the flags it returns are not passed on.
    if (!ClearCommError(h, &errors, &status)) return -1;
    return ClampCount(status.cbInQue);
}
}  // namespace

int SerialPortQueuedInput(int fd) {
    HANDLE h = DescriptorHandle(fd);
    return h == INVALID_HANDLE_VALUE ? -1 : QueuedInput(h);
}

// Asks only for bytes already queued, so it does not wait for more to arrive. With 12 bytes queued
// and room for 8 it reads 8 and leaves 4; an empty queue gives 0.
int SerialPortRead(int fd, void* buffer, int maxBytes) {
    HANDLE h = DescriptorHandle(fd);
    if (h == INVALID_HANDLE_VALUE || !buffer) return -1;
    if (maxBytes <= 0) return 0;
    const int queued = QueuedInput(h);
    if (queued <= 0) return queued;
    return OverlappedTransfer(h, false, buffer, static_cast<DWORD>(queued < maxBytes ? queued : maxBytes));
}

// Blocks until the system has finished the write and returns the count, which callers should
// compare with length.
int SerialPortWrite(int fd, const void* data, int length) {
    HANDLE h = DescriptorHandle(fd);
    if (h == INVALID_HANDLE_VALUE || !data) return -1;
    if (length <= 0) return 0;
    return OverlappedTransfer(h, true, const_cast<void*>(data), static_cast<DWORD>(length));
}

// The overlapped WaitCommEvent, with a polling stand-in for ports that cannot
// wait for events. The mask word the system fills in lives here, so that a
// wait that outlives its port (see Cancel) writes into memory still owned.
struct CommEventWait::Impl {
    // Borrowed from the descriptor given to Create and not closed here, so the descriptor has to
    // stay open while the wait is in use.
    HANDLE port = INVALID_HANDLE_VALUE;
    Event event;
    OVERLAPPED ov{};
    // Written by the system during an event wait and by the polling thread under lock during a
    // polled one.
    DWORD mask = 0;
    bool pending = false;     // started and not yet collected by Finish
    // Set by Cancel, so that a wait it cuts short is not taken by NoteResult as proof that the
    // port cannot wait.
    bool cancelling = false;
    // What Finish returns when no wait is outstanding, including the result of a wait that Start
    // saw complete at once.
    uint32_t lastResult = 0;

    // Polling stand-in, used once the port has shown that it cannot wait.
    bool polling = false;
    CRITICAL_SECTION lock;
    HANDLE pollWake = nullptr;    // auto reset: armed, or asked to end
    HANDLE pollThread = nullptr;
    bool pollArmed = false;       // guarded by lock
    bool pollQuit = false;        // guarded by lock

    Impl() { InitializeCriticalSection(&lock); }
    ~Impl() {
        // The thread has to be gone before its wake event and the lock are released, since it uses
        // both.
        StopPolling();
        if (pollWake) CloseHandle(pollWake);
        DeleteCriticalSection(&lock);
    }

    static DWORD WINAPI PollMain(void* arg) {
        static_cast<Impl*>(arg)->Poll();
        return 0;
    }

    // Sleeps while no wait is armed. When one is, it looks at the input queue about every 10 ms
    // and imitates EV_RXCHAR once bytes are there.
    void Poll() {
        for (;;) {
            EnterCriticalSection(&lock);
            const bool quit = pollQuit;
            const bool armed = pollArmed;
            LeaveCriticalSection(&lock);
            if (quit) return;
            if (!armed) {
                // pollWake remembers a signal set before this wait begins, so an arming that falls
                // between the check and the wait is not lost.
                WaitForSingleObject(pollWake, INFINITE);
                continue;
            }
            const int queued = QueuedInput(port);
            if (queued != 0) {
                EnterCriticalSection(&lock);
                // Checked again because StopPolling may have disarmed the wait while the port was
                // being queried; the event must not be set then.
                if (pollArmed) {
                    pollArmed = false;
                    // A port whose status cannot be read any more: the wait
                    // never ends, as one that failed outright.
                    if (queued > 0) {
                        mask = EV_RXCHAR;
                        SetEvent(static_cast<HANDLE>(event.raw()));
                    }
                }
                LeaveCriticalSection(&lock);
                continue;
            }
            // Ends early when StopPolling signals, so stopping does not have to wait for the full
            // interval.
            WaitForSingleObject(pollWake, 10);
        }
    }

    // Arms a polled wait, creating the wake event and the thread on first use and keeping them for
    // later waits.
    StartResult StartPolling() {
        if (!pollWake) pollWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!pollWake) return kStartFailed;
        if (!pollThread) pollThread = CreateThread(nullptr, 0, &Impl::PollMain, this, 0, nullptr);
        if (!pollThread) return kStartFailed;
        EnterCriticalSection(&lock);
        // The mask is cleared and the wait armed under one lock, so Finish sees either an armed
        // wait or a complete result.
        mask = 0;
        pollArmed = true;
        LeaveCriticalSection(&lock);
        SetEvent(pollWake);
        return kPending;
    }

    void StopPolling() {
        if (!pollThread) return;
        EnterCriticalSection(&lock);
        pollQuit = true;
        pollArmed = false;
        LeaveCriticalSection(&lock);
        SetEvent(pollWake);
        // Joining means that no code still uses this object on the polling thread once StopPolling
        // returns.
        WaitForSingleObject(pollThread, INFINITE);
        CloseHandle(pollThread);
        pollThread = nullptr;
    }

    // A wait that ended without a received-character event although nobody
    // changed the mask: the port cannot wait for events.
    void NoteResult(bool succeeded) {
        lastResult = succeeded ? static_cast<uint32_t>(mask) : 0;
        if (!(lastResult & EV_RXCHAR) && !cancelling) polling = true;
    }
};

CommEventWait::CommEventWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancel has joined the polling thread in every case, so a record left behind here is touched by
// the system alone.
CommEventWait::~CommEventWait() {
    if (!impl_) return;
    Cancel();
    // The system still owns the record of a wait that would not end.
    if (impl_->pending) impl_.release();
}

std::unique_ptr<CommEventWait> CommEventWait::Create(int fd) {
    HANDLE port = DescriptorHandle(fd);
    if (port == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return nullptr;
    impl->port = port;
    impl->event = Event::Create(true, false);
    if (!impl->event) return nullptr;
    return std::unique_ptr<CommEventWait>(new (std::nothrow) CommEventWait(std::move(impl)));
}

// Signalled when a started wait has ended; call Finish then to collect the mask.
const Event& CommEventWait::event() const { return impl_->event; }

// Starts one wait. kCompleted means the mask is already in completedMask, kPending means it comes
// later through event() and Finish, and kStartFailed means nothing was started. Once a wait has
// shown that the port cannot report events, later starts use polling.
CommEventWait::StartResult CommEventWait::Start(uint32_t* completedMask) {
    Impl& w = *impl_;
    // The record and the mask belong to the system while a wait is pending, so they must not be
    // reused.
    if (w.pending) return kStartFailed;
    if (w.polling) return w.StartPolling();
    std::memset(&w.ov, 0, sizeof w.ov);
    w.ov.hEvent = static_cast<HANDLE>(w.event.raw());
    w.mask = 0;
    if (WaitCommEvent(w.port, &w.mask, &w.ov)) {
        w.NoteResult(true);
        if (completedMask) *completedMask = w.lastResult;
        return kCompleted;
    }
    if (GetLastError() != ERROR_IO_PENDING) return kStartFailed;
    w.pending = true;
    return kPending;
}

// Collects a result without blocking. A return of 0 means either that the wait is still running or
// that it ended with no event.
uint32_t CommEventWait::Finish() {
    Impl& w = *impl_;
    // Testing pending as well lets an event wait that was started earlier be collected by the
    // ordinary path below.
    if (w.polling && !w.pending) {
        EnterCriticalSection(&w.lock);
        const uint32_t result = w.pollArmed ? 0 : static_cast<uint32_t>(w.mask);
        LeaveCriticalSection(&w.lock);
        return result;
    }
    if (!w.pending) return w.lastResult;
    DWORD transferred = 0;
    const BOOL ok = GetOverlappedResult(w.port, &w.ov, &transferred, FALSE);
    // Called too early: the wait stays pending and Finish can be called again after the event is
    // signalled.
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    w.pending = false;
    w.NoteResult(ok != FALSE);
    return w.lastResult;
}

// Ends both kinds of wait, polled and event-based. It also leaves the port's event mask at 0, so
// events have to be selected again before another wait on the port.
void CommEventWait::Cancel() {
    Impl& w = *impl_;
    w.cancelling = true;
    w.StopPolling();
    if (!w.pending) return;
    // A new mask ends a pending wait; cancelling covers drivers that keep it.
    SetCommMask(w.port, 0);
    CancelIoEx(w.port, &w.ov);
    // The limit keeps a driver that ignores both requests from blocking the caller forever. If the
    // wait is still running then, pending stays true, and that makes the destructor leave the
    // record allocated.
    WaitForSingleObject(w.ov.hEvent, 2000);
    if (!HasOverlappedIoCompleted(&w.ov)) return;
    DWORD transferred = 0;
    GetOverlappedResult(w.port, &w.ov, &transferred, FALSE);
    w.pending = false;
}

// Names the Unix folder in which Wine keeps its device links, or nothing on Windows. WINEPREFIX
// decides if set; otherwise HOME is used, so /root gives /root/.wine/dosdevices.
std::string SerialPortLinkFolder() {
    if (!RunningUnderWine()) return std::string();
    char value[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("WINEPREFIX", value, sizeof value);
    // For a value that does not fit, the system returns the size it would need, which fails the
    // upper test; an unset variable gives 0.
    if (length > 0 && length < sizeof value) return std::string(value) + "/dosdevices";
    length = GetEnvironmentVariableA("HOME", value, sizeof value);
    if (length > 0 && length < sizeof value) return std::string(value) + "/.wine/dosdevices";
    return std::string();
}

// The folder comes from the environment alone here, so a request to change it is refused.
bool SetSerialPortLinkFolder(const char*) { return false; }

// On Windows the share mode of 0 in SerialPortOpen makes a second open fail. Under Wine callers
// are told not to count on that.
bool SerialPortsAreExclusive() { return !RunningUnderWine(); }

// ---- named pipes

int PipeOpen(const char* path, int waitMs) {
    if (!path) return -1;
    // One deadline covers all rounds of the loop, so losing the race for an instance several times
    // does not lengthen the total wait. A waitMs of 0 or less still allows one attempt.
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    for (;;) {
        const uint64_t now = MonotonicMs();
        // WaitNamedPipeA takes 0 as a request for the pipe's default time-out, so 1 ms is the
        // shortest wait that can be asked for. With 500 ms allowed and 200 gone, 300 is passed.
        const DWORD wait = now >= deadline ? 1 : static_cast<DWORD>(deadline - now);
        // Fails at once for a pipe that does not exist.
        if (!WaitNamedPipeA(path, wait)) return -1;
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return WrapHandle(h);
        // Another client took the free instance first: wait for the next.
        if (GetLastError() != ERROR_PIPE_BUSY || MonotonicMs() >= deadline) return -1;
    }
}

// Tells how many bytes can be read without removing them. The pipe is opened for blocking use, so
// this is how a caller avoids waiting in PipeRead.
int PipePeekAvailable(int fd) {
    HANDLE h = DescriptorHandle(fd);
    DWORD available = 0;
    if (h == INVALID_HANDLE_VALUE || !PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return -1;
    return ClampCount(available);
}

// Blocks until data arrives. A pipe closed at the other end gives -1, not 0.
int PipeRead(int fd, void* buffer, int length) {
    HANDLE h = DescriptorHandle(fd);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || length < 0 || !ReadFile(h, buffer, static_cast<DWORD>(length), &done, nullptr))
        return -1;
    return ClampCount(done);
}

int PipeWrite(int fd, const void* data, int length) {
    HANDLE h = DescriptorHandle(fd);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || length < 0 || !WriteFile(h, data, static_cast<DWORD>(length), &done, nullptr))
        return -1;
    return ClampCount(done);
}

struct PipeServer::Impl {
    std::string path;
    // INVALID_HANDLE_VALUE after CloseClient, which makes Accept, Read and WriteAll fail from then
    // on.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Manual reset, one for reading (and connecting) and one for writing, as
    // a read and a write may be pending at once on different threads.
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    ~Impl() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (readEvent) CloseHandle(readEvent);
        if (writeEvent) CloseHandle(writeEvent);
    }
    // Starts an operation's record on its event.
    static OVERLAPPED Record(HANDLE event) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        // A signal left from an earlier operation would end the next wait before its transfer is
        // done.
        ResetEvent(event);
        return ov;
    }
    // Ends an overlapped operation: the count, or -2 after the time-out
    // (the operation is then cancelled), -1 on failure.
    int Finish(OVERLAPPED* ov, int timeoutMs) {
        DWORD done = 0;
        if (WaitForSingleObject(ov->hEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
            WAIT_OBJECT_0) {
            CancelIoEx(pipe, ov);
            // The operation may have finished just before the cancel, and its bytes are then
            // returned rather than lost. Waiting with TRUE also matters because the record and the
            // buffer belong to the caller and must be free of the system before this returns.
            if (GetOverlappedResult(pipe, ov, &done, TRUE) && done > 0) return ClampCount(done);
            return -2;
        }
        return GetOverlappedResult(pipe, ov, &done, FALSE) ? ClampCount(done) : -1;
    }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::~PipeServer() = default;

// Returns null if anything could not be created; the destructor of impl then closes whatever was.
// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of that name already exists, so
// the name is not shared with another server by accident.
std::unique_ptr<PipeServer> PipeServer::Create(const std::string& name, int maxInstances) {
    auto impl = std::make_unique<Impl>();
    impl->path = "\\\\.\\pipe\\" + name;
    impl->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl->pipe = CreateNamedPipeA(impl->path.c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  static_cast<DWORD>(maxInstances < 1 ? 1 : maxInstances), 4096, 4096, 0, nullptr);
    if (!impl->readEvent || !impl->writeEvent || impl->pipe == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

const std::string& PipeServer::path() const { return impl_->path; }

// Waits for a client. A time-out and a failure both give false, and a negative time-out waits
// without limit.
bool PipeServer::Accept(int timeoutMs) {
    if (impl_->pipe == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov = Impl::Record(impl_->readEvent);
    if (ConnectNamedPipe(impl_->pipe, &ov)) return true;
    const DWORD error = GetLastError();
    // A client may connect between the pipe's creation and this call. The system reports that as
    // an error although the connection is ready.
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    return impl_->Finish(&ov, timeoutMs) >= 0;
}

// Returns the bytes read, 0 after a time-out and -1 on failure, such as a client that has gone. A
// length of 0 is refused so that 0 keeps its one meaning.
int PipeServer::Read(void* buffer, int length, int timeoutMs) {
    if (impl_->pipe == INVALID_HANDLE_VALUE || length <= 0) return -1;
    OVERLAPPED ov = Impl::Record(impl_->readEvent);
    DWORD done = 0;
    if (ReadFile(impl_->pipe, buffer, static_cast<DWORD>(length), &done, &ov)) return ClampCount(done);
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    const int result = impl_->Finish(&ov, timeoutMs);
    return result == -2 ? 0 : result;
}

// Repeats until the whole block is written, with no time-out, so a client that does not read can
// hold up the caller. An empty block succeeds without touching the pipe.
bool PipeServer::WriteAll(const void* data, int length) {
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        if (impl_->pipe == INVALID_HANDLE_VALUE) return false;
        OVERLAPPED ov = Impl::Record(impl_->writeEvent);
        DWORD done = 0;
        int written;
        if (WriteFile(impl_->pipe, next, static_cast<DWORD>(length), &done, &ov))
            written = ClampCount(done);
        else if (GetLastError() == ERROR_IO_PENDING)
            written = impl_->Finish(&ov, -1);
        else
            written = -1;
        // No progress counts as failure, since going on after a count of 0 could loop forever.
        if (written <= 0) return false;
        next += written;
        length -= written;
    }
    return true;
}

// Closes the pipe instance itself, not just the connection, so serving another client takes a new
// PipeServer.
void PipeServer::CloseClient() {
    if (impl_->pipe == INVALID_HANDLE_VALUE) return;
    CloseHandle(impl_->pipe);
    impl_->pipe = INVALID_HANDLE_VALUE;
}

}  // namespace plat

// ---------------------------------------------------------------- socket readiness
#include "platform/socket_readiness.h"

namespace plat {

struct SocketReadiness::Impl {
    WSAEVENT socketEvent = WSA_INVALID_EVENT;
    WSAEVENT wakeEvent = WSA_INVALID_EVENT;
    // The sockets whose events are selected into the two events.
    SOCKET socket = INVALID_SOCKET;
    SOCKET wake = INVALID_SOCKET;
    // Once attaching an event has failed, later waits go straight to select().
    bool attachFailed = false;
    // Readiness reported and no receive since: Windows would not signal it again.
    bool reported = false;

    // Attaches a socket to its event the first time it is seen and does nothing for the same
    // socket afterwards. WSAEventSelect also switches the socket to non-blocking mode.
    static bool Select(WSAEVENT* event, SOCKET* attached, SOCKET s, long what) {
        if (*attached == s) return true;
        // Auto-reset: the wait that ends takes the signal, so no reset call
        // is needed (under Wine one more server round trip per wait).
        if (*event == WSA_INVALID_EVENT) {
            HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (created) *event = created;
        }
        if (*event == WSA_INVALID_EVENT || WSAEventSelect(s, *event, what) != 0) return false;
        *attached = s;
        return true;
    }

    // The plain select() of both, when the events cannot be had.
    static int SelectBoth(SOCKET s, SOCKET wake, int timeoutMs) {
        fd_set readSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&exceptSet);
        FD_SET(s, &readSet);
        FD_SET(s, &exceptSet);
        if (wake != INVALID_SOCKET) FD_SET(wake, &readSet);
        // The time-out is split into seconds and microseconds, so 2500 ms becomes 2 s and 500000
        // microseconds. The value is not used when timeoutMs is negative.
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int ready = select(0, &readSet, nullptr, &exceptSet, timeoutMs < 0 ? nullptr : &limit);
        if (ready <= 0) return ready < 0 ? -1 : 0;
        int result = 0;
        // The exception set reports out-of-band data, which counts as ready just like FD_OOB in
        // the event path. Both result bits can be set together here.
        if (FD_ISSET(s, &readSet) || FD_ISSET(s, &exceptSet)) result |= kReady;
        if (wake != INVALID_SOCKET && FD_ISSET(wake, &readSet)) result |= kWoken;
        return result;
    }
};

// A failed allocation leaves impl_ null, and Wait then works through select() alone.
SocketReadiness::SocketReadiness() : impl_(new (std::nothrow) Impl) {}

SocketReadiness::~SocketReadiness() {
    if (!impl_) return;
    // A socket still selected into an event keeps its own reference to it.
    if (impl_->socketEvent != WSA_INVALID_EVENT) CloseHandle(impl_->socketEvent);
    if (impl_->wakeEvent != WSA_INVALID_EVENT) CloseHandle(impl_->wakeEvent);
    delete impl_;
}

// Waits until the socket has something to receive, the wake socket is signalled or the time is up.
// After kReady the caller should receive until nothing is left or an error comes, then call
// Received; wake may be negative for no wake socket.
int SocketReadiness::Wait(SocketFd socket, SocketFd wake, int timeoutMs) {
    if (socket < 0) return -1;
    const SOCKET s = static_cast<SOCKET>(socket);
    const SOCKET w = wake >= 0 ? static_cast<SOCKET>(wake) : INVALID_SOCKET;
    Impl* d = impl_;
    if (!d || d->attachFailed) return Impl::SelectBoth(s, w, timeoutMs);
    // Answers at once until Received is called, because Windows signals FD_READ again only after a
    // receive.
    if (d->reported) return kReady;
    if (!Impl::Select(&d->socketEvent, &d->socket, s, FD_READ | FD_CLOSE | FD_OOB) ||
        (w != INVALID_SOCKET && !Impl::Select(&d->wakeEvent, &d->wake, w, FD_READ))) {
        d->attachFailed = true;
        return Impl::SelectBoth(s, w, timeoutMs);
    }
    HANDLE events[2] = {d->socketEvent, d->wakeEvent};
    const DWORD count = w != INVALID_SOCKET ? 2 : 1;
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    // If both are signalled the wait reports the lower index, the socket. The wake event is not
    // consumed then and ends a later wait.
    if (woke == WAIT_OBJECT_0 + 1) return kWoken;  // the reader is being stopped
    if (woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) return -1;
    // The wait took the signal; the receive that follows re-enables it, so
    // bytes still there or arriving later signal again. (The event record is
    // never fetched: WSAEnumNetworkEvents costs three Wine server round
    // trips.) After a time-out the socket is reported ready as well: should
    // a signal ever be missed, the receive finds the bytes within one wait
    // instead of never; otherwise it just finds nothing.
    d->reported = true;
    return kReady;
}

// Call after a receive on the socket; it lets the next Wait block again instead of returning
// kReady at once.
void SocketReadiness::Received() {
    if (impl_) impl_->reported = false;
}

}  // namespace plat
