/*
 * Plays the server side of the GDB remote protocol on its own thread, so that a test can drive a
 * real client against it. AcceptLoop takes a connection and hands it to Serve, which loops over
 * ReadPacket for a checked request, Answer for the reply text and Send for the framed reply. A
 * continue request stays inside Answer until the simulated run ends, so the stop reply is simply
 * its return value. Registers, memory, breakpoints and the packet log are shared with the test's
 * thread under lock_, while atomics carry the shutdown and run status.
 */
#include "tests/support/fake_target.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tests/support/rsp_peer.h"

namespace {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 256 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 64 * 1024;
// An index into registers_, not the protocol's register number: a "P" request names this register
// 0x19 and is mapped to 16.
constexpr int kXpsr = 16;

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// The caller must make sure that 2 * pairs characters may be read, or that the text ends in a NUL,
// which stops the decoding. On a bad digit the bytes decoded so far stay in out.
bool Unhex(const char* p, size_t pairs, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0; i < pairs; ++i) {
        // The low digit is read only after a good high one, so a text that ends early is not read
        // past its NUL.
        int hi = Nibble(p[2 * i]), lo = hi < 0 ? -1 : Nibble(p[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Registers travel in target byte order, lowest byte first: 0x20010000 becomes "00000120".
std::string Le32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Hex(b, 4);
}

// Reads eight digits, the reverse of Le32: "00010000" gives 0x100. Text that is not hex gives 0,
// which a caller cannot tell from a real zero.
uint32_t ParseLe32(const char* p) {
    std::vector<uint8_t> b;
    if (!Unhex(p, 4, &b)) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// "addr,len" with hex numbers; the position after them.
bool ParseAddressLength(const std::string& s, size_t start, uint32_t* addr, uint32_t* len, size_t* end) {
    // For "m20000000,4" and start 1 this gives address 0x20000000, length 4 and end 11. In a write
    // request, end is where the ':' has to be.
    char* e = nullptr;
    unsigned long a = std::strtoul(s.c_str() + start, &e, 16);
    if (*e != ',') return false;
    unsigned long l = std::strtoul(e + 1, &e, 16);
    *addr = static_cast<uint32_t>(a);
    *len = static_cast<uint32_t>(l);
    *end = static_cast<size_t>(e - s.c_str());
    return true;
}

}  // namespace

FakeTarget::FakeTarget(Options options)
    : options_(std::move(options)), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {
    registers_[15] = 0x00000100;  // pc
    // One past the last RAM byte, 0x20010000, since the stack grows down from there.
    registers_[13] = kRamBase + kRamSize;
    registers_[kXpsr] = 0x01000000;
    listener_ = plat::SocketListenLoopback(0, &port_);
    // Started last, because the loop uses listener_ without a lock and so needs it set beforehand.
    thread_ = std::thread([this] { AcceptLoop(); });
}

FakeTarget::~FakeTarget() {
    // Set before anything is woken: a thread that wakes and still finds it false would go back to
    // waiting.
    stopping_ = true;
    Disconnect();
    // Wake the accept call.
    plat::SocketFd poke = plat::SocketCreateTcp();
    uint32_t addr;
    if (poke >= 0 && plat::ResolveHostIPv4("127.0.0.1", &addr)) plat::SocketConnect(poke, addr, port_);
    // The listener may be closed only after the join, as the accept loop uses it until then.
    if (thread_.joinable()) thread_.join();
    if (poke >= 0) plat::SocketClose(poke);
    if (listener_ >= 0) plat::SocketClose(listener_);
}

void FakeTarget::AcceptLoop() {
    while (!stopping_) {
        plat::SocketFd fd = plat::SocketAccept(listener_);
        // The destructor's own connection ends here, neither served nor counted.
        if (fd < 0 || stopping_) {
            if (fd >= 0) plat::SocketClose(fd);
            return;
        }
        plat::SocketSetNoDelay(fd, true);
        ++connections_;
        // Has to be set before Serve, since ReadPacket and RunUntilStop give up once client_
        // differs from their descriptor.
        client_ = fd;
        Serve(fd);
        // Cleared before the close, so that a Disconnect that comes later does not shut down a
        // descriptor number already given up.
        client_ = -1;
        plat::SocketClose(fd);
    }
}

void FakeTarget::Disconnect() {
    // Shutting down (not closing) wakes the serving thread, which closes.
    plat::SocketFd fd = client_.load();
    if (fd >= 0) plat::SocketShutdown(fd);
}

// Returns the byte (0 to 255), -2 when the time runs out, or -1 on an error or a closed
// connection. The two negatives differ so that a waiting caller can look at its stop flags and go
// on. A negative timeout waits without limit.
static int ReadByteFrom(plat::SocketFd fd, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    plat::FdSetAdd(fd, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = plat::SocketSelect(fd + 1, &set, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
    if (r == 0) return -2;
    if (r < 0) return -1;
    unsigned char c;
    return plat::SocketRecv(fd, &c, 1) == 1 ? c : -1;
}

// One send may take only part of the bytes, so the rest is offered again; a failed send ends the
// attempt without a report.
static void SendAll(plat::SocketFd fd, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
        int n = plat::SocketSend(fd, s.data() + sent, static_cast<int>(s.size() - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void FakeTarget::Send(plat::SocketFd fd, const std::string& bytes) {
    SendAll(fd, bytes);
    bytesSent_ += static_cast<int64_t>(bytes.size());
}

// Returns false when the connection is over, which includes a frame that stalls for two seconds.
// True with *interrupt set means a lone 0x03 and empty data. The data is kept as sent, so the
// escapes of an "X" packet are still in it.
bool FakeTarget::ReadPacket(plat::SocketFd fd, std::string* data, bool* interrupt) {
    *interrupt = false;
    // As a real server: a frame whose checksum does not match is answered
    // with '-' and not acted on, and a '-' from the client asks for the last
    // reply again.
    for (;;) {
        data->clear();
        int c;
        for (;;) {
            // The wait is cut into half seconds so that an idle connection notices a shutdown or a
            // dropped client.
            c = ReadByteFrom(fd, 500);
            if (c == -2) {
                if (stopping_ || client_ != fd) return false;
                continue;
            }
            if (c < 0) return false;
            // Counts as an interrupt only between frames; inside one, the loop below takes the
            // same value as data.
            if (c == 0x03) {
                *interrupt = true;
                return true;
            }
            // Only the byte in the place of the acknowledgement is one: a '-'
            // among the bytes of a frame whose start was lost is not.
            const bool acknowledgement = awaitingAck_;
            awaitingAck_ = false;
            if (c == '-' && acknowledgement) {
                Send(fd, lastFrame_);
                // The repeated frame is acknowledged in turn, so a second '-' gets it once more.
                awaitingAck_ = true;
            }
            if (c == '$') break;
        }
        uint8_t sum = 0;
        // The checksum is the sum of the bytes between '$' and '#' modulo 256, escapes included:
        // "g" is 0x67 and arrives as "$g#67".
        while ((c = ReadByteFrom(fd, 2000)) != '#') {
            if (c < 0) return false;
            data->push_back(static_cast<char>(c));
            sum = static_cast<uint8_t>(sum + c);
        }
        const int high = ReadByteFrom(fd, 2000);
        const int low = high < 0 ? -1 : ReadByteFrom(fd, 2000);
        if (low < 0) return false;
        if (Nibble(static_cast<char>(high)) >= 0 && Nibble(static_cast<char>(low)) >= 0 &&
            (Nibble(static_cast<char>(high)) << 4 | Nibble(static_cast<char>(low))) == sum) {
            // Logged before the acknowledgement, so that a client that only
            // waits for the '+' (as for "k") finds its packet in the log.
            {
                std::lock_guard<std::mutex> lock(lock_);
                packets_.push_back(*data);
            }
            Send(fd, "+");
            return true;
        }
        // A rejected frame is not logged; the loop then waits for the client to send it again.
        Send(fd, "-");
    }
}

void FakeTarget::Serve(plat::SocketFd fd) {
    // Reset for each connection, so that a new client's '-' cannot bring back a frame meant for
    // the previous one.
    lastFrame_.clear();
    awaitingAck_ = false;
    std::string request;
    bool interrupt = false;
    while (!stopping_ && ReadPacket(fd, &request, &interrupt)) {
        if (interrupt) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                packets_.push_back("\x03");
            }
            // An interrupt while halted: some servers report the stop again.
            if (!options_.answerInterruptWhileHalted) continue;
            lastFrame_ = RspFrame("T02thread:1;");
            Send(fd, lastFrame_);
            awaitingAck_ = true;
            continue;
        }
        bool closeAfter = false;
        std::string reply = Answer(fd, request, &closeAfter);
        // Leaves without a reply; AcceptLoop closes the connection and waits for the next client.
        if (closeAfter) return;
        lastFrame_ = RspFrame(reply);
        Send(fd, lastFrame_);
        awaitingAck_ = true;
    }
}

// Overrides come before all built-in handling, so an overridden request has no effect on the
// simulated state: an overridden "c" starts no run, and an overridden "k" keeps the connection
// open. Prefixes are tried in sorted order, so with both "m" and "m2" present, "m" wins.
std::string FakeTarget::Answer(plat::SocketFd fd, const std::string& r, bool* closeAfter) {
    auto exact = options_.overrides.find(r);
    if (exact != options_.overrides.end()) return exact->second;
    for (const auto& [prefix, reply] : options_.prefixOverrides)
        if (r.compare(0, prefix.size(), prefix) == 0) return reply;

    if (r.rfind("qSupported", 0) == 0)
        return options_.packetSize.empty() ? "qXfer:memory-map:read-"
                                           : "PacketSize=" + options_.packetSize + ";qXfer:memory-map:read-";
    if (r == "k") {
        *closeAfter = true;
        return "";
    }
    if (r == "?") return "S05";
    if (r == "g") return ReadRegisters();
    if (r[0] == 'G') return WriteRegisters(r.substr(1)) ? "OK" : "E01";
    if (r[0] == 'P') {
        if (!options_.setRegister) return "";
        unsigned long n = std::strtoul(r.c_str() + 1, nullptr, 16);
        size_t eq = r.find('=');
        // Needs the '=' and eight digits after it: "Pf=00010000" has its '=' at 2 and is 11 long,
        // just enough, and sets the pc to 0x100.
        if (eq == std::string::npos || r.size() < eq + 9) return "E01";
        // Number 0x19 (25) follows from the "g" layout: sixteen core registers, eight
        // floating-point ones and fps come before it.
        int index = n < 16 ? static_cast<int>(n) : (n == 0x19 ? kXpsr : -1);
        if (index < 0) return "E01";
        std::lock_guard<std::mutex> lock(lock_);
        registers_[index] = ParseLe32(r.c_str() + eq + 1);
        return "OK";
    }
    if (r[0] == 'm') {
        uint32_t addr, len;
        size_t end;
        if (!ParseAddressLength(r, 1, &addr, &len, &end)) return "E01";
        std::lock_guard<std::mutex> lock(lock_);
        const uint8_t* p = MemoryAt(addr, len);
        return p ? Hex(p, len) : "E01";
    }
    if (r[0] == 'M' || r[0] == 'X') {
        // An empty reply means "not supported" in the protocol, which lets a client fall back to
        // "M".
        if (r[0] == 'X' && !options_.binaryWrites) return "";
        uint32_t addr, len;
        size_t end;
        if (!ParseAddressLength(r, 1, &addr, &len, &end) || end >= r.size() || r[end] != ':') return "E01";
        std::vector<uint8_t> bytes;
        if (r[0] == 'M') {
            // The length is checked first because Unhex trusts its count. Digits beyond len are
            // ignored.
            if (r.size() - end - 1 < 2 * static_cast<size_t>(len) || !Unhex(r.c_str() + end + 1, len, &bytes))
                return "E01";
        } else {
            for (size_t i = end + 1; i < r.size(); ++i) {
                uint8_t c = static_cast<uint8_t>(r[i]);
                // '}' marks an escaped byte, sent XORed with 0x20: "}" and 0x03 stand for '#'
                // (0x23). The length is therefore compared after decoding.
                if (c == '}' && i + 1 < r.size()) c = static_cast<uint8_t>(r[++i] ^ 0x20);
                bytes.push_back(c);
            }
            if (bytes.size() != len) return "E01";
        }
        std::lock_guard<std::mutex> lock(lock_);
        uint8_t* p = MemoryAt(addr, len);
        // A write of length zero succeeds at any address, so a client can probe for "X" without
        // touching memory.
        if (!p && len) return "E01";
        if (len) std::memcpy(p, bytes.data(), len);
        // Under the same lock as the copy, so memory and the planted addresses change together.
        NoteWriteLocked(addr, bytes);
        return "OK";
    }
    if (r.rfind("Z0,", 0) == 0 || r.rfind("z0,", 0) == 0) {
        if (!options_.softwareBreakpoints) return "";
        // Parsing stops at the comma, so the kind field is ignored. Addresses form a set: planting
        // twice equals planting once, and removing an absent one is still "OK".
        uint32_t addr = static_cast<uint32_t>(std::strtoul(r.c_str() + 3, nullptr, 16));
        std::lock_guard<std::mutex> lock(lock_);
        if (r[0] == 'Z')
            breakpoints_.insert(addr);
        else
            breakpoints_.erase(addr);
        return "OK";
    }
    if (r == "vCont?") return options_.verboseResume ? "vCont;c;C;s;S" : "";
    // Only the first action of a vCont counts, and signal numbers and thread ids are not used.
    if (r.rfind("vCont;c", 0) == 0 || r.rfind("vCont;C", 0) == 0 || r == "c" || r[0] == 'C')
        return RunUntilStop(fd, false);
    if (r.rfind("vCont;s", 0) == 0 || r.rfind("vCont;S", 0) == 0 || r == "s" || r[0] == 'S')
        return RunUntilStop(fd, true);
    if (r.rfind("Hc", 0) == 0 || r.rfind("Hg", 0) == 0) return "OK";
    if (r == "qC") return "QC1";
    if (r == "qfThreadInfo") return "m1";
    if (r == "qsThreadInfo") return "l";
    if (r.rfind("qRcmd,", 0) == 0) {
        std::vector<uint8_t> text;
        // The command is hex after the six characters of "qRcmd,": "7265736574" is "reset".
        // Decoding stops at a bad digit and the part before it is looked up.
        Unhex(r.c_str() + 6, (r.size() - 6) / 2, &text);
        std::string command(text.begin(), text.end());
        auto it = options_.monitorReplies.find(command);
        return it == options_.monitorReplies.end() ? "OK" : it->second;
    }
    return "";
}

// Blocks the serving thread until the run stops. A step moves the pc on by 2 whatever the
// instruction is, and does not count in runs_.
std::string FakeTarget::RunUntilStop(plat::SocketFd fd, bool step) {
    if (step) {
        std::lock_guard<std::mutex> lock(lock_);
        registers_[15] += 2;
        return "T05thread:" + options_.stopThread + ";";
    }
    ++runs_;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A run that stops at once is counted in runs_, but running_ never turns true for it.
        if (StopAddressesLocked().count(registers_[15])) return "T05thread:" + options_.stopThread + ";";
    }
    running_ = true;
    auto started = std::chrono::steady_clock::now();
    std::string stop;
    while (stop.empty()) {
        // This wait is also the tick of the simulated run. Bytes other than 0x03 that arrive
        // meanwhile are dropped.
        int c = ReadByteFrom(fd, 10);
        // Leaves stop empty, as no client is left to receive a stop reply.
        if (c == -1 || stopping_ || client_ != fd) break;
        if (c == 0x03) {
            std::lock_guard<std::mutex> lock(lock_);
            packets_.push_back("\x03");
            if (options_.interruptStopsAt) registers_[15] = options_.interruptStopsAt;
            stop = options_.interruptReply;
            break;
        }
        // Taken anew on each tick and not held while waiting, so that a test can read registers
        // and the log during a run.
        std::lock_guard<std::mutex> lock(lock_);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started).count();
        const std::set<uint32_t> stops = StopAddressesLocked();
        if (!stops.empty() && options_.hitBreakpointAfterMs >= 0 && elapsed >= options_.hitBreakpointAfterMs) {
            // The set is sorted, so with stops at 0x200 and 0x104 the pc becomes 0x104.
            registers_[15] = *stops.begin();
            stop = "T05thread:" + options_.stopThread + ";";
        }
    }
    running_ = false;
    return stop;
}

std::set<uint32_t> FakeTarget::StopAddressesLocked() const {
    std::set<uint32_t> stops = breakpoints_;
    stops.insert(planted_.begin(), planted_.end());
    return stops;
}

// A planted instruction covers four bytes. With one at 0x100, a two-byte write at 0x102 overlaps
// and removes it, while a write at 0x104 does not. Only a write of exactly these four bytes
// plants; the same bytes inside a longer write do not.
void FakeTarget::NoteWriteLocked(uint32_t address, const std::vector<uint8_t>& bytes) {
    static const uint8_t kPattern[4] = {0xf0, 0x01, 0xf0, 0xe7};
    // A write over a planted instruction takes it out; the instruction
    // written whole plants one.
    for (auto it = planted_.begin(); it != planted_.end();)
        it = *it + 4 > address && *it < address + bytes.size() ? planted_.erase(it) : std::next(it);
    if (bytes.size() == 4 && std::memcmp(bytes.data(), kPattern, 4) == 0) planted_.insert(address);
}

// In hex digits: 128 for the core registers, 192 for f0 to f7 and 8 for fps, so xPSR starts at 328
// and the whole is 336 long. WriteRegisters relies on these offsets.
std::string FakeTarget::ReadRegisters() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::string s;
    for (int i = 0; i < 16; ++i) s += Le32(registers_[i]);
    s += std::string(8 * 24, '0');  // f0..f7
    s += Le32(0);                   // fps
    s += Le32(registers_[kXpsr]);
    return s;
}

bool FakeTarget::WriteRegisters(const std::string& hex) {
    // Short text is refused before any register changes; the floating-point part is skipped.
    if (hex.size() < 336) return false;
    std::lock_guard<std::mutex> lock(lock_);
    for (int i = 0; i < 16; ++i) registers_[i] = ParseLe32(hex.c_str() + 8 * i);
    registers_[kXpsr] = ParseLe32(hex.c_str() + 328);
    return true;
}

// Returns null unless the whole range lies in one region; lock_ must be held. Comparing the length
// with the room left avoids an overflow of address + length: at 0x2000FFFC four bytes fit and five
// do not.
uint8_t* FakeTarget::MemoryAt(uint32_t address, size_t length) {
    if (address >= kFlashBase && address - kFlashBase <= kFlashSize && length <= kFlashSize - (address - kFlashBase))
        return flash_.data() + (address - kFlashBase);
    if (address >= kRamBase && address - kRamBase <= kRamSize && length <= kRamSize - (address - kRamBase))
        return ram_.data() + (address - kRamBase);
    return nullptr;
}

std::vector<std::string> FakeTarget::Packets() const {
    std::lock_guard<std::mutex> lock(lock_);
    return packets_;
}

bool FakeTarget::Received(const std::string& packet) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& p : packets_)
        if (p == packet) return true;
    return false;
}

size_t FakeTarget::CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const auto& p : packets_)
        if (p.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void FakeTarget::ClearLog() {
    std::lock_guard<std::mutex> lock(lock_);
    packets_.clear();
}

// n must be 0 to 16, where 16 is xPSR.
uint32_t FakeTarget::Register(int n) const {
    std::lock_guard<std::mutex> lock(lock_);
    return registers_[n];
}

void FakeTarget::SetRegister(int n, uint32_t value) {
    std::lock_guard<std::mutex> lock(lock_);
    registers_[n] = value;
}

// The cast is needed because MemoryAt is not const; nothing is written. A range outside memory
// gives an empty vector.
std::vector<uint8_t> FakeTarget::Memory(uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> lock(lock_);
    const uint8_t* p = const_cast<FakeTarget*>(this)->MemoryAt(address, length);
    return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
}

// Goes round NoteWriteLocked, so a breakpoint instruction stored this way does not stop a run. A
// range outside memory is ignored.
void FakeTarget::SetMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    uint8_t* p = MemoryAt(address, bytes.size());
    if (p) std::memcpy(p, bytes.data(), bytes.size());
}

// Holds the "Z0" addresses only, not instructions planted by memory writes.
std::set<uint32_t> FakeTarget::Breakpoints() const {
    std::lock_guard<std::mutex> lock(lock_);
    return breakpoints_;
}
