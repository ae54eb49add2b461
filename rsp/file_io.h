// GDB's File-I/O protocol from the client's side: a target's system call
// (semihosting, passed on by the server as an "F" packet while the target
// runs or steps) parsed, carried out and answered. The server waits for the
// answer and then lets the target go on.
//
// The host is the IDE's: the target reaches its console and its clock, and
// nothing else of it.
// - write to descriptors 1 and 2: the bytes (at most FILEIO_MAX_TRANSFER per
//   call) go to the console; the result is the count.
// - read from descriptor 0: end of file (the IDE has no input channel).
// - isatty: 1 for descriptors 0 to 2, 0 for others; close of 0 to 2: 0;
//   lseek on 0 to 2: ESPIPE; fstat of 0 to 2: a character device.
// - gettimeofday: the host's clock.
// - open, unlink, rename, stat and system (but "is there a shell?", a
//   system call without a command, which is answered 0: no) are refused
//   with EPERM whatever they ask, and every other descriptor with EBADF:
//   firmware never reads or writes host files nor runs host commands.
// - an unknown call gets ENOSYS; a malformed request (missing or extra
//   arguments, bad numbers, a pointer or count past 32 bits, a transfer
//   longer than the bound) EINVAL; target memory that cannot be read or
//   written EFAULT.
// Every request gets an answer at once: none is left waiting.
//
// No I/O of its own: target memory, the console and the clock are reached
// through FileIoPort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The protocol's errno values.
constexpr int32_t FILEIO_EPERM = 1;
constexpr int32_t FILEIO_EBADF = 9;
constexpr int32_t FILEIO_EFAULT = 14;
constexpr int32_t FILEIO_EINVAL = 22;
constexpr int32_t FILEIO_ESPIPE = 29;
constexpr int32_t FILEIO_ENOSYS = 88;

// The most bytes one call moves between target and host.
constexpr uint32_t FILEIO_MAX_TRANSFER = 64 * 1024;

// Sizes of the protocol's structures in target memory (big-endian fields).
constexpr uint32_t FILEIO_TIMEVAL_SIZE = 12;
constexpr uint32_t FILEIO_STAT_SIZE = 64;

enum class FileIoCall {
    kUnknown,
    kOpen,
    kClose,
    kRead,
    kWrite,
    kLseek,
    kRename,
    kUnlink,
    kStat,
    kFstat,
    kGettimeofday,
    kIsatty,
    kSystem,
};

// One argument: a number, or a pointer/length pair ("ptr/len").
struct FileIoArgument {
    int64_t value = 0;
    uint32_t length = 0;
};

constexpr size_t FILEIO_MAX_ARGUMENTS = 4;

struct FileIoRequest {
    FileIoCall call = FileIoCall::kUnknown;
    // False when the arguments do not have the call's shape.
    bool wellFormed = false;
    size_t argumentCount = 0;
    FileIoArgument arguments[FILEIO_MAX_ARGUMENTS];
};

// Parses an "F" packet (the text with its 'F').
FileIoRequest ParseFileIoRequest(const char* packet);

struct FileIoTime {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};

// What carrying out a request needs of the session.
class FileIoPort {
public:
    virtual ~FileIoPort() = default;
    virtual bool ReadTarget(uint32_t address, uint8_t* bytes, uint32_t count) = 0;
    virtual bool WriteTarget(uint32_t address, const uint8_t* bytes, uint32_t count) = 0;
    // Bytes the target wrote to descriptor 1 or 2.
    virtual void ConsoleWrite(int descriptor, const uint8_t* bytes, size_t count) = 0;
    // A request that is not a console write comes: a partial console line
    // ends here (a prompt before a read, say).
    virtual void EndConsoleLine() = 0;
    virtual FileIoTime HostTime() = 0;
};

struct FileIoResult {
    int64_t value = -1;
    int32_t error = 0;  // a FILEIO_ value; 0 for none
};

FileIoResult CarryOutFileIo(const FileIoRequest& request, FileIoPort& port);

// The "F" reply: the result in hex ("-" for a negative one), the errno when
// there is one, and ",C" when a halt was asked for while the request was
// served (the errno then always, 0 when none).
std::string FileIoReply(const FileIoResult& result, bool interrupted);
