// A stand-in driver library for the qmxhost tests. Every operation answers in
// a way that shows what qmxhost passed it: the buffers, counts, numbers and
// texts come back in the results or as messages to the ListWin window.
//
// RunTarget says "running" and runs until ControlTarget 1 (halt), at most
// 30 s; a halt made before the run stops it at once. A halt made while a run is in progress
// waits until the run has reported that it stopped, so that a transcript
// with a background run has one fixed order.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "driver/qmx_driver.h"
#include "platform/window.h"

namespace {

void Say(const char* format, ...) {
    plat::WindowHandle listWin = plat::FindTopLevelWindow(plat::kDialogWindowClass, "ListWin");
    if (!listWin) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    plat::SendCopyData(listWin, 0, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

std::string OneLine(const char* text) {
    std::string s = text ? text : "(null)";
    for (char& c : s)
        if (c == '\n') c = '|';
    return s;
}

struct RunControl {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    bool haltRequested = false;
    unsigned stops = 0;
};

RunControl& Run() {
    static RunControl run;
    return run;
}

int32_t QMX_CDECL OpenSession(SessionParams* params) {
    Say("open %s\n", OneLine(params ? params->settingsText : nullptr).c_str());
    return 0;
}

int32_t QMX_CDECL CloseSession() {
    Say("close\n");
    return 0;
}

// Fills each block with the low bytes of its addresses; returns the number
// of blocks in the chain. A buffer that was not pre-filled with 0xEE is
// reported.
int32_t QMX_CDECL ReadMemoryBlocks(MemoryBlock* first) {
    int32_t blocks = 0;
    for (MemoryBlock* b = first; b; b = b->next, ++blocks) {
        for (uint32_t i = 0; i < b->count; ++i) {
            if (b->buffer[i] != 0xEE) Say("read %08x: buffer not pre-filled\n", b->address);
            b->buffer[i] = static_cast<uint8_t>(b->address + i);
        }
    }
    return blocks;
}

int32_t QMX_CDECL WriteMemoryBlocks(MemoryBlock* first) {
    for (MemoryBlock* b = first; b; b = b->next) {
        std::string hex;
        char byte[4];
        for (uint32_t i = 0; i < b->count; ++i) {
            std::snprintf(byte, sizeof byte, "%02x", b->buffer[i]);
            hex += byte;
        }
        Say("write %08x %s\n", b->address, hex.c_str());
    }
    return 0;
}

int32_t QMX_CDECL ReadRegisters(const uint32_t* numbers, uint32_t* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) values[i] = numbers[i] * 0x11111111u;
    return 0;
}

int32_t QMX_CDECL WriteRegister(const uint32_t* number, const uint32_t* value) {
    if (*number > 100) return QMX_ERR_REG_WRITE;
    Say("setreg %u=0x%08x\n", static_cast<unsigned>(*number), static_cast<unsigned>(*value));
    return 0;
}

int32_t QMX_CDECL SetBreakpoint(uint32_t address, uint32_t, uint32_t* placed) {
    if (address == 0xDEAD) return QMX_ERR_SET_BP;
    *placed = address & ~1u;
    return 0;
}

int32_t QMX_CDECL ClearBreakpoint(uint32_t address) {
    Say("clear %08x\n", static_cast<unsigned>(address));
    return 0;
}

int32_t QMX_CDECL NoOperation1() { return 1; }
int32_t QMX_CDECL NoOperation2() { return 2; }
int32_t QMX_CDECL NoOperation3() { return 3; }

int32_t QMX_CDECL RunTarget() {
    RunControl& r = Run();
    Say("running\n");
    std::unique_lock<std::mutex> hold(r.lock);
    r.running = true;
    r.changed.notify_all();
    bool halted = r.changed.wait_for(hold, std::chrono::seconds(30), [&r] { return r.haltRequested; });
    r.haltRequested = false;
    hold.unlock();
    Say(halted ? "stopped by halt\n" : "stopped by itself\n");
    hold.lock();
    r.running = false;
    ++r.stops;
    r.changed.notify_all();
    return halted ? 0 : QMX_ERR_EXECUTE;
}

void Halt() {
    RunControl& r = Run();
    std::unique_lock<std::mutex> hold(r.lock);
    unsigned stops = r.stops;
    bool wasRunning = r.running;
    r.haltRequested = true;
    r.changed.notify_all();
    if (wasRunning) r.changed.wait_for(hold, std::chrono::seconds(30), [&] { return r.stops != stops; });
}

void QMX_CDECL EditSettings(char* buffer) {
    std::strncat(buffer, "edited=1\n", 4095 - std::strlen(buffer));
}

// Sub-code 9, the tests' own: waits, silently, until a run has said
// "running" (at most 30 s).
int32_t WaitForRun() {
    RunControl& r = Run();
    std::unique_lock<std::mutex> hold(r.lock);
    return r.changed.wait_for(hold, std::chrono::seconds(30), [&r] { return r.running; }) ? 0 : 1;
}

int32_t QMX_CDECL ControlTarget(int32_t subCode, const char* text, char* reply) {
    if (subCode == 9) return WaitForRun();
    Say("control %d \"%s\"\n", static_cast<int>(subCode), text ? text : "(null)");
    switch (subCode) {
    case QMX_CONTROL_HALT:
        Halt();
        return 0;
    case QMX_CONTROL_STEP:
        return 0;
    case QMX_CONTROL_MONITOR:
        std::snprintf(reply, 1024, "echo:%s\n", text);
        return 0;
    default:
        return 1000 + subCode;
    }
}

const char* QMX_CDECL GetErrorText(int32_t code) {
    switch (code) {
    case 1: return "one\n";
    case 2: return "quote\" back\\ tab\t hi\xC4\n";
    case -5: return "minus five\n";
    default: return nullptr;
    }
}

void QMX_CDECL EmptyOperation() { Say("empty\n"); }

}  // namespace

QMX_EXPORT int32_t QMX_CDECL GetQMXVersion() { return 123; }

QMX_EXPORT void QMX_CDECL GetQMX(DriverDescriptor* d) {
    std::memset(d->description, 0, sizeof d->description);
    std::strcpy(d->description, "Fake driver for qmxhost tests");
    d->openSession = OpenSession;
    d->closeSession = CloseSession;
    d->readMemoryBlocks = ReadMemoryBlocks;
    d->writeMemoryBlocks = WriteMemoryBlocks;
    d->readRegisters = ReadRegisters;
    d->writeRegister = WriteRegister;
    d->setBreakpoint = SetBreakpoint;
    d->clearBreakpoint = ClearBreakpoint;
    d->noOperation1 = NoOperation1;
    d->noOperation2 = NoOperation2;
    d->runTarget = RunTarget;
    d->noOperation3 = NoOperation3;
    d->editSettings = EditSettings;
    d->controlTarget = ControlTarget;
    d->getErrorText = GetErrorText;
    d->emptyOperation = EmptyOperation;
}
