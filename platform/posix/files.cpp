// Files on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"

namespace plat {

// ---------------------------------------------------------------- files

bool PathExists(const char* path) { return path && *path && access(path, F_OK) == 0; }

// stat follows symbolic links, so a link to a regular file counts, while a folder, a device or a
// dangling link does not.
bool IsExistingFile(const char* path) {
    struct stat info;
    return path && *path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Collects the content in a local string and moves it to *bytes only on success, so a failed read
// leaves the caller's string untouched.
bool ReadFileBytes(const char* path, size_t maxBytes, std::string* bytes) {
    if (!path || !*path) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string content;
    bool ok = true;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;  // a folder ends here (EISDIR)
            break;
        }
        if (got == 0) break;
        // The limit is inclusive and nothing is truncated: with maxBytes 20000, a read of 16384
        // and then 3616 bytes passes, but 3617 makes the whole call fail.
        if (content.size() + static_cast<size_t>(got) > maxBytes) {
            ok = false;
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (ok) *bytes = std::move(content);
    return ok;
}

}  // namespace plat
