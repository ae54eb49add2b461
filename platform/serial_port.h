// Serial (COM) ports in the Win32 model: a port opened exclusively for
// overlapped I/O, reads that return at once with what the input queue holds,
// and a wait for the port's received-character event that ends by
// signalling an event. Ports are kept in run-time library descriptors
// (platform/device_fd.h).
//
// Windows: port N is the device "COMN" for N below 10 and "\\.\COMN" from 10
// on (the short form only reaches COM1 to COM9). Under Wine the device is
// what the prefix's dosdevices/comN entry links to.
//
// POSIX: port N is the terminal device <folder>/comN when the environment
// variable QMX_SERIAL_DEVICES names a folder (the layout of a Wine prefix's
// dosdevices folder, so one folder of links can serve both builds), and
// /dev/ttyS<N-1> otherwise (COM1 is ttyS0, as Wine maps it). The device is
// opened non-blocking, put into raw mode (a Windows port has no line
// discipline; the flow-control settings stay as the device had them), and
// kept exclusive with an advisory lock (flock) besides TIOCEXCL, which does
// not stop a privileged opener. Queue sizes belong to the kernel: asking for
// them succeeds without effect. The event wait is served by a helper thread
// that waits in poll() on the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

// Event-mask bits in the Windows coding.
constexpr uint32_t kCommEventNone = 0;
constexpr uint32_t kCommEventRxChar = 0x0001;  // EV_RXCHAR

// The device name of COM port `port` as this system opens it.
std::string SerialPortName(int port);

// Opens the device for reading and writing, without sharing, as an existing
// device, for overlapped I/O, and wraps it in a read-write descriptor.
// -1 when the device cannot be opened (missing, or held by another open).
int SerialPortOpen(const char* deviceName);

bool SerialPortSetEventMask(int fd, uint32_t mask);
// Read time-outs that make a read return at once with whatever the input
// queue holds (interval 0xFFFFFFFF, totals 0) and writes without time-out.
bool SerialPortSetReturnAtOnceTimeouts(int fd);
bool SerialPortSetQueueSizes(int fd, uint32_t inputBytes, uint32_t outputBytes);

// The line settings of Open's parameter, in the Windows coding: stop bits
// 0 = one, 1 = one and a half, 2 = two; parity 0 none, 1 odd, 2 even,
// 3 mark, 4 space.
struct SerialLineSettings {
    uint32_t baudRate;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t parity;
};
// Reads the port's line settings, replaces these four and writes them back;
// everything else stays as the port had it. POSIX accepts the standard baud
// rates only, and one and a half stop bits only with five data bits.
bool SerialPortSetLine(int fd, const SerialLineSettings& line);

bool SerialPortPurgeTransmit(int fd);
bool SerialPortPurgeReceive(int fd);

// Bytes waiting in the port's input queue (Windows: ClearCommError, which
// also clears a line error that would hold up reads). -1 when the status
// cannot be read.
int SerialPortQueuedInput(int fd);

// Reads at most maxBytes of what the input queue holds now, without waiting
// for more: an overlapped read with its own event, waited for when pending.
// The count (0 when the queue is empty) or -1. On Windows the read asks for
// no more than the queue holds, because Wine lets an overlapped read with the
// return-at-once time-outs wait for data.
int SerialPortRead(int fd, void* buffer, int maxBytes);

// Writes all bytes with one overlapped write, waiting for it when pending.
// The count written or -1.
int SerialPortWrite(int fd, const void* data, int length);

// The pending port-event wait of one open port: the overlapped record with
// its event (manual reset, created non-signalled). The mask word that the
// wait fills in belongs to the caller and must outlive the wait.
class CommEventWait {
public:
    enum StartResult { kStartFailed = -1, kCompleted = 0, kPending = 1 };

    // Null when the event cannot be created.
    static std::unique_ptr<CommEventWait> Create(int fd);
    ~CommEventWait();  // ends a pending wait first (as Cancel does)
    CommEventWait(const CommEventWait&) = delete;
    CommEventWait& operator=(const CommEventWait&) = delete;

    // Signalled when a pending wait ends.
    const Event& event() const;

    // Starts a wait for an event of the port's mask into *mask. kCompleted:
    // it ended at once; kPending: the event is signalled when it ends.
    //
    // A port whose waits end without a received-character event although
    // nobody changed the mask cannot wait for events at all (Wine on a
    // pseudo-terminal, which has no modem lines); once Finish has seen that,
    // the wait is served by polling the input queue every 10 ms instead, so
    // the reader does not spin on waits that end at once.
    StartResult Start(uint32_t* mask);

    // Collects the result of a wait that has ended (its event was seen
    // signalled). Returns the mask it reported, 0 when it failed.
    uint32_t Finish();

    // Makes a pending wait end and waits (bounded) until it has, so that the
    // record and the mask word may go.
    void Cancel();

    struct Impl;

private:
    explicit CommEventWait(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// For tests and tools that stand up ports on the Unix system underneath: the
// Unix folder in which COM port N is the entry "comN" (a link to a device).
// Windows under Wine: the prefix's dosdevices folder. POSIX: the folder of
// QMX_SERIAL_DEVICES. Empty when ports are not named through such a folder
// (Windows without Wine; POSIX without the variable).
std::string SerialPortLinkFolder();
// POSIX: makes this process name its ports through the folder (sets
// QMX_SERIAL_DEVICES). Windows: the folder is Wine's; returns false.
bool SetSerialPortLinkFolder(const char* unixFolder);
// False where a second open of a port that is held open succeeds (Wine keeps
// no serial device exclusive).
bool SerialPortsAreExclusive();

}  // namespace plat
