// Serial ports on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/serial_port.h"
#include "platform/win32/device_handle.h"

namespace plat {

// Opens, sets up and transfers on COM ports through integer descriptors, and waits for port
// events. The descriptor calls first look up the HANDLE behind the number and answer false or -1
// when there is none. CommEventWait is used in the order Start, a wait on event(), then Finish;
// its destructor runs Cancel. It begins with the system's overlapped wait, and once such a wait
// ends without a received character, later starts use a polling thread that signals the same
// event.
std::string SerialPortName(int port) {
    char name[20];
    // From COM10 up only the device path form opens a port: 3 gives COM3, 12 gives \\.\COM12.
    std::snprintf(name, sizeof name, port < 10 ? "COM%d" : "\\\\.\\COM%d", port);
    return name;
}

int SerialPortOpen(const char* deviceName) {
    if (!deviceName) return -1;
    // Share mode 0 makes a second open fail while this one lasts. Overlapped mode lets reads and
    // writes run while an event wait is pending on the same handle.
    HANDLE h = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : WrapHandle(h);
}

// Call it while no CommEventWait is pending: a new mask ends the pending wait without an event,
// which NoteResult would take for a port that cannot wait.
bool SerialPortSetEventMask(int fd, uint32_t mask) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && SetCommMask(h, mask);
}

bool SerialPortSetReturnAtOnceTimeouts(int fd) {
    HANDLE h = DescriptorHandle(fd);
    // MAXDWORD as the interval with both read totals zero makes a read return at once with the
    // bytes already buffered, even none. The zero write totals mean that writes have no time-out.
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
    // The current state is read first so that the fields not set below, such as flow control, keep
    // their values.
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &dcb)) return false;
    dcb.BaudRate = line.baudRate;
    dcb.ByteSize = line.dataBits;
    dcb.Parity = line.parity;
    dcb.StopBits = line.stopBits;
    return SetCommState(h, &dcb);
}

bool SerialPortPurgeTransmit(int fd) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && PurgeComm(h, PURGE_TXCLEAR);
}

bool SerialPortPurgeReceive(int fd) {
    HANDLE h = DescriptorHandle(fd);
    return h != INVALID_HANDLE_VALUE && PurgeComm(h, PURGE_RXCLEAR);
}

int QueuedInput(HANDLE h) {
    DWORD errors = 0;
    COMSTAT status{};
    // A failure gives -1, distinct from 0 for an empty queue; SerialPortRead and Poll rely on the
    // difference. The call also clears the port's error flags, which are dropped here.
    if (!ClearCommError(h, &errors, &status)) return -1;
    return ClampCount(status.cbInQue);
}

int SerialPortQueuedInput(int fd) {
    HANDLE h = DescriptorHandle(fd);
    return h == INVALID_HANDLE_VALUE ? -1 : QueuedInput(h);
}

int SerialPortRead(int fd, void* buffer, int maxBytes) {
    HANDLE h = DescriptorHandle(fd);
    if (h == INVALID_HANDLE_VALUE || !buffer) return -1;
    if (maxBytes <= 0) return 0;
    const int queued = QueuedInput(h);
    if (queued <= 0) return queued;
    // Asks for no more than is queued, so the read need not wait for further bytes: with 5 queued
    // and room for 100 it asks for 5, with 300 queued it asks for 100.
    return OverlappedTransfer(h, false, buffer, static_cast<DWORD>(queued < maxBytes ? queued : maxBytes));
}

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
    HANDLE port = INVALID_HANDLE_VALUE;
    Event event;
    OVERLAPPED ov{};
    DWORD mask = 0;
    bool pending = false;     // started and not yet collected by Finish
    // Set by Cancel and not cleared again; from then on NoteResult no longer switches to polling.
    bool cancelling = false;
    uint32_t lastResult = 0;

    // Polling stand-in, used once the port has shown that it cannot wait.
    bool polling = false;
    CRITICAL_SECTION lock;
    HANDLE pollWake = nullptr;    // auto reset: armed, or asked to end
    Thread pollThread;
    bool pollArmed = false;       // guarded by lock
    bool pollQuit = false;        // guarded by lock

    Impl() { InitializeCriticalSection(&lock); }
    ~Impl() {
        // The thread must have ended before the wake event and the lock go, as Poll uses both.
        StopPolling();
        if (pollWake) CloseHandle(pollWake);
        DeleteCriticalSection(&lock);
    }

    static unsigned PollMain(void* arg) {
        static_cast<Impl*>(arg)->Poll();
        return 0;
    }

    // Unarmed, the thread sleeps until woken; armed, it looks at the input queue about every 10
    // ms. One arming gives at most one signal.
    void Poll() {
        for (;;) {
            EnterCriticalSection(&lock);
            const bool quit = pollQuit;
            const bool armed = pollArmed;
            LeaveCriticalSection(&lock);
            if (quit) return;
            if (!armed) {
                WaitForSingleObject(pollWake, INFINITE);
                continue;
            }
            const int queued = QueuedInput(port);
            if (queued != 0) {
                EnterCriticalSection(&lock);
                // Checked again because StopPolling may have disarmed the wait while the queue was
                // read outside the lock.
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
            WaitForSingleObject(pollWake, 10);
        }
    }

    StartResult StartPolling() {
        // The wake event must exist before the thread, which may wait on it at once. Both are kept
        // for later starts.
        if (!pollWake) pollWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!pollWake) return kStartFailed;
        if (!pollThread) pollThread = Thread::Create(&Impl::PollMain, this, false);
        if (!pollThread) return kStartFailed;
        EnterCriticalSection(&lock);
        mask = 0;
        pollArmed = true;
        LeaveCriticalSection(&lock);
        // The auto-reset event holds this signal until the thread waits, so arming between its
        // check and its wait is not missed.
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
        WaitOne(pollThread, kInfinite);
        pollThread.Close();
    }

    // A wait that ended without a received-character event although nobody
    // changed the mask: the port cannot wait for events.
    void NoteResult(bool succeeded) {
        lastResult = succeeded ? static_cast<uint32_t>(mask) : 0;
        // Takes effect at the next Start. A failed wait counts as result 0 and so switches too.
        if (!(lastResult & EV_RXCHAR) && !cancelling) polling = true;
    }
};

CommEventWait::CommEventWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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

const Event& CommEventWait::event() const { return impl_->event; }

CommEventWait::StartResult CommEventWait::Start(uint32_t* completedMask) {
    Impl& w = *impl_;
    // The system may still write to the record and the mask of a pending wait, so neither can be
    // reused yet.
    if (w.pending) return kStartFailed;
    if (w.polling) return w.StartPolling();
    std::memset(&w.ov, 0, sizeof w.ov);
    w.ov.hEvent = static_cast<HANDLE>(w.event.raw());
    w.mask = 0;
    // Events that are already there complete the call at once; pending stays false and Finish
    // returns the same mask again.
    if (WaitCommEvent(w.port, &w.mask, &w.ov)) {
        w.NoteResult(true);
        if (completedMask) *completedMask = w.lastResult;
        return kCompleted;
    }
    if (GetLastError() != ERROR_IO_PENDING) return kStartFailed;
    w.pending = true;
    return kPending;
}

// Never waits for the event: 0 means still running or ended without one. While the system's wait
// is incomplete, pending stays set and Finish can be called again.
uint32_t CommEventWait::Finish() {
    Impl& w = *impl_;
    if (w.polling && !w.pending) {
        EnterCriticalSection(&w.lock);
        const uint32_t result = w.pollArmed ? 0 : static_cast<uint32_t>(w.mask);
        LeaveCriticalSection(&w.lock);
        return result;
    }
    if (!w.pending) return w.lastResult;
    DWORD transferred = 0;
    const BOOL ok = GetOverlappedResult(w.port, &w.ov, &transferred, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    w.pending = false;
    w.NoteResult(ok != FALSE);
    return w.lastResult;
}

void CommEventWait::Cancel() {
    Impl& w = *impl_;
    w.cancelling = true;
    w.StopPolling();
    if (!w.pending) return;
    // A new mask ends a pending wait; cancelling covers drivers that keep it.
    SetCommMask(w.port, 0);
    CancelIoEx(w.port, &w.ov);
    // Bounded, so that a driver which ignores both requests cannot hang the caller. In that case
    // pending stays true and the destructor gives up the Impl instead of freeing it.
    WaitForSingleObject(w.ov.hEvent, 2000);
    if (!HasOverlappedIoCompleted(&w.ov)) return;
    DWORD transferred = 0;
    GetOverlappedResult(w.port, &w.ov, &transferred, FALSE);
    w.pending = false;
}

}  // namespace plat
