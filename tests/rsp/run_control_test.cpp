// Resume requests and stop-reply parsing, without a server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rsp/run_control.h"

namespace {

// Only thread choice and signal differ between the "vCont" cases, so the last three fields stay 0.
// The order matters because this is positional initialisation: current thread, thread to resume,
// signal.
RdpRunRequest RunRequest(int32_t current, int32_t resume, int32_t signal) {
    return RdpRunRequest{current, resume, signal, 0, 0, 0};
}

}  // namespace

TEST(RunControl, VContActionList) {
    // True needs c, C, s and S, each as an item of its own between semicolons after "vCont". Their
    // order is free and extra actions such as t and r do no harm, but "cC" does not count as two
    // items, "S:1" is not S, and an empty item spoils the whole list.
    const struct {
        const char* reply;
        bool all;
    } cases[] = {
        {"vCont;c;C;s;S", true},
        {"vCont;s;S;c;C;t;r", true},
        {"vCont;c;s", false},
        {"vCont;c;C;s", false},
        {"vCont;cC;sS", false},
        {"vCont;c;C;s;S:1", false},
        {"vCont", false},
        {"vCont;", false},
        {"vCont;;c;C;s;S", false},
        {"vContc;C;s;S", false},
        {"OK", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.all, VContHandlesAllActions(c.reply)) << c.reply;
}

TEST(RunControl, VContRequests) {
    // A named thread to resume gets the only action, whatever the current one is: current 3,
    // resume 0x2a, signal 9 gives "vCont;C09:2a". With all threads resumed, a step or signal goes
    // to the current thread alone and a trailing ";c" runs the rest: current 0x1f, signal 0x11
    // gives "vCont;C11:1f;c". With no current thread, no thread is named, even when 7 is to be
    // resumed. Signals are hex with at least two digits, so 5 becomes 05 and 0x1ff stays 1ff.
    const struct {
        RdpRunRequest request;
        bool step;
        const char* text;
    } cases[] = {
        {RunRequest(RDP_NO_THREAD, RDP_ALL_THREADS, 0), false, "vCont;c"},
        {RunRequest(RDP_NO_THREAD, RDP_ALL_THREADS, 0), true, "vCont;s"},
        {RunRequest(RDP_NO_THREAD, RDP_ALL_THREADS, 5), false, "vCont;C05"},
        {RunRequest(RDP_NO_THREAD, RDP_ALL_THREADS, 5), true, "vCont;S05"},
        {RunRequest(RDP_NO_THREAD, 7, 0), false, "vCont;c"},
        {RunRequest(3, RDP_ALL_THREADS, 0), false, "vCont;c"},
        {RunRequest(3, RDP_ALL_THREADS, 0), true, "vCont;s:3;c"},
        {RunRequest(0x1f, RDP_ALL_THREADS, 0x11), false, "vCont;C11:1f;c"},
        {RunRequest(3, RDP_ALL_THREADS, 5), true, "vCont;S05:3;c"},
        {RunRequest(3, 0x2a, 0), false, "vCont;c:2a"},
        {RunRequest(3, 0x2a, 9), false, "vCont;C09:2a"},
        {RunRequest(3, 0x2a, 0), true, "vCont;s:2a"},
        {RunRequest(3, 0x2a, 9), true, "vCont;S09:2a"},
        {RunRequest(3, 4, 0x1ff), false, "vCont;C1ff:4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, VContResumeRequest(c.request, c.step)) << c.text;
}

TEST(RunControl, LegacyRequests) {
    EXPECT_EQ("Hc0", ContinueThreadRequest(RDP_ALL_THREADS));
    EXPECT_EQ("Hc0", ContinueThreadRequest(RDP_NO_THREAD));
    EXPECT_EQ("Hc1f", ContinueThreadRequest(0x1f));
    EXPECT_EQ("Hc0", ContinueThreadRequest(0));
    EXPECT_EQ("Hc-2", ContinueThreadRequest(-2));
    // Negative ids are written as a minus sign and a hex magnitude. The magnitude here,
    // 0x80000000, does not fit in an int32_t, so the value cannot simply be negated in its own
    // type.
    EXPECT_EQ("Hc-80000000", ContinueThreadRequest(INT32_MIN));
    EXPECT_EQ("c", LegacyResumeRequest(0, false));
    EXPECT_EQ("s", LegacyResumeRequest(0, true));
    EXPECT_EQ("C05", LegacyResumeRequest(5, false));
    EXPECT_EQ("S0b", LegacyResumeRequest(11, true));
    // The older form keeps just the low byte of the signal, 0x101 becoming 01, unlike "vCont",
    // which sends 1ff in full.
    EXPECT_EQ("C01", LegacyResumeRequest(0x101, false));
}

TEST(RunControl, StopReplies) {
    // A single signal digit ("S0") reads as signal 0. In "T" replies each pair must end in ';', or
    // the reply is kFormatWrong. The thread key may be shortened ("thr", even nothing before the
    // colon) but not lengthened: "threads" is skipped like other unknown keys.
    const struct {
        const char* reply;
        StopReplyKind kind;
        int statusKind;
        int signal;
        // The id is stored before its terminator is checked: "T05thread:1F" is kFormatWrong yet
        // leaves 31 here. The returned kind therefore has to be looked at before the thread is
        // used.
        int32_t thread;
    } cases[] = {
        {"S05", StopReplyKind::kStopped, 1, 5, -1},
        {"S0A", StopReplyKind::kStopped, 1, 10, -1},
        {"S", StopReplyKind::kStopped, 1, 0, -1},
        {"S0", StopReplyKind::kStopped, 1, 0, -1},
        {"T05thread:1f;", StopReplyKind::kStopped, 1, 5, 31},
        {"T0505:00000000;0d:00100020;thread:2;", StopReplyKind::kStopped, 1, 5, 2},
        {"T02thread:01;", StopReplyKind::kStopped, 1, 2, 1},
        {"T05thread:1F", StopReplyKind::kFormatWrong, 0, 0, 31},
        {"T05thr:7;", StopReplyKind::kStopped, 1, 5, 7},
        {"T05:9;", StopReplyKind::kStopped, 1, 5, 9},
        {"T05", StopReplyKind::kStopped, 1, 5, -1},
        {"T0b0d:00100020;swbreak:;", StopReplyKind::kStopped, 1, 11, -1},
        {"T05p1f", StopReplyKind::kFormatWrong, 0, 0, -1},
        {"T05threads:1;", StopReplyKind::kStopped, 1, 5, -1},
        {"T0505:00000000", StopReplyKind::kFormatWrong, 0, 0, -1},
        {"T05thread:1fx;", StopReplyKind::kFormatWrong, 0, 0, 31},
        {"T05library", StopReplyKind::kFormatWrong, 0, 0, -1},
        {"W00", StopReplyKind::kExited, 0, 0, -1},
        {"X09", StopReplyKind::kTerminated, 2, 0, -1},
        {"E01", StopReplyKind::kServerError, 0, 0, -1},
        {"Fwrite,1,2,3", StopReplyKind::kFileIoRequest, 0, 0, -1},
        {"O48656c6c6f", StopReplyKind::kConsoleOutput, 0, 0, -1},
        {"O", StopReplyKind::kConsoleOutput, 0, 0, -1},
        {"", StopReplyKind::kIgnored, 0, 0, -1},
        {"OK", StopReplyKind::kIgnored, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // A new status for each reply keeps a thread or signal from an earlier case out of this
        // one.
        StopStatus status;
        EXPECT_EQ(c.kind, ParseStopReply(c.reply, &status));
        EXPECT_EQ(c.statusKind, status.kind);
        EXPECT_EQ(c.signal, status.signal);
        EXPECT_EQ(c.thread, status.thread);
    }
}

// The end of the program: the exit code or signal, and the process of the
// multiprocess form; whatever follows that cannot be read still ends it.
TEST(RunControl, ProgramEnds) {
    const struct {
        const char* reply;
        StopReplyKind kind;
        int statusKind;
        // Holds the exit code after "W" and the signal number after "X", both read as hex: "X0b"
        // gives 11. For "X" the signal field stays 0, as the "X09" case of StopReplies shows.
        uint32_t code;
        int32_t process;
    } cases[] = {
        {"W00", StopReplyKind::kExited, 0, 0, -1},
        {"W07", StopReplyKind::kExited, 0, 7, -1},
        {"Wff", StopReplyKind::kExited, 0, 255, -1},
        {"W07;process:5f", StopReplyKind::kExited, 0, 7, 0x5f},
        {"W", StopReplyKind::kExited, 0, 0, -1},
        {"W01;proc", StopReplyKind::kExited, 0, 1, -1},
        {"X09", StopReplyKind::kTerminated, 2, 9, -1},
        {"X0b;process:a2c", StopReplyKind::kTerminated, 2, 11, 0xa2c},
        {"X06;anything", StopReplyKind::kTerminated, 2, 6, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        StopStatus status;
        EXPECT_EQ(c.kind, ParseStopReply(c.reply, &status));
        EXPECT_EQ(c.statusKind, status.kind);
        // The status kind cannot tell an exit from no stop at all, since "W00", "E01" and an empty
        // reply all give 0; this flag does.
        EXPECT_TRUE(status.programEnd);
        EXPECT_EQ(c.code, status.code);
        EXPECT_EQ(c.process, status.process);
        EXPECT_EQ(-1, status.thread);
    }
    // A stop, a malformed stop or an error is no end.
    for (const char* reply : {"S05", "T05thread:1;", "T0505:00000000", "E01", ""}) {
        StopStatus status;
        ParseStopReply(reply, &status);
        EXPECT_FALSE(status.programEnd) << reply;
    }
}

// Thread ids in the multiprocess form "pP.T" name the thread T of process P.
TEST(RunControl, StopReplyThreadIds) {
    // Both parts are hex, so "p5f.61" is process 0x5f, thread 0x61. A missing thread part and "-1"
    // both give thread -1 with the process still set.
    const struct {
        const char* reply;
        StopReplyKind kind;
        int32_t thread;
        int32_t process;
    } cases[] = {
        {"T05thread:61;", StopReplyKind::kStopped, 0x61, -1},
        {"T05thread:p5f.61;", StopReplyKind::kStopped, 0x61, 0x5f},
        {"T05swbreak:;thread:p5f.62;core:0;", StopReplyKind::kStopped, 0x62, 0x5f},
        {"T05thread:p5f;", StopReplyKind::kStopped, -1, 0x5f},  // the whole process
        {"T05thread:p5f.-1;", StopReplyKind::kStopped, -1, 0x5f},
        {"T05thread:p5f.61", StopReplyKind::kFormatWrong, 0x61, 0x5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        StopStatus status;
        EXPECT_EQ(c.kind, ParseStopReply(c.reply, &status));
        EXPECT_EQ(c.thread, status.thread);
        EXPECT_EQ(c.process, status.process);
    }
}

// Servers without "vCont": "Hc" names the thread a step steps.
TEST(RunControl, LegacyContinueThread) {
    EXPECT_EQ(0x61, LegacyContinueThread(RdpRunRequest{0x61, RDP_ALL_THREADS, 0, 0, 0, 0}, true));
    EXPECT_EQ(RDP_ALL_THREADS, LegacyContinueThread(RdpRunRequest{0x61, RDP_ALL_THREADS, 0, 0, 0, 0}, false));
    // Without a current thread there is nothing to single out, so even a step falls back to all
    // threads.
    EXPECT_EQ(RDP_ALL_THREADS, LegacyContinueThread(RdpRunRequest{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0}, true));
    // A thread named for resuming wins over the current one.
    EXPECT_EQ(7, LegacyContinueThread(RdpRunRequest{0x61, 7, 0, 0, 0, 0}, true));
    EXPECT_EQ("Hc61", ContinueThreadRequest(LegacyContinueThread(RdpRunRequest{0x61, RDP_ALL_THREADS, 0, 0, 0, 0}, true)));
}

TEST(RunControl, StopReplyThreadAfterP) {
    StopStatus status;
    // After an "S" reply the id follows a bare 'p', with no key, colon or semicolon. The same
    // suffix on a "T" reply, "T05p1f", is kFormatWrong.
    EXPECT_EQ(StopReplyKind::kStopped, ParseStopReply("S05p2a", &status));
    EXPECT_EQ(0x2a, status.thread);
}
