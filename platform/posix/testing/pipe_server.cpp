// The server end of a named pipe on POSIX, for tests and tools.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/named_pipe.h"
#include "platform/posix/device_io.h"

namespace plat {

// Owns both descriptors and the socket file; -1 marks a descriptor that isn't open. The path is
// unlinked only when a listener was stored, so a Create that stops at the probe leaves the other
// server's socket in place.
struct PipeServer::Impl {
    std::string path;
    int listener = -1;
    int client = -1;
    ~Impl() {
        if (client >= 0) close(client);
        if (listener >= 0) {
            close(listener);
            unlink(path.c_str());
        }
    }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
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
    // bind fails on a path that already exists, so the leftover file must go first.
    unlink(impl->path.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return nullptr;
    }
    // Stored before listen so that a failing listen is cleaned up by Impl's destructor.
    impl->listener = s;
    // The backlog leaves out the one client being served: 3 instances give 2, and 1 or less gives
    // 0.
    if (listen(s, maxInstances > 1 ? maxInstances - 1 : 0) != 0) return nullptr;
    return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

const std::string& PipeServer::path() const { return impl_->path; }

bool PipeServer::Accept(int timeoutMs) {
    // One client is served at a time; the next can be accepted after CloseClient.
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
    // End of stream and read errors both become -1, so a 0 result can come only from the wait, not
    // from the read.
    return n > 0 ? n : -1;
}

bool PipeServer::WriteAll(const void* data, int length) {
    const auto* next = static_cast<const char*>(data);
    while (length > 0) {
        // A write may take just part of the data, so the loop goes on from the first unsent byte.
        const int n = PipeWrite(impl_->client, next, length);
        if (n <= 0) return false;
        next += n;
        length -= n;
    }
    return true;
}

void PipeServer::CloseClient() {
    if (impl_->client >= 0) close(impl_->client);
    impl_->client = -1;
}

}  // namespace plat
