// CGDBServerProtocol: the GDB Remote Serial Protocol client behind CRDP, the
// target client. It speaks through its packet channel (packet_channel.h:
// framing, acknowledgements, attribution of replies, fencing, the one
// writer) and its block pipeline (pipeline.h); its procedures are spread by
// concern over support_table.cpp, memory.cpp, registers.cpp / layouts.cpp,
// execution.cpp, breakpoints.cpp, monitor.cpp, queries.cpp and
// connection.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rsp/console_lines.h"
#include "rsp/exchange.h"
#include "rsp/link.h"
#include "rsp/packet_channel.h"
#include "rsp/pipeline.h"
#include "rsp/rdp.h"
#include "rsp/run_controller.h"

class ProtocolTestSeam;
struct FileIoResult;

// Support states of one optional packet.
constexpr int32_t SUPPORT_UNKNOWN = 0;
constexpr int32_t SUPPORT_YES = 1;
constexpr int32_t SUPPORT_NO = 2;

// What a reply says about the request's support.
enum class PacketReply {
    kError,  // an error reply: supported, but it failed
    kOk,     // anything else but empty: supported
    kEmpty,  // not supported
};

struct PacketConfig {
    const char* name;
    int32_t support;  // SUPPORT_*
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

// The stop status of RemoteWait.
struct StopStatus {
    int kind = 0;      // 0 exited, 1 stopped, 2 terminated
    int signal = 0;
    int32_t thread = -1;
    // Set by 'W' and 'X' only: the program has ended (kind 0 alone is also
    // a wait that failed or a reply that could not be read).
    bool programEnd = false;
    // The exit code ('W') or the signal that ended the program ('X').
    uint32_t code = 0;
    // The process of ";process:" ('W', 'X') or of a thread id "pP.T"; -1
    // when the reply names none.
    int32_t process = -1;
};

// Stop status kinds.
constexpr int STOP_EXITED = 0;
constexpr int STOP_STOPPED = 1;
constexpr int STOP_TERMINATED = 2;

// What the client offers in "qSupported": the stop reasons swbreak and
// hwbreak, the ARM register descriptions and the "vCont?" query. Not
// "multiprocess+": thread ids are plain numbers to the interface.
extern const char RSP_SUPPORTED_REQUEST[];
// The packet size GDB assumes for a server that announces none: stubs with
// a 400-byte buffer and room for its terminating NUL.
constexpr int32_t RSP_DEFAULT_PACKET_SIZE = 399;

class CGDBServerProtocol : public CRDP {
public:
    CGDBServerProtocol();
    ~CGDBServerProtocol() override;

    // The connection to the server (null: none); set before any other
    // call, and not while a call is running.
    void SetLink(std::unique_ptr<RspLink> link) { channel_.SetLink(std::move(link)); }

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

    PacketChannel& Channel() { return channel_; }
    const PacketChannel& Channel() const { return channel_; }
    BlockPipeline& Pipeline() { return pipeline_; }

    // ---- the exchange
    // Sends the request and receives its reply, after the removals owed for
    // breakpoints whose insertion went unanswered. The outcome's reply text
    // lives in the packet buffer until the next frame arrives.
    ExchangeOutcome Exchange(const std::string& request, const RequestPolicy& policy = RequestPolicy());
    // The same, the first packet whatever it is (console output before the
    // result of a monitor command).
    ExchangeOutcome ExchangeFirstPacket(const std::string& request);
    // A further packet of the reply to the last request (console output of
    // a monitor command comes before its result).
    ExchangeOutcome AwaitReply() { return channel_.AwaitReply(); }
    // A reply did not fit its request: the channel does not trust what
    // follows until it is back in step.
    void MarkOutOfStep() { channel_.MarkOutOfStep(); }
    const char* packet() const { return channel_.packet(); }
    // One operation of the interface: nothing it holds for the server stays
    // held when it returns (a server may wait for its acknowledgement).
    class OperationScope {
    public:
        explicit OperationScope(CGDBServerProtocol& protocol) : protocol_(protocol) {}
        ~OperationScope() { protocol_.channel_.FinishOperation(); }
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

    private:
        CGDBServerProtocol& protocol_;
    };

    // ---- the packet layer by its classic names
    // 1 when the frame was acknowledged, 0 otherwise; its reply is then read
    // with getpkt.
    int putpkt(const char* data, int length);
    // The length of the reply now in the packet buffer, or -1. forever: the
    // first byte is awaited without limit (a cancel ends the wait).
    int getpkt(bool forever);

    // ---- support table
    void InitSupportTable();
    PacketReply PacketOk(const char* reply, int row);
    bool QuerySupported();
    // A server that announces nothing usable: GDB's defaults, with a
    // message naming them (why: the reply's kind).
    void AssumeDefaultFeatures(const char* why);
    // The packet size from which request lengths are computed: never more
    // than the server announced it accepts and never more than
    // RSP_MAX_PACKET_SIZE. "G" carries the whole register image and cannot
    // be split: it is sent whole when it fits, refused when it does not.
    int32_t RequestPacketSize() const;
    int32_t Support(int row) const { return supportTable[row].support; }
    const char* SupportRowName(int row) const { return supportTable[row].name; }

    // ---- registers
    // The thread whose registers are read and written is the one the last
    // stop reply named (or the caller chose with RDP_CMD_SET_THREAD); "Hg"
    // tells the server when it has another one selected.
    void SelectRegisterThread();
    // A thread the server now has selected for registers (an "Hg" that it
    // answered "OK"); they are read anew.
    void NoteSelectedThread(int32_t thread);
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
    // After an "M" answered with an empty reply: true when the chunk reads
    // back as written (one "m").
    bool ChunkReadsBack(uint32_t address, const uint8_t* source, int count);

    // ---- execution
    void ProbeVCont();
    int Resume(RdpRunRequest* request, bool step);
    bool RemoteWait(StopStatus* status);
    // What the last stop reply said (from a run, a step or the status query
    // of Open): the thread it named (-1: none yet) and whether the program
    // has ended ('W' or 'X'), with the status of that end.
    void RecordStop(const StopStatus& status);
    int32_t StopThread() const { return stopThread; }
    bool ProgramEnded() const { return programEnded; }
    const StopStatus& ProgramEnd() const { return endStatus; }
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
    bool ResumeHeldBack() const { return run_->ResumeHeldBack(); }
    // The run state: the protocol's own unless the session shares its own
    // (which outlives the protocol object, so that a run ending on another
    // thread never touches a destroyed one).
    RunController& Run() { return *run_; }
    void UseRunController(RunController* run) { run_ = run ? run : &ownRun_; }

    enum class ResumeSent { kHeldBack, kSent, kAbandoned };
    // Sends the resume request through the run gate: held back by a halt
    // that came first; not repeated after a halt (abandoned) while the
    // server has not acknowledged it. When sent, *status says how the
    // server took it.
    ResumeSent SendResume(const std::string& request, SendStatus* status);
    // The stop reply of the request has been read (or its wait failed).
    void EndResume();

    // ---- the target's and the server's console (console.cpp)
    // A File-I/O request ("F", now in the packet buffer) that came while the
    // target runs: carried out and answered, after which the target goes
    // on. False when the answer could not be sent.
    bool ServeFileIoRequest();
    // Console text of a stream of ConsoleLines, shown in the output window
    // one message per line.
    void ShowConsole(int stream, const uint8_t* bytes, size_t count);
    // The hex text of an "O" packet, at most maxBytes of it: the bytes the
    // packet holds.
    size_t ShowConsoleOutput(const char* hex, size_t maxBytes);
    // Shows the partial line held, if any.
    void EndConsoleLine();

    // ---- commands
    // "qRcmd": the server's console output before the result goes to the
    // output window as lines, the result to output; however much output
    // streams, the command ends within 13 reply time-outs (monitor.cpp).
    int MonitorCommand(const char* text, char* output);
    // Kinds RDP_CMD_CURRENT_THREAD .. RDP_CMD_LIBRARY_ADDRESS.
    int QueryCommand(uint32_t kind, uintptr_t argument);

    // ---- observable state
    int32_t PacketBufferSize() const { return channel_.PacketSize(); }
    int32_t ServerPacketSize() const { return channel_.ServerPacketSize(); }
    int ReplyTimeoutMs() const { return channel_.ReplyTimeoutMs(); }
    // The reply time-out T, the unit of every wait for the server; set before the session's first exchange.
    void SetReplyTimeout(int ms) { channel_.SetReplyTimeout(ms); }
    // True while a resume request is on the wire and its stop not yet read.
    bool WaitingForStop() const { return run_->WaitingForStop(); }

private:
    friend class ProtocolTestSeam;

    PacketChannel channel_;
    BlockPipeline pipeline_{channel_};
    // The removals owed for breakpoints whose insertion went unanswered.
    void SendOwedRemovals();
    // The answer to a File-I/O request, through the run gate (execution.cpp).
    bool SendFileIoReply(const FileIoResult& result);
    PacketConfig supportTable[PACKET_ROWS];
    const RegLayout* layout = nullptr;
    bool featuresOffered = false;             // qSupported offered "qXfer:features:read+"
    bool noAckOffered = false;                // qSupported offered "QStartNoAckMode+"
    std::unique_ptr<RegLayout> describedLayout;  // the layout of the server's target description
    std::string registerImage;
    bool registerImageStale = true;
    // The length of the first register image of the connection: the shape
    // every later "g" reply must have (0 while none was read).
    size_t imageLength = 0;
    RunController ownRun_;
    RunController* run_ = &ownRun_;
    // "z0" requests owed for "Z0" requests that went unanswered.
    std::vector<std::string> owedRemovals;
    // The lines of the target's and the server's console; its own lock,
    // since the end of a run flushes it outside the session lock.
    plat::CriticalSection consoleLock;
    ConsoleLines console;
    // Set when the server answered an "M" with an empty reply: its writes
    // are checked by reading back, so they go one at a time.
    bool writesAnsweredEmpty = false;
    // Threads: the one the last stop named, the one whose registers are
    // wanted and the one the server has selected for them (-1: not known).
    int32_t stopThread = -1;
    int32_t registerThread = -1;
    int32_t selectedThread = -1;
    uint64_t fencesSeen = 0;  // the channel's fences when selectedThread was last known
    // The program has ended ('W' or 'X'); endStatus says how.
    bool programEnded = false;
    StopStatus endStatus;
};
