// CGDBServerProtocol: the GDB Remote Serial Protocol client behind CRDP.
// Its procedures are spread by concern over exchange.cpp (the one
// request/reply path, rules in reply.cpp), packets.cpp (framing),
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
#include "rsp/exchange.h"
#include "rsp/link.h"
#include "rsp/rdp.h"

class ProtocolTestSeam;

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

// Transmissions of one request before the client gives up on its
// acknowledgement.
constexpr int RSP_TRANSMISSIONS_PER_PACKET = 4;

// Bounds that hold whatever a server sends. A request is never larger than
// the server announced with "PacketSize" (one that cannot be made to fit is
// refused with a message); the receive buffer holds at least
// RSP_MIN_PACKET_SIZE bytes, and an announced size above
// RSP_MAX_PACKET_SIZE is lowered to it. One received frame holds at most
// RSP_MAX_FRAME_LENGTH data bytes after run-length expansion (room for a
// reply that fills a request of the largest packet size, twice over), so
// the packet buffer never grows past RSP_MAX_FRAME_LENGTH + 1 bytes.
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

    // The connection to the server (null: none); set before any other
    // call, and not while a call is running.
    void SetLink(std::unique_ptr<RspLink> link) { link_ = std::move(link); }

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

    // ---- the exchange (exchange.cpp)
    // Sends the request and receives its reply. The outcome's reply text
    // lives in the packet buffer until the next exchange.
    ExchangeOutcome Exchange(const std::string& request, const RequestPolicy& policy = RequestPolicy());
    // The first half: the request sent and acknowledged (or answered at
    // once), for requests whose reply is awaited later or never.
    SendStatus SendRequest(const std::string& request, const RequestPolicy& policy = RequestPolicy());
    // A further packet of the reply to the last request (console output of
    // a monitor command comes before its result).
    ExchangeOutcome AwaitReply();
    // A reply did not fit its request: the link is drained before the next.
    void MarkOutOfStep() { resyncNeeded = true; }
    // Writes what is held for the server (the acknowledgement of the last
    // reply, which otherwise goes out with the next request or before the
    // next wait); for a closer that drops the link without another request.
    bool FlushHeldOutput();
    // Writes what is held at the end of an operation: acknowledgements alone
    // are handed to the link to send beside the caller's return when it can
    // (nothing waits for them), anything else is written at once.
    void FinishOperation();
    // One operation of the interface: what is still held when it returns is
    // written then. An acknowledgement travels with the next request only
    // while that request follows at once; a server that waits for it (some
    // block until it comes, some send their reply again) is never kept
    // waiting through the host's idle time between operations.
    class OperationScope {
    public:
        explicit OperationScope(CGDBServerProtocol& protocol) : protocol_(protocol) {}
        ~OperationScope() { protocol_.FinishOperation(); }
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

    private:
        CGDBServerProtocol& protocol_;
    };

    // ---- pipelined block transfers (pipeline.cpp)
    // Whether block transfers of several requests keep a window of them in
    // flight on a link that allows it (off until the session turns it on).
    void SetPipelining(bool on) { pipelining = on; }
    // At most this many requests in flight (fewer when their bytes would
    // not fit the socket buffers); for measurements and tests.
    void SetPipelineWindow(size_t requests) { pipelineWindowCap = requests; }
    bool Pipelining() const { return pipelining; }
    // True when the next block transfer would pipeline: turned on, the link
    // allows it and the server has not shown it cannot keep up.
    bool PipelineOpen() const { return pipelining && !pipelineRefused && link_ && link_->MayPipeline(); }
    // Checks the reply to requests[index] and takes its data; false stops
    // the pipeline at that request.
    using PipelineCheck = bool (*)(void* context, size_t index, const ExchangeOutcome& outcome);
    // Sends the requests with a bounded window of them in flight, replies
    // matched to requests in order, and returns how many leading requests
    // were answered and passed the check. At the first '-', missing or
    // unexpected acknowledgement, time-out, damaged frame or failed check it
    // stops: what is still in flight is drained (bounded in time) and the
    // caller finishes from the returned index one request at a time, as it
    // would without the pipeline. 0 when the link or the session does not
    // pipeline or there is only one request. Prints nothing.
    size_t Pipeline(const std::vector<std::string>& requests, PipelineCheck check, void* context);

    // ---- packet layer (packets.cpp): the building blocks of the exchange
    // A byte within timeoutMs (plat::kInfinite: no limit), RSP_READ_TIMEOUT
    // or RSP_READ_ERROR.
    int ReadChar(int timeoutMs);
    // 1 when the frame was acknowledged (or a frame arrived in its place),
    // 0 otherwise.
    int putpkt(const char* data, int length);
    // The length of the reply now in the packet buffer, or -1.
    int getpkt(bool forever);
    void WriteByte(uint8_t byte);
    const char* packet() const { return packetBuffer.data(); }

    // ---- support table
    void InitSupportTable();
    int PacketOk(const char* reply, int row);
    bool QuerySupported();
    // The packet size from which request lengths are computed: never more
    // than the server announced it accepts and never more than
    // RSP_MAX_PACKET_SIZE. "G" carries the whole register image and cannot
    // be split: it is sent whole when it fits, refused when it does not.
    int32_t RequestPacketSize() const;
    int32_t Support(int row) const { return supportTable[row].support; }
    const PacketConfig& SupportRow(int row) const { return supportTable[row]; }

    // ---- registers
    bool RefreshRegisterImage();
    int DoStoreReg(const RdpRegStore* request);
    // Reads the server's target description and selects its layout; false
    // (the layout unchanged) when it cannot be read or used.
    bool UseTargetDescription();
    bool RegisterImageStale() const { return registerImageStale; }
    const RegLayout* Layout() const { return layout; }
    // The layout built from the server's target description, or null.
    const RegLayout* DescribedLayout() const { return describedLayout.get(); }

    // ---- memory
    // 'X' or 'M' for a write at this address (probing "X" once); 0 when the
    // probe went unanswered.
    char ChooseWriteRequest(uint32_t address);
    // The leading chunks of a block written in flight: the bytes done, or
    // -1 when the write has failed already (the "X" probe went unanswered).
    int PipelinedWrite(const RdpMemBlock* block);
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
    // server has not acknowledged it. When sent, *status says how the
    // server took it.
    ResumeSent SendResume(const std::string& request, SendStatus* status);
    // The stop reply of the request has been read (or its wait failed).
    void EndResume();

    // ---- commands
    int MonitorCommand(const char* text, char* output);
    // Kinds RDP_CMD_CURRENT_THREAD .. RDP_CMD_LIBRARY_ADDRESS.
    int QueryCommand(uint32_t kind, uintptr_t argument);

    // ---- observable state
    int32_t PacketBufferSize() const { return packetSize; }
    int32_t ServerPacketSize() const { return serverPacketSize; }
    int ReplyTimeoutMs() const { return replyTimeoutMs; }
    // The reply time-out T, the unit of every wait for the server; set before the session's first exchange.
    void SetReplyTimeout(int ms) { replyTimeoutMs = ms; }
    // Set when a run's wait for its stop reply ends while a halt waits for
    // that (made by Open); reset by the next resume request.
    plat::Event& NotWaitingEvent() { return notWaiting; }
    // True while a resume request is on the wire and its stop not yet read.
    bool WaitingForStop() {
        plat::CriticalSectionLock gate(runGate);
        return resumeOnWire;
    }

private:
    friend class ProtocolTestSeam;

    enum class FrameStatus { kFrame, kTimeout, kDamaged, kLost };
    enum class AckStatus { kAcked, kRefused, kTimeout, kLost, kReplyArrived };

    // The frame of a request: '$', the data, '#' and the checksum.
    static std::string Frame(const char* data, int length);
    // One transmission of a frame; false (with a message) when the link
    // would not take it.
    bool WriteFrame(const std::string& frame);
    // The answer to one transmission, within the reply time-out whatever
    // else arrives; a frame in its place is the reply (kReplyArrived).
    AckStatus AwaitAck();

    // A byte by the deadline; the held output is written before any wait.
    int ReadCharUntil(uint64_t deadlineMs);
    // After the '$' of a frame: its length, or -1 (packet buffer ends in NUL;
    // *stored, when given, says how many data bytes were taken before). A
    // damaged frame is reported with a message unless quiet is set.
    int ReadFrame(uint64_t deadlineMs, int32_t* stored = nullptr, bool quiet = false);
    // The acknowledgement of a reply, held until the next write (in whose
    // send it goes) or the next wait for the server, whichever is first.
    void HoldAck() { heldOutput.push_back('+'); }
    bool HoldsOnlyAcks() const { return heldOutput.find_first_not_of('+') == std::string::npos; }
    // Writes the held output and then the bytes, in one send.
    bool WriteOut(const char* data, int length);
    // The pipeline's parts (pipeline.cpp).
    size_t PipelineWindow() const;
    void DrainPipeline(size_t frames);
    // Sends a frame and awaits its acknowledgement (exchange.cpp).
    SendStatus SendFrame(const char* data, int length, const RequestPolicy& policy);
    // One reply in at most three tries; with forever set the first byte of
    // each is awaited without limit.
    FrameStatus ReceiveFrame(bool forever, uint64_t phaseDeadlineMs);
    ExchangeOutcome Classified(FrameStatus status);
    // Exchange without the preparation (used by the preparation itself).
    ExchangeOutcome Transact(const std::string& request, const RequestPolicy& policy);
    SendStatus Send(const std::string& request, const RequestPolicy& policy);
    // False, with a message, when the request's frame is larger than the
    // server announced it accepts.
    bool FitsServerPacket(const std::string& request);
    // Before a request: the input drained after a time-out, and removals of
    // breakpoints whose insertion went unanswered.
    void PrepareLink();
    void Resynchronise();
    void ClearPacket();
    // The stop reply that arrived in place of a resume request's
    // acknowledgement, or the next packet from the server.
    bool NextStopPacket();

    std::unique_ptr<RspLink> link_;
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
    // The length of the first register image of the connection: the shape
    // every later "g" reply must have (0 while none was read).
    size_t imageLength = 0;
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
    bool notWaitingSignalled = false;  // notWaiting is set
    int haltsWaiting = 0;              // halts waiting on notWaiting
    // Set by a time-out: bytes of an earlier exchange may still come.
    bool resyncNeeded = false;
    bool stopPacketPending = false;
    int lastLength = 0;  // of the frame now in the packet buffer
    // Bytes owed to the server and not yet written: acknowledgements of
    // replies and, in a pipelined transfer, requests of the window. They go
    // out ahead of the next write, in its send, or before any wait for the
    // server, so none is delayed past the point where something depends
    // on it.
    std::string heldOutput;
    // Counts the writes of held output (a pipeline tells by it whether an
    // acknowledgement it held has gone out).
    uint32_t heldWrites = 0;
    bool pipelining = false;
    size_t pipelineWindowCap = SIZE_MAX;
    // Set on the first pipelined transfer of the connection that went
    // wrong for another reason than the server's answer (a '-', a missing
    // acknowledgement, a time-out, a damaged frame): such a server is not
    // given requests in flight again. A window is opened gradually until
    // one transfer has shown the server keeps up with it.
    bool pipelineRefused = false;
    bool pipelineProven = false;
    // Set when a pipelined transfer received a reply while the
    // acknowledgement of the one before had not even been written: this
    // server goes on without waiting for acknowledgements (QEMU's system
    // emulation; gdbserver and QEMU's user mode wait for each). Its window
    // is then refilled in batches, and within a transfer its
    // acknowledgements wait for the next refill while more replies keep
    // arriving (holdAcksWhileStreaming), so that a block costs a few sends
    // instead of one per reply.
    bool serverOutrunsAcks = false;
    bool holdAcksWhileStreaming = false;
    // "z0" requests owed for "Z0" requests that went unanswered.
    std::vector<std::string> owedRemovals;
};
