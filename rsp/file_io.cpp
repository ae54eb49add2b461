/*
 * Answers the target's File-I/O requests in three steps: a packet is parsed into a call with its
 * arguments, the call is carried out, and its result is written as an "F" reply. Parsing is driven
 * by a table that gives the form of each call's arguments. Only the console descriptors 0 to 2 are
 * served; calls that name a host file or run a command are refused. Target memory, the console and
 * the clock are reached through the FileIoPort alone, and no state is kept here between requests.
 */
#include "rsp/file_io.h"

#include <cstring>
#include <vector>

#include "rsp/encoding.h"

namespace {

// How an argument is written: a number that fits 32 bits unsigned, a
// signed 64-bit number (an lseek offset), or "ptr/len".
enum class Shape { kNone, kNumber, kSigned, kPointerLength };

// One row per call. Shapes a row leaves out are zero, which is kNone, and the parser takes the
// first kNone as the end of the arguments; kNone must therefore stay the first enumerator.
struct CallForm {
    const char* name;
    FileIoCall call;
    Shape shapes[FILEIO_MAX_ARGUMENTS];
};

constexpr Shape N = Shape::kNumber;
constexpr Shape S = Shape::kSigned;
constexpr Shape P = Shape::kPointerLength;

const CallForm kCalls[] = {
    {"open", FileIoCall::kOpen, {P, N, N}},
    {"close", FileIoCall::kClose, {N}},
    {"read", FileIoCall::kRead, {N, N, N}},
    {"write", FileIoCall::kWrite, {N, N, N}},
    {"lseek", FileIoCall::kLseek, {N, S, N}},
    {"rename", FileIoCall::kRename, {P, P}},
    {"unlink", FileIoCall::kUnlink, {P}},
    {"stat", FileIoCall::kStat, {P, N}},
    {"fstat", FileIoCall::kFstat, {N, N}},
    {"gettimeofday", FileIoCall::kGettimeofday, {N, N}},
    {"isatty", FileIoCall::kIsatty, {N}},
    {"system", FileIoCall::kSystem, {P}},
};

// At most 16 significant hex digits: a 64-bit value.
constexpr int kMaxSignificantDigits = 16;

// A hex number from text[*pos]; leading zeros are not counted. False when
// there is no digit or the value needs more than 64 bits.
bool ReadHex(const char* text, size_t* pos, uint64_t* value) {
    const size_t start = *pos;
    int significant = 0;
    uint64_t v = 0;
    for (int digit; (digit = HexDigitValue(text[*pos])) >= 0; ++*pos) {
        // Counted before the shift, so a 17th significant digit is refused before it could push
        // the top one out of v.
        if (v != 0 || digit != 0) ++significant;
        if (significant > kMaxSignificantDigits) return false;
        v = (v << 4) | static_cast<uint64_t>(digit);
    }
    *value = v;
    return *pos > start;
}

bool ReadArgument(const char* text, size_t* pos, Shape shape, FileIoArgument* argument) {
    const bool negative = shape == Shape::kSigned && text[*pos] == '-';
    if (negative) ++*pos;
    uint64_t value = 0;
    if (!ReadHex(text, pos, &value)) return false;
    if (shape == Shape::kSigned) {
        // A negative offset may reach 2^63 in magnitude, a positive one 2^63 - 1. The negation is
        // done unsigned, where it cannot overflow: "-10" is read as 16 and stored as -16.
        if (value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
        argument->value = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
        return true;
    }
    // Numbers and pointers beyond 32 bits are refused here, so Arg32 loses nothing when it narrows
    // them.
    if (value > UINT32_MAX) return false;
    argument->value = static_cast<int64_t>(value);
    if (shape != Shape::kPointerLength) return true;
    if (text[*pos] != '/') return false;
    ++*pos;
    uint64_t length = 0;
    if (!ReadHex(text, pos, &length) || length > UINT32_MAX) return false;
    argument->length = static_cast<uint32_t>(length);
    return true;
}

// The name is a slice of the packet, not NUL-terminated; comparing lengths first keeps "op" from
// matching "open".
const CallForm* FindCall(const char* name, size_t length) {
    for (const CallForm& form : kCalls)
        if (std::strlen(form.name) == length && std::strncmp(form.name, name, length) == 0) return &form;
    return nullptr;
}

uint32_t Arg32(const FileIoRequest& request, size_t index) {
    return static_cast<uint32_t>(request.arguments[index].value);
}

bool IsConsoleDescriptor(uint32_t fd) { return fd <= 2; }

FileIoResult Success(int64_t value) { return FileIoResult{value, 0}; }
FileIoResult Failure(int32_t error) { return FileIoResult{-1, error}; }

// Big-endian fields, as the protocol lays out its structures.
void PutBig(uint8_t* at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// Adds in 64 bits so that the sum itself cannot wrap. A range may end exactly at the top:
// 0xfffffff0 with count 0x10 passes, with 0x11 it does not.
bool WrapsAddressSpace(uint32_t address, uint32_t count) {
    return count > 0 && uint64_t{address} + count > (uint64_t{1} << 32);
}

FileIoResult Write(const FileIoRequest& request, FileIoPort& port) {
    const uint32_t fd = Arg32(request, 0);
    const uint32_t address = Arg32(request, 1);
    const uint32_t count = Arg32(request, 2);
    if (fd != 1 && fd != 2) {
        port.EndConsoleLine();
        return Failure(FILEIO_EBADF);
    }
    // The count comes from the target, so it is limited before a buffer of that size is allocated.
    // A count of zero then succeeds without the address being looked at.
    if (count > FILEIO_MAX_TRANSFER) return Failure(FILEIO_EINVAL);
    if (count == 0) return Success(0);
    if (WrapsAddressSpace(address, count)) return Failure(FILEIO_EFAULT);
    std::vector<uint8_t> bytes(count);
    if (!port.ReadTarget(address, bytes.data(), count)) return Failure(FILEIO_EFAULT);
    port.ConsoleWrite(static_cast<int>(fd), bytes.data(), count);
    return Success(count);
}

FileIoResult GetTimeOfDay(const FileIoRequest& request, FileIoPort& port) {
    const uint32_t timeval = Arg32(request, 0);
    // The time zone is obsolete; GDB refuses one as well.
    if (Arg32(request, 1) != 0) return Failure(FILEIO_EINVAL);
    if (timeval == 0) return Success(0);
    const FileIoTime now = port.HostTime();
    uint8_t layout[FILEIO_TIMEVAL_SIZE];
    // Four bytes of seconds, then eight of microseconds, with no padding; of the seconds only the
    // low 32 bits are sent.
    PutBig(layout, static_cast<uint64_t>(now.seconds), 4);
    PutBig(layout + 4, static_cast<uint64_t>(now.microseconds), 8);
    if (WrapsAddressSpace(timeval, sizeof layout) || !port.WriteTarget(timeval, layout, sizeof layout))
        return Failure(FILEIO_EFAULT);
    return Success(0);
}

// The console descriptors are character devices, readable (0) or writable
// (1, 2) by their owner; nothing of the host is told.
FileIoResult ConsoleStatus(const FileIoRequest& request, FileIoPort& port) {
    const uint32_t fd = Arg32(request, 0);
    const uint32_t address = Arg32(request, 1);
    if (!IsConsoleDescriptor(fd)) return Failure(FILEIO_EBADF);
    constexpr uint32_t kCharacterDevice = 020000;
    constexpr uint32_t kOwnerRead = 0400;
    constexpr uint32_t kOwnerWrite = 0200;
    constexpr uint32_t kBlockSize = 512;
    // Zeroed first, so the fields not set below go out as 0. For descriptor 1 the mode becomes
    // 020200, for descriptor 0 it is 020400.
    uint8_t layout[FILEIO_STAT_SIZE] = {};
    PutBig(layout + 8, kCharacterDevice | (fd == 0 ? kOwnerRead : kOwnerWrite), 4);  // st_mode
    PutBig(layout + 12, 1, 4);                                                        // st_nlink
    PutBig(layout + 36, kBlockSize, 8);                                               // st_blksize
    if (WrapsAddressSpace(address, sizeof layout) || !port.WriteTarget(address, layout, sizeof layout))
        return Failure(FILEIO_EFAULT);
    return Success(0);
}

}  // namespace

// The call is recorded before its arguments are read, so CarryOutFileIo can tell an unknown call
// (ENOSYS) from a known one with bad arguments (EINVAL). For "Fwrite,1,20000,5" the name has 5
// characters, pos starts at 6 on the comma, and the arguments become 1, 0x20000 and 5.
FileIoRequest ParseFileIoRequest(const char* packet) {
    FileIoRequest request;
    if (!packet || packet[0] != 'F') return request;
    const char* name = packet + 1;
    const size_t nameLength = std::strcspn(name, ",");
    const CallForm* form = FindCall(name, nameLength);
    if (!form) return request;
    request.call = form->call;
    size_t pos = 1 + nameLength;
    for (Shape shape : form->shapes) {
        if (shape == Shape::kNone) break;
        if (packet[pos] != ',') return request;
        ++pos;
        if (!ReadArgument(packet, &pos, shape, &request.arguments[request.argumentCount])) return request;
        ++request.argumentCount;
    }
    // Text left over after the last argument spoils the request: "Fclose,1,2" stops at the second
    // comma.
    request.wellFormed = packet[pos] == '\0';
    return request;
}

FileIoResult CarryOutFileIo(const FileIoRequest& request, FileIoPort& port) {
    // Handled before EndConsoleLine, so that a line the target prints in several writes is not cut
    // between them. Every other request, a malformed write included, ends the partial line first.
    if (request.call == FileIoCall::kWrite && request.wellFormed) return Write(request, port);
    port.EndConsoleLine();
    if (request.call == FileIoCall::kUnknown) return Failure(FILEIO_ENOSYS);
    if (!request.wellFormed) return Failure(FILEIO_EINVAL);
    switch (request.call) {
    case FileIoCall::kRead: {
        const uint32_t fd = Arg32(request, 0);
        // Standard input reads as end of file: 0 bytes, with the target's buffer left untouched.
        if (fd == 0) return Success(0);
        return Failure(FILEIO_EBADF);
    }
    case FileIoCall::kIsatty:
        return Success(IsConsoleDescriptor(Arg32(request, 0)) ? 1 : 0);
    case FileIoCall::kClose:
        return IsConsoleDescriptor(Arg32(request, 0)) ? Success(0) : Failure(FILEIO_EBADF);
    case FileIoCall::kLseek:
        // Fails either way: a console descriptor exists but cannot seek, any other is not open.
        return Failure(IsConsoleDescriptor(Arg32(request, 0)) ? FILEIO_ESPIPE : FILEIO_EBADF);
    case FileIoCall::kFstat:
        return ConsoleStatus(request, port);
    case FileIoCall::kGettimeofday:
        return GetTimeOfDay(request, port);
    case FileIoCall::kSystem:
        // Without a command the call asks whether there is a shell: none.
        if (request.arguments[0].length == 0) return Success(0);
        return Failure(FILEIO_EPERM);
    case FileIoCall::kOpen:
    case FileIoCall::kRename:
    case FileIoCall::kUnlink:
    case FileIoCall::kStat:
        return Failure(FILEIO_EPERM);
    default:
        return Failure(FILEIO_ENOSYS);
    }
}

std::string FileIoReply(const FileIoResult& result, bool interrupted) {
    // Results are counts of at most FILEIO_MAX_TRANSFER, 0, 1 or -1.
    std::string reply = "F";
    if (result.value < 0) reply.push_back('-');
    reply += HexNumber(static_cast<uint32_t>(result.value < 0 ? -result.value : result.value));
    // The error field is also written when it is 0 if ",C" follows, because the break mark has to
    // be the third field. A result of 5 gives "F5", or "F5,0,C" when interrupted; -1 with error 9
    // gives "F-1,9".
    if (result.error != 0 || interrupted) reply += "," + HexNumber(static_cast<uint32_t>(result.error));
    if (interrupted) reply += ",C";
    return reply;
}
