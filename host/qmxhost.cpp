// qmxhost: a small host for the debug driver, driven by a script of commands.
//
//   qmxhost [--driver PATH] [--settings FILE] [--script FILE]
//
// It loads the driver library by path as the IDE does, calls GetQMXVersion
// and GetQMX on a zero-filled 0x200-byte descriptor, owns the output window
// ("ListWin", a top-level dialog-class window) and then calls the
// descriptor's operations as the commands say. Commands are read one a line
// from --script FILE or standard input; blank lines and lines starting with
// '#' are skipped.
//
// Every output line is written whole and flushed at once under one lock:
//   ListWin: TEXT     a message that reached the output window (one trailing
//                     line feed removed), from whichever thread sent it
//   ...               the lines a command prints, then
//   = RESULT          the last line of every command
// Unknown commands and bad arguments print "error: ..." on standard error and
// end the program with status 2. A driver, settings file or script that
// cannot be loaded ends it with status 1. Otherwise the status is 0.
//
// The settings text (--settings, default empty) is what "open" hands to
// OpenSession; "settings" lets the driver edit it and, like the IDE, keeps
// the rewritten text for later sessions.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/qmx_driver.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process_stats.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCannotRun = 1;
constexpr int kExitUsage = 2;

constexpr size_t kDescriptorSize = 0x200;
constexpr size_t kSettingsBufferSize = 4096;
constexpr size_t kReplyBufferSize = 1024;
constexpr uint8_t kReadFill = 0xEE;
// A guard against a typo allocating gigabytes: far above any real transfer.
constexpr uint64_t kMaxReadBytes = 64u << 20;

const char kUsage[] = "usage: qmxhost [--driver PATH] [--settings FILE] [--script FILE]";

// ---------------------------------------------------------------- output

// The one lock of every output line: the ListWin window's thread, the command
// loop and a background run all write through here.
class HostOutput {
public:
    void Lines(const std::vector<std::string>& lines) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const std::string& line : lines) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }

    void Line(const std::string& line) { Lines({line}); }

    void Error(const std::string& message) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", message.c_str());
        std::fflush(stderr);
    }

private:
    std::mutex lock_;
};

// ---------------------------------------------------------------- text helpers

// C escapes: \n, \\, \" and \xNN for every other byte outside printable ASCII.
std::string CEscape(const char* text, size_t length) {
    std::string out;
    out.reserve(length + 8);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string Quoted(const char* text, size_t length) { return "\"" + CEscape(text, length) + "\""; }

std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HasHexPrefix(const std::string& text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool ParseUnsigned(const std::string& digits, int base, uint64_t limit, uint64_t* value) {
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0 || d >= base) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

// Addresses and values: hex with or without 0x.
bool ParseHex32(const std::string& text, uint32_t* value) {
    uint64_t v = 0;
    if (!ParseUnsigned(HasHexPrefix(text) ? text.substr(2) : text, 16, 0xFFFFFFFFu, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Counts: decimal, or hex with 0x.
bool ParseCount(const std::string& text, uint64_t limit, uint64_t* value) {
    return HasHexPrefix(text) ? ParseUnsigned(text.substr(2), 16, limit, value)
                              : ParseUnsigned(text, 10, limit, value);
}

bool ParseCount32(const std::string& text, uint32_t* value) {
    uint64_t v = 0;
    if (!ParseCount(text, 0xFFFFFFFFu, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Result codes and sub-codes: signed 32-bit, decimal or hex with 0x.
bool ParseCode(const std::string& text, int32_t* value) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    if (!ParseCount(negative ? text.substr(1) : text, negative ? 0x80000000u : 0xFFFFFFFFu, &v))
        return false;
    // 0x80000000..0xFFFFFFFF written as hex are the negative codes' bit patterns.
    *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->resize(text.size() / 2);
    for (size_t i = 0; i < bytes->size(); ++i) {
        int hi = HexDigit(text[2 * i]);
        int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*bytes)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One script line split into words; the text after a word stays available
// as it was written, for commands that take the rest of the line.
class CommandLine {
public:
    explicit CommandLine(std::string text) : text_(std::move(text)) {
        size_t i = 0;
        while (i < text_.size()) {
            while (i < text_.size() && IsBlank(text_[i])) ++i;
            if (i == text_.size()) break;
            size_t start = i;
            while (i < text_.size() && !IsBlank(text_[i])) ++i;
            starts_.push_back(start);
            words_.push_back(text_.substr(start, i - start));
        }
    }
    size_t size() const { return words_.size(); }
    const std::string& word(size_t i) const { return words_[i]; }
    // The text from word i to the end of the line, as it stands (a command
    // text may end in blanks: "monitor " with nothing after it is one).
    std::string RestFrom(size_t i) const {
        if (i >= words_.size()) return std::string();
        return text_.substr(starts_[i]);
    }

private:
    std::string text_;
    std::vector<std::string> words_;
    std::vector<size_t> starts_;
};

// The arguments of one command: the words after its name.
class Args {
public:
    Args(const CommandLine& line, size_t first) : line_(line), first_(first) {}
    size_t size() const { return line_.size() - first_; }
    const std::string& operator[](size_t i) const { return line_.word(first_ + i); }
    std::string RestFrom(size_t i) const { return line_.RestFrom(first_ + i); }

private:
    const CommandLine& line_;
    size_t first_;
};

// ---------------------------------------------------------------- the host

// What one command produced: its lines, its result, the wall and CPU time
// spent inside driver operations, or why its arguments were refused.
struct Reply {
    std::vector<std::string> lines;
    std::string result;
    bool silent = false;       // prints nothing at all ("run &")
    uint64_t elapsedUs = 0;
    uint64_t cpuUs = 0;  // of the whole process: the driver's threads too
    std::string error;

    bool Fail(std::string why) {
        error = std::move(why);
        return false;
    }
    bool Code(int32_t code) {
        result = std::to_string(code);
        return true;
    }
};

// Measures the wall time of the operation calls inside its scope, and the
// CPU time all threads of the process used meanwhile (the CPU clock is read
// outside the wall clock's span, so that its own cost stays out of the
// wall time).
class OperationTimer {
public:
    explicit OperationTimer(Reply& reply)
        : reply_(reply), cpuStart_(plat::CpuUsOfThisProcess()), start_(plat::MonotonicUs()) {}
    ~OperationTimer() {
        reply_.elapsedUs += plat::MonotonicUs() - start_;
        const uint64_t cpuEnd = plat::CpuUsOfThisProcess();
        if (cpuEnd > cpuStart_) reply_.cpuUs += cpuEnd - cpuStart_;
    }
    OperationTimer(const OperationTimer&) = delete;
    OperationTimer& operator=(const OperationTimer&) = delete;

private:
    Reply& reply_;
    uint64_t cpuStart_;
    uint64_t start_;
};

// RunTarget on a second host thread, for "run &" and "wait".
class BackgroundRun {
public:
    ~BackgroundRun() {
        // Only reached when no run is pending (see ExitNow).
        if (thread_) plat::WaitOne(thread_, plat::kInfinite);
    }

    bool pending() const { return pending_; }

    bool Start(RunTargetFn run) {
        run_ = run;
        started_ = plat::Event::Create(true, false);
        thread_ = plat::Thread::Create(&BackgroundRun::Main, this, false);
        if (!thread_) return false;
        // Let the run begin before the script goes on, so that a command that
        // follows sees the target running as soon as the driver can.
        plat::WaitOne(started_, plat::kInfinite);
        pending_ = true;
        return true;
    }

    int32_t Wait() {
        plat::WaitOne(thread_, plat::kInfinite);
        thread_.Close();
        pending_ = false;
        return result_;
    }

private:
    static unsigned Main(void* arg) {
        auto* self = static_cast<BackgroundRun*>(arg);
        self->started_.Set();
        self->result_ = self->run_();
        return 0;
    }

    RunTargetFn run_ = nullptr;
    int32_t result_ = 0;  // written by the thread, read after its end
    bool pending_ = false;
    plat::Event started_;
    plat::Thread thread_;
};

struct Host {
    DriverDescriptor* descriptor = nullptr;
    GetQMXVersionFn getVersion = nullptr;
    std::string settingsText;
    BackgroundRun backgroundRun;
};

// ---------------------------------------------------------------- commands

using Handler = bool (*)(Host& host, const Args& args, Reply& reply);

struct CommandEntry {
    const char* name;
    Handler handler;
    const char* usage;
};

bool NeedArgs(const Args& args, size_t minimum, size_t maximum, Reply& reply) {
    if (args.size() >= minimum && args.size() <= maximum) return true;
    return reply.Fail("wrong number of arguments");
}

bool CmdVersion(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    int32_t version;
    {
        OperationTimer timer(reply);
        version = host.getVersion();
    }
    return reply.Code(version);
}

bool CmdDescribe(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    const char* text = host.descriptor->description;
    reply.result.assign(text, strnlen(text, QMX_DESCRIPTION_AREA));
    return true;
}

bool CmdErrorText(Host& host, const Args& args, Reply& reply) {
    int32_t code;
    if (!NeedArgs(args, 1, 1, reply)) return false;
    if (!ParseCode(args[0], &code)) return reply.Fail("bad code '" + args[0] + "'");
    const char* text;
    {
        OperationTimer timer(reply);
        text = host.descriptor->getErrorText(code);
    }
    reply.result = text ? Quoted(text, std::strlen(text)) : "null";
    return true;
}

bool CmdSlot(Host& host, const Args& args, Reply& reply) {
    uint32_t offset;
    if (!NeedArgs(args, 1, 1, reply)) return false;
    if (!ParseHex32(args[0], &offset)) return reply.Fail("bad offset '" + args[0] + "'");
    DriverDescriptor* d = host.descriptor;
    // Offsets of the 32-bit layout; the fields are pointer-sized natively.
    const struct {
        uint32_t offset;
        NoOperationFn DriverDescriptor::*slot;
    } noOperations[] = {
        {0x120, &DriverDescriptor::noOperation1},
        {0x124, &DriverDescriptor::noOperation2},
        {0x12C, &DriverDescriptor::noOperation3},
    };
    for (const auto& n : noOperations) {
        if (n.offset != offset) continue;
        int32_t result;
        {
            OperationTimer timer(reply);
            result = (d->*n.slot)();
        }
        return reply.Code(result);
    }
    if (offset != 0x13C) return reply.Fail("no no-operation slot at " + args[0] + " (0x120, 0x124, 0x12C, 0x13C)");
    {
        OperationTimer timer(reply);
        d->emptyOperation();
    }
    reply.result = "void";
    return true;
}

bool CmdOpen(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    SessionParams params;
    std::memset(&params, 0, sizeof params);
    params.settingsText = host.settingsText.c_str();
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->openSession(&params);
    }
    return reply.Code(code);
}

bool CmdClose(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->closeSession();
    }
    return reply.Code(code);
}

// A chain of MemoryBlock records over buffers this object owns.
class BlockChain {
public:
    void Add(uint32_t address, std::vector<uint8_t> bytes) {
        buffers_.push_back(std::move(bytes));
        MemoryBlock block;
        std::memset(&block, 0, sizeof block);
        block.address = address;
        blocks_.push_back(block);
    }
    // Links the records; the chain must not change afterwards.
    MemoryBlock* Link() {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            blocks_[i].buffer = buffers_[i].data();
            blocks_[i].count = static_cast<uint32_t>(buffers_[i].size());
            blocks_[i].next = i + 1 < blocks_.size() ? &blocks_[i + 1] : nullptr;
        }
        return blocks_.empty() ? nullptr : &blocks_[0];
    }
    size_t size() const { return blocks_.size(); }
    uint32_t address(size_t i) const { return blocks_[i].address; }
    const std::vector<uint8_t>& bytes(size_t i) const { return buffers_[i]; }

private:
    std::vector<MemoryBlock> blocks_;
    std::vector<std::vector<uint8_t>> buffers_;
};

bool CmdRead(Host& host, const Args& args, Reply& reply) {
    if (args.size() == 0 || args.size() % 2 != 0) return reply.Fail("expected ADDR COUNT pairs");
    BlockChain chain;
    uint64_t total = 0;
    for (size_t i = 0; i < args.size(); i += 2) {
        uint32_t address;
        uint64_t count;
        if (!ParseHex32(args[i], &address)) return reply.Fail("bad address '" + args[i] + "'");
        if (!ParseCount(args[i + 1], 0xFFFFFFFFu, &count)) return reply.Fail("bad count '" + args[i + 1] + "'");
        total += count;
        if (total > kMaxReadBytes) return reply.Fail("more than 64 MiB in one read");
        chain.Add(address, std::vector<uint8_t>(static_cast<size_t>(count), kReadFill));
    }
    MemoryBlock* first = chain.Link();
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->readMemoryBlocks(first);
    }
    for (size_t i = 0; i < chain.size(); ++i)
        reply.lines.push_back(Hex8(chain.address(i)) + ": " + HexBytes(chain.bytes(i).data(), chain.bytes(i).size()));
    return reply.Code(code);
}

bool CmdWrite(Host& host, const Args& args, Reply& reply) {
    if (args.size() == 0 || args.size() % 2 != 0) return reply.Fail("expected ADDR HEX pairs");
    BlockChain chain;
    for (size_t i = 0; i < args.size(); i += 2) {
        uint32_t address;
        std::vector<uint8_t> bytes;
        if (!ParseHex32(args[i], &address)) return reply.Fail("bad address '" + args[i] + "'");
        if (!ParseHexBytes(args[i + 1], &bytes)) return reply.Fail("bad hex bytes '" + args[i + 1] + "'");
        chain.Add(address, std::move(bytes));
    }
    MemoryBlock* first = chain.Link();
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->writeMemoryBlocks(first);
    }
    return reply.Code(code);
}

bool CmdRegs(Host& host, const Args& args, Reply& reply) {
    if (args.size() == 0) return reply.Fail("expected register numbers");
    std::vector<uint32_t> numbers(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        if (!ParseCount32(args[i], &numbers[i])) return reply.Fail("bad register number '" + args[i] + "'");
    std::vector<uint32_t> values(numbers.size(), 0);
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->readRegisters(numbers.data(), values.data(), static_cast<uint32_t>(numbers.size()));
    }
    for (size_t i = 0; i < numbers.size(); ++i)
        reply.lines.push_back("r" + std::to_string(numbers[i]) + "=0x" + Hex8(values[i]));
    return reply.Code(code);
}

bool CmdSetReg(Host& host, const Args& args, Reply& reply) {
    uint32_t number, value;
    if (!NeedArgs(args, 2, 2, reply)) return false;
    if (!ParseCount32(args[0], &number)) return reply.Fail("bad register number '" + args[0] + "'");
    if (!ParseHex32(args[1], &value)) return reply.Fail("bad value '" + args[1] + "'");
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->writeRegister(&number, &value);
    }
    return reply.Code(code);
}

bool CmdBreak(Host& host, const Args& args, Reply& reply) {
    uint32_t address;
    if (!NeedArgs(args, 1, 1, reply)) return false;
    if (!ParseHex32(args[0], &address)) return reply.Fail("bad address '" + args[0] + "'");
    uint32_t placed = 0;
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->setBreakpoint(address, 0, &placed);
    }
    if (code == QMX_OK) reply.lines.push_back("placed=0x" + Hex8(placed));
    return reply.Code(code);
}

bool CmdClear(Host& host, const Args& args, Reply& reply) {
    uint32_t address;
    if (!NeedArgs(args, 1, 1, reply)) return false;
    if (!ParseHex32(args[0], &address)) return reply.Fail("bad address '" + args[0] + "'");
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->clearBreakpoint(address);
    }
    return reply.Code(code);
}

bool CmdRun(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 1, reply)) return false;
    bool background = args.size() == 1;
    if (background && args[0] != "&") return reply.Fail("expected '&' or nothing after run");
    if (host.backgroundRun.pending()) return reply.Fail("a background run is still pending (use wait)");
    if (background) {
        reply.silent = true;
        OperationTimer timer(reply);
        if (!host.backgroundRun.Start(host.descriptor->runTarget)) return reply.Fail("cannot start a host thread");
        return true;
    }
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->runTarget();
    }
    return reply.Code(code);
}

bool CmdWait(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    if (!host.backgroundRun.pending()) return reply.Fail("no background run to wait for");
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.backgroundRun.Wait();
    }
    return reply.Code(code);
}

bool Control(Host& host, int32_t subCode, const std::string& text, Reply& reply) {
    std::vector<char> replyBuffer(kReplyBufferSize, '\0');
    int32_t code;
    {
        OperationTimer timer(reply);
        code = host.descriptor->controlTarget(subCode, text.c_str(), replyBuffer.data());
    }
    if (subCode == QMX_CONTROL_MONITOR)
        reply.lines.push_back("reply=" + Quoted(replyBuffer.data(), strnlen(replyBuffer.data(), replyBuffer.size())));
    return reply.Code(code);
}

bool CmdHalt(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    return Control(host, QMX_CONTROL_HALT, std::string(), reply);
}

bool CmdStep(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    return Control(host, QMX_CONTROL_STEP, std::string(), reply);
}

bool CmdControl(Host& host, const Args& args, Reply& reply) {
    int32_t subCode;
    if (args.size() == 0) return reply.Fail("expected a sub-code");
    if (!ParseCode(args[0], &subCode)) return reply.Fail("bad sub-code '" + args[0] + "'");
    return Control(host, subCode, args.RestFrom(1), reply);
}

bool CmdMonitor(Host& host, const Args& args, Reply& reply) {
    // Without a text this sends "monitor " alone: an empty command.
    return Control(host, QMX_CONTROL_MONITOR, "monitor " + args.RestFrom(0), reply);
}

bool CmdSettings(Host& host, const Args& args, Reply& reply) {
    if (!NeedArgs(args, 0, 0, reply)) return false;
    if (host.settingsText.size() >= kSettingsBufferSize)
        return reply.Fail("the settings text does not fit the 4096-byte settings buffer");
    std::vector<char> buffer(kSettingsBufferSize, '\0');
    std::memcpy(buffer.data(), host.settingsText.data(), host.settingsText.size());
    {
        OperationTimer timer(reply);
        host.descriptor->editSettings(buffer.data());
    }
    host.settingsText.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    reply.lines.push_back("settings=" + Quoted(host.settingsText.data(), host.settingsText.size()));
    reply.result = "void";
    return true;
}

bool CmdSleep(Host&, const Args& args, Reply& reply) {
    uint32_t ms;
    if (!NeedArgs(args, 1, 1, reply)) return false;
    if (!ParseCount32(args[0], &ms)) return reply.Fail("bad time '" + args[0] + "'");
    {
        OperationTimer timer(reply);
        plat::SleepMs(ms);
    }
    return reply.Code(0);
}

const CommandEntry kCommands[] = {
    {"version", CmdVersion, "version"},
    {"describe", CmdDescribe, "describe"},
    {"errortext", CmdErrorText, "errortext CODE"},
    {"slot", CmdSlot, "slot OFFSET"},
    {"open", CmdOpen, "open"},
    {"close", CmdClose, "close"},
    {"read", CmdRead, "read ADDR COUNT [ADDR COUNT]..."},
    {"write", CmdWrite, "write ADDR HEX [ADDR HEX]..."},
    {"regs", CmdRegs, "regs N [N]..."},
    {"setreg", CmdSetReg, "setreg N VALUE"},
    {"break", CmdBreak, "break ADDR"},
    {"clear", CmdClear, "clear ADDR"},
    {"run", CmdRun, "run [&]"},
    {"wait", CmdWait, "wait"},
    {"halt", CmdHalt, "halt"},
    {"step", CmdStep, "step"},
    {"control", CmdControl, "control SUB [TEXT]"},
    {"monitor", CmdMonitor, "monitor TEXT"},
    {"settings", CmdSettings, "settings"},
    {"sleep", CmdSleep, "sleep MS"},
};

const CommandEntry* FindCommand(const std::string& name) {
    for (const CommandEntry& entry : kCommands)
        if (name == entry.name) return &entry;
    return nullptr;
}

// Runs one script line; false with *error set when it was refused.
bool Execute(Host& host, HostOutput& output, const CommandLine& line, std::string* error) {
    // "time COMMAND..." adds the operation's wall time and the process's CPU
    // time meanwhile before the result.
    bool timed = line.word(0) == "time";
    size_t nameIndex = timed ? 1 : 0;
    if (nameIndex >= line.size()) {
        *error = "usage: time COMMAND...";
        return false;
    }
    const CommandEntry* entry = FindCommand(line.word(nameIndex));
    if (!entry) {
        *error = "unknown command '" + line.word(nameIndex) + "'";
        return false;
    }
    Reply reply;
    if (!entry->handler(host, Args(line, nameIndex + 1), reply)) {
        *error = std::string(entry->name) + ": " + reply.error + " (usage: " + entry->usage + ")";
        return false;
    }
    if (reply.silent) return true;
    if (timed) {
        reply.lines.push_back("time_us=" + std::to_string(reply.elapsedUs));
        reply.lines.push_back("cpu_us=" + std::to_string(reply.cpuUs));
    }
    reply.lines.push_back("= " + reply.result);
    output.Lines(reply.lines);
    return true;
}

// ---------------------------------------------------------------- start-up

struct Options {
    std::string driverPath;
    std::string settingsPath;
    std::string scriptPath;
};

enum class OptionsResult { Run, Help, Bad };

OptionsResult ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return OptionsResult::Help;
        std::string* target = arg == "--driver"     ? &options->driverPath
                              : arg == "--settings" ? &options->settingsPath
                              : arg == "--script"   ? &options->scriptPath
                                                    : nullptr;
        if (!target) {
            *error = "unknown argument '" + arg + "'";
            return OptionsResult::Bad;
        }
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return OptionsResult::Bad;
        }
        *target = argv[++i];
    }
    return OptionsResult::Run;
}

std::string DefaultDriverPath() {
    std::string folder = plat::ExecutableDirectory();
    char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder + separator + plat::kDriverLibraryName;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char chunk[4096];
    size_t n;
    bytes->clear();
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->append(chunk, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// One line without its line feed (and a carriage return before it); false at
// the end of the input.
bool ReadLine(FILE* in, std::string* line) {
    line->clear();
    char chunk[4096];
    bool any = false;
    while (std::fgets(chunk, sizeof chunk, in)) {
        any = true;
        line->append(chunk);
        if (!line->empty() && line->back() == '\n') break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return any;
}

bool IsSkipped(const std::string& line) {
    size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos || line[first] == '#';
}

bool AllSlotsFilled(const DriverDescriptor& d) {
    const void* slots[] = {
        reinterpret_cast<const void*>(d.openSession),       reinterpret_cast<const void*>(d.closeSession),
        reinterpret_cast<const void*>(d.readMemoryBlocks),  reinterpret_cast<const void*>(d.writeMemoryBlocks),
        reinterpret_cast<const void*>(d.readRegisters),     reinterpret_cast<const void*>(d.writeRegister),
        reinterpret_cast<const void*>(d.setBreakpoint),     reinterpret_cast<const void*>(d.clearBreakpoint),
        reinterpret_cast<const void*>(d.noOperation1),      reinterpret_cast<const void*>(d.noOperation2),
        reinterpret_cast<const void*>(d.runTarget),         reinterpret_cast<const void*>(d.noOperation3),
        reinterpret_cast<const void*>(d.editSettings),      reinterpret_cast<const void*>(d.controlTarget),
        reinterpret_cast<const void*>(d.getErrorText),      reinterpret_cast<const void*>(d.emptyOperation),
    };
    for (const void* slot : slots)
        if (!slot) return false;
    return true;
}

// Leaves at once while a background run is still inside the driver: the
// library cannot be unloaded under a running thread.
[[noreturn]] void ExitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// A loaded machine has been seen to refuse the window once in a while: a few
// attempts with a short back-off; *systemError holds the last refusal's code.
std::unique_ptr<plat::HostWindow> CreateListWin(HostOutput& output, uint32_t* systemError) {
    plat::HostWindow::Callbacks callbacks;
    callbacks.onCopyData = [&output](uintptr_t, const void* data, uint32_t size) {
        const char* text = static_cast<const char*>(data);
        size_t length = text ? strnlen(text, size) : 0;
        if (length > 0 && text[length - 1] == '\n') --length;
        output.Line("ListWin: " + std::string(text ? text : "", length));
    };
    constexpr int kAttempts = 5;
    unsigned backOffMs = 20;
    for (int attempt = 1;; ++attempt, backOffMs *= 2) {
        if (auto window = plat::HostWindow::Create("ListWin", callbacks, systemError)) return window;
        if (attempt == kAttempts) return nullptr;
        plat::SleepMs(backOffMs);
    }
}

int RunScript(Host& host, HostOutput& output, FILE* in) {
    std::string text;
    for (unsigned number = 1; ReadLine(in, &text); ++number) {
        if (IsSkipped(text)) continue;
        std::string error;
        if (!Execute(host, output, CommandLine(text), &error)) {
            output.Error("line " + std::to_string(number) + ": " + error);
            if (host.backgroundRun.pending()) ExitNow(kExitUsage);
            return kExitUsage;
        }
    }
    if (host.backgroundRun.pending()) ExitNow(kExitOk);
    return kExitOk;
}

int Main(int argc, char** argv) {
    plat::SetBinaryStandardStreams();
    HostOutput output;
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, &options, &error)) {
    case OptionsResult::Help:
        std::printf("%s\n", kUsage);
        return kExitOk;
    case OptionsResult::Bad:
        output.Error(error + "\n" + kUsage);
        return kExitUsage;
    case OptionsResult::Run:
        break;
    }

    Host host;
    if (!options.settingsPath.empty() && !ReadWholeFile(options.settingsPath, &host.settingsText)) {
        output.Error("cannot read the settings file '" + options.settingsPath + "'");
        return kExitCannotRun;
    }
    FILE* script = stdin;
    if (!options.scriptPath.empty() && !(script = std::fopen(options.scriptPath.c_str(), "rb"))) {
        output.Error("cannot open the script '" + options.scriptPath + "'");
        return kExitCannotRun;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> scriptCloser(script == stdin ? nullptr : script, &std::fclose);

    // The window outlives the library, whose unloading may still report.
    uint32_t windowError = 0;
    std::unique_ptr<plat::HostWindow> listWin = CreateListWin(output, &windowError);
    if (!listWin) {
        output.Error("cannot create the ListWin window (system error " + std::to_string(windowError) + ")");
        return kExitCannotRun;
    }

    std::string driverPath = options.driverPath.empty() ? DefaultDriverPath() : options.driverPath;
    plat::LoadedLibrary library;
    if (!library.Open(driverPath)) {
        output.Error("cannot load the driver '" + driverPath + "': " + library.Error());
        return kExitCannotRun;
    }
    host.getVersion = reinterpret_cast<GetQMXVersionFn>(library.Symbol("GetQMXVersion"));
    auto getQMX = reinterpret_cast<GetQMXFn>(library.Symbol("GetQMX"));
    if (!host.getVersion || !getQMX) {
        output.Error("the driver '" + driverPath + "' lacks GetQMXVersion or GetQMX");
        return kExitCannotRun;
    }

    alignas(8) static unsigned char descriptorBytes[kDescriptorSize];
    static_assert(sizeof(DriverDescriptor) <= kDescriptorSize, "descriptor area too small");
    std::memset(descriptorBytes, 0, sizeof descriptorBytes);
    host.descriptor = reinterpret_cast<DriverDescriptor*>(descriptorBytes);
    host.getVersion();
    getQMX(host.descriptor);
    if (!AllSlotsFilled(*host.descriptor)) {
        output.Error("the driver '" + driverPath + "' left descriptor slots empty");
        return kExitCannotRun;
    }

    return RunScript(host, output, script);
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
