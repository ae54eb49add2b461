// The server end of a named pipe on Windows, for tests and tools.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <memory>
#include <string>

#include "platform/named_pipe.h"
#include "platform/win32/device_handle.h"

namespace plat {

// Serves a client on one named pipe instance, using overlapped calls so that Accept and Read can
// time out. Create makes the pipe, Accept waits for the client, and Read and WriteAll then move
// bytes. Each operation starts a record on the read or the write event and, if it stays pending,
// ends in Finish. After CloseClient the object has no pipe and cannot accept again.
struct PipeServer::Impl {
    std::string path;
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
        // A manual-reset event keeps the signal of the previous operation, which must not end the
        // next wait.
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
            // Waits until the cancelled operation has really ended, because the system may use the
            // record and the buffer until then. Bytes that arrived before the cancel took effect
            // are returned, not lost.
            if (GetOverlappedResult(pipe, ov, &done, TRUE) && done > 0) return ClampCount(done);
            return -2;
        }
        return GetOverlappedResult(pipe, ov, &done, FALSE) ? ClampCount(done) : -1;
    }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::~PipeServer() = default;

std::unique_ptr<PipeServer> PipeServer::Create(const std::string& name, int maxInstances) {
    auto impl = std::make_unique<Impl>();
    impl->path = "\\\\.\\pipe\\" + name;
    impl->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The first-instance flag makes creation fail if a pipe of this name already exists. In byte
    // mode one read may return part of a write or several joined.
    impl->pipe = CreateNamedPipeA(impl->path.c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  static_cast<DWORD>(maxInstances < 1 ? 1 : maxInstances), 4096, 4096, 0, nullptr);
    // On failure the Impl destructor closes whichever handles were made.
    if (!impl->readEvent || !impl->writeEvent || impl->pipe == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

const std::string& PipeServer::path() const { return impl_->path; }

bool PipeServer::Accept(int timeoutMs) {
    if (impl_->pipe == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov = Impl::Record(impl_->readEvent);
    if (ConnectNamedPipe(impl_->pipe, &ov)) return true;
    const DWORD error = GetLastError();
    // The client may connect between Create and this call, which is a success as well.
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    return impl_->Finish(&ov, timeoutMs) >= 0;
}

// Returns 0 on a time-out and -1 on failure, including a client that has closed its end. The count
// may be less than length.
int PipeServer::Read(void* buffer, int length, int timeoutMs) {
    if (impl_->pipe == INVALID_HANDLE_VALUE || length <= 0) return -1;
    OVERLAPPED ov = Impl::Record(impl_->readEvent);
    DWORD done = 0;
    if (ReadFile(impl_->pipe, buffer, static_cast<DWORD>(length), &done, &ov)) return ClampCount(done);
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    const int result = impl_->Finish(&ov, timeoutMs);
    return result == -2 ? 0 : result;
}

bool PipeServer::WriteAll(const void* data, int length) {
    const auto* next = static_cast<const char*>(data);
    // A write may take only part: of 10 bytes with 6 written, the next round sends the last 4.
    // There is no time-out, so a client that stops reading can block this call.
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
        if (written <= 0) return false;
        next += written;
        length -= written;
    }
    return true;
}

void PipeServer::CloseClient() {
    if (impl_->pipe == INVALID_HANDLE_VALUE) return;
    CloseHandle(impl_->pipe);
    // Makes later calls see that the pipe is gone and keeps the destructor from closing the handle
    // twice.
    impl_->pipe = INVALID_HANDLE_VALUE;
}

}  // namespace plat
