// CGDBServerProtocol: the GDB Remote Serial Protocol client behind CRDP.
// Its procedures are spread by concern over packets.cpp (framing),
// support_table.cpp, memory.cpp, registers.cpp / layouts.cpp,
// execution.cpp, breakpoints.cpp, monitor.cpp, queries.cpp and
// connection.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rsp/rdp.h"

class CSerial;
struct SerialCell;

// Support states of one optional packet.
constexpr int32_t SUPPORT_UNKNOWN = 0;
constexpr int32_t SUPPORT_YES = 1;
constexpr int32_t SUPPORT_NO = 2;

// Reply classes.
constexpr int REPLY_ERROR = 0;
constexpr int REPLY_OK = 1;
constexpr int REPLY_EMPTY = 2;

struct PacketConfig {
    const char* name;
    const char* title;
    int32_t mode;      // 0 learn, 1 assume supported, 2 assume not supported
    int32_t support;   // SUPPORT_*
};

// Rows of the support table.
enum PacketRow {
    PACKET_VCONT = 0,
    PACKET_X = 1,
    PACKET_QSYMBOL = 2,
    PACKET_P = 3,
    PACKET_p = 4,
    PACKET_Z0 = 5,
    PACKET_Z1 = 6,
    PACKET_Z2 = 7,
    PACKET_Z3 = 8,
    PACKET_Z4 = 9,
    PACKET_QXFER_AUXV = 10,
    PACKET_QXFER_LIBRARIES = 11,
    PACKET_QXFER_MEMORY_MAP = 12,
    PACKET_QGETTLSADDR = 13,
    PACKET_QSUPPORTED = 14,
    PACKET_ROWS = 15
};

struct RegLayout {
    const char* name;
    std::map<uint32_t, uint32_t> imageOffsets;  // host number -> first hex digit in the "g" reply
    std::map<uint32_t, uint32_t> pNumbers;      // host number -> "P" register number
    uint32_t registerSize;
    uint8_t breakpointPattern[4];
};

// The constant layout table ("ARM9", "CM3"); null when the name is unknown.
const RegLayout* FindRegLayout(const char* name);

struct HostRegisterPlace;
// The layout "target.xml": the host registers a target description holds.
RegLayout DescribedRegLayout(const std::vector<HostRegisterPlace>& places);

// ReadChar results besides a byte value 0..255.
constexpr int RSP_READ_ERROR = -1;
constexpr int RSP_READ_TIMEOUT = -2;
// AwaitAck's result for a '+'.
constexpr int RSP_ACKED = 1;
// Transmissions of one request before putpkt gives up on its acknowledgement.
constexpr int RSP_TRANSMISSIONS_PER_PACKET = 4;

// Bounds that hold whatever a server sends. Every request of the client fits
// in RSP_MIN_PACKET_SIZE bytes (the library-list request needs about 44), so
// an announced "PacketSize" below it is raised to it; one above
// RSP_MAX_PACKET_SIZE is lowered to it. One received frame holds at most
// RSP_MAX_FRAME_LENGTH data bytes after run-length expansion (room for a
// reply that fills a request of the largest packet size, twice over), so
// the packet buffer never grows past RSP_MAX_FRAME_LENGTH + 1 bytes. The
// same number bounds the stray bytes skipped while a frame or an
// acknowledgement is awaited.
constexpr int32_t RSP_MIN_PACKET_SIZE = 64;
constexpr int32_t RSP_MAX_PACKET_SIZE = 0x10000;
constexpr int32_t RSP_MAX_FRAME_LENGTH = 2 * RSP_MAX_PACKET_SIZE;

// The stop status of RemoteWait.
struct StopStatus {
    int kind = 0;      // 0 exited, 1 stopped, 2 terminated
    int signal = 0;
    int32_t thread = -1;
};

class CGDBServerProtocol : public CRDP {
public:
    CGDBServerProtocol();
    ~CGDBServerProtocol() override;

    void SetTransportHolder(SerialCell* cell) { transportHolder = cell; }

    // CRDP
    int Open(int reserved) override;
    int Close() override;
    int ReadMem(const RdpMemBlock* block) override;
    int WriteMem(const RdpMemBlock* block) override;
    int FetchReg(const RdpRegFetch* request) override;
    int StoreReg(const RdpRegStore* request) override;
    int InsertBP(RdpBreakpoint* breakpoint) override;
    int RemoveBP(const RdpBreakpoint* breakpoint) override;
    int Execute(RdpRunRequest* request) override;
    int Step(RdpRunRequest* request) override;
    int Halt() override;
    int Command(uint32_t kind, uintptr_t argument, char* output) override;

    // ---- packet layer
    int ReadChar(int timeoutMs);
    int putpkt(const char* data, int length);
    int getpkt(bool forever);
    void WriteByte(uint8_t byte);
    // putpkt's pieces: the frame of a request, one transmission of it, and
    // the wait for its acknowledgement (RSP_ACKED, RSP_READ_TIMEOUT for a
    // '-' or no answer, RSP_READ_ERROR).
    static std::string Frame(const char* data, int length);
    bool WriteFrame(const std::string& frame);
    int AwaitAck();
    // After the '$' of a reply: its length, or -1 (packet buffer ends in NUL).
    int ReadFrame();
    // After a '$' seen while an acknowledgement is awaited: bytes consumed.
    int SkipFrame();
    // The CSerial in the holder cell at this moment, or null.
    CSerial* CurrentSerial() const;
    const char* packet() const { return packetBuffer.data(); }

    // ---- support table
    void InitSupportTable();
    int PacketOk(const char* reply, int row);
    bool QuerySupported();
    // The packet size from which request lengths are computed: never more
    // than the server announced it accepts, kept within RSP_MIN_PACKET_SIZE
    // .. RSP_MAX_PACKET_SIZE. A server announcing less than the minimum gets
    // requests of the minimum size: below it not every request would fit.
    // "G" carries the whole register image and cannot be split, so it is the
    // one request not sized by this.
    int32_t RequestPacketSize() const;

    // ---- registers
    bool RefreshRegisterImage();
    int DoStoreReg(const RdpRegStore* request);
    // Reads the server's target description and selects its layout; false
    // (the layout unchanged) when it cannot be read or used.
    bool UseTargetDescription();

    // ---- memory
    // 'X' or 'M' for a write at this address (probing "X" once).
    char ChooseWriteRequest(uint32_t address);
    // Bytes written by one request (0 on failure).
    int WriteMemChunk(uint32_t address, const uint8_t* source, int length, char letter);

    // ---- execution
    void ProbeVCont();
    int Resume(RdpRunRequest* request, bool step);
    bool RemoteWait(StopStatus* status);
    // The caller's run (which may resume the target several times) begins
    // and ends. In between, a Halt is remembered until the Execute or Step
    // in progress, or else the next one, has ended: a resume request not
    // yet sent when it comes is not sent at all. Outside a run a Halt only
    // interrupts a resume already sent.
    void BeginRun();
    void EndRun();
    // True when the last Execute or Step did not move the target: a halt
    // came before its resume request was sent, or before the server took
    // it (the request is then not repeated). It returned 0.
    bool ResumeHeldBack() const { return resumeHeldBack; }

    enum class ResumeSent { kHeldBack, kSent, kAbandoned };
    // Sends the resume request through the run gate: held back by a halt
    // that came first; not repeated after a halt (abandoned) while the
    // server has not acknowledged it.
    ResumeSent SendResume(const std::string& request);
    // The stop reply of the request has been read (or its wait failed).
    void EndResume();

    // ---- commands
    int MonitorCommand(const char* text, char* output);
    // Kinds RDP_CMD_CURRENT_THREAD .. RDP_CMD_LIBRARY_ADDRESS.
    int QueryCommand(uint32_t kind, uintptr_t argument);

    // ---- state
    SerialCell* transportHolder = nullptr;
    std::vector<char> packetBuffer;  // replies arrive here, NUL-terminated
    int32_t packetSize = 128;        // current size of the packet buffer
    int replyTimeoutMs = 1000;
    int32_t serverPacketSize = 0;    // the server's "PacketSize", 0 when none was announced
    PacketConfig supportTable[PACKET_ROWS];
    const RegLayout* layout = nullptr;
    bool featuresOffered = false;             // qSupported offered "qXfer:features:read+"
    std::unique_ptr<RegLayout> describedLayout;  // the layout of the server's target description
    std::string registerImage;
    bool registerImageStale = true;
    plat::Event notWaiting;
    // The run gate orders the resume request and the interrupt byte: a halt
    // either finds the request on the wire and writes its byte after it, or
    // finds it unsent and holds it back. It guards the fields below.
    plat::CriticalSection runGate;
    bool runArmed = false;      // between BeginRun and EndRun
    bool haltLatched = false;   // a halt for the resume in progress or the next one
    bool resumeOnWire = false;  // a resume request has been written; its stop not yet read
    uint32_t resumeCount = 0;   // resume requests sent, so a late halt cancels only its own wait
    bool resumeHeldBack = false;
};
