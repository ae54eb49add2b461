// RunController: the run state of a session in one place, under one lock.
//
// Two things are kept here. The resume: whether a resume request is on the
// wire (and whether the target then waits in the server for the answer to a
// File-I/O request), which decides who may send what. And the run of the
// host's RunTarget, which may resume the target several times: the pauses
// other host threads make in it (a breakpoint change, a live read), and the
// user's halt.
//
// The rule for the interrupt byte: only Halt sends it, only while the
// resume is kOnWire, and under this lock, so that it is written after the
// resume request (which is written under the lock too) and never while a
// File-I/O request is served (the halt then goes with the answer, as ",C").
// A halt that finds no resume on the wire during a run is latched instead:
// the resume about to be sent is held back. The writer itself (the packet
// channel) keeps the byte out of any frame.
//
// Lock order: this lock, then the channel's writer lock. Never held around
// a wait for the server.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

class PacketChannel;

class RunController {
public:
    // Where the target's resume stands.
    enum class Resume {
        kStopped,  // no resume request on the wire: the target stands
        kOnWire,   // a resume request (or a File-I/O answer) has been written; its stop is awaited
        kFileIo,   // the target waits in the server for the answer to a File-I/O request
    };

    RunController();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // A new connection: nothing on the wire, no halt latched, no run.
    void Restart();
    // The session is closing: every run ends after its current resume, no
    // pause is waited for.
    void Close();

    // ---- the host's run (RunTarget)
    // False when a run is in progress already.
    bool BeginRun();
    void EndRun();
    bool RunInProgress() const { return running_.load(); }
    // Waits until the run in progress has ended, at most timeoutMs: true when
    // no run is in progress.
    bool AwaitRunEnd(int timeoutMs);
    // The user's halt of the run in progress (false when none runs).
    bool RequestHalt();
    // Waits until no pause is registered: false when the run is to end
    // instead (a halt was requested, or the session is closing).
    bool AwaitEndOfPauses();
    // Pauses other threads make in a run: registered first, then the
    // target is halted; the run does not resume while any is registered.
    // BeginPause is false when no run is in progress (nothing to pause).
    bool BeginPause();
    void EndPause();
    // Pauses ended so far, and whether one may have stopped the target since
    // that count was read.
    uint32_t PausesEnded() const;
    bool PauseMayHaveHalted(uint32_t pausesEndedBefore) const;
    bool HaltRequested() const;

    // ---- the resume (the protocol client)
    // The gate of one transmission of a resume request: write() sends it
    // (true when written). The first is held back when a halt came before
    // it; a repeat is abandoned when a halt came after the first.
    enum class Gate { kHeldBack, kWritten, kWriteFailed, kAbandoned };
    template <typename Write>
    Gate PassResume(int transmission, PacketChannel& channel, Write write);
    // A halt has come since the resume began.
    bool HaltLatched() const;
    // The resume's stop reply has been read, or its wait failed.
    void EndResume(PacketChannel& channel);
    // A File-I/O request has come: the target waits in the server.
    void BeginFileIo();
    // The answer to it, composed with whether a halt came meanwhile, and
    // written through the gate like a resume request.
    template <typename Compose, typename Write>
    bool PassFileIoAnswer(int transmission, Compose compose, Write write);
    bool WaitingForStop() const;
    // True when the last resume did not move the target: held back, or
    // abandoned before the server took it.
    bool ResumeHeldBack() const { return heldBack_; }
    void SetResumeHeldBack(bool heldBack) { heldBack_ = heldBack; }

    // The halt (any thread): interrupts the resume on the wire, or latches
    // a halt for the next one during a run; when the stop reply does not end
    // the wait within waitMs, breaks it (the link's cancel).
    void Halt(PacketChannel& channel, int waitMs);

private:
    void HonourCancels(PacketChannel& channel);
    void WakeRun();

    mutable plat::CriticalSection lock_;
    // The resume.
    Resume resume_ = Resume::kStopped;
    bool haltLatched_ = false;  // a halt for the resume in progress or the next one
    uint32_t resumes_ = 0;      // resume requests sent, so a late halt cancels only its own wait
    uint32_t fileIoAnswers_ = 0;
    uint64_t lastAnswerMs_ = 0;  // when the last File-I/O answer was written
    int haltsWaiting_ = 0;
    bool notWaitingSet_ = false;
    plat::Event notWaiting_;
    std::atomic<bool> heldBack_{false};
    // The run.
    std::atomic<bool> running_{false};
    bool haltRequested_ = false;
    bool closing_ = false;
    int pauses_ = 0;
    uint32_t pausesEnded_ = 0;
    // Set when the pauses drop to none, a halt comes or the session closes
    // (the run's wait), and when the run ends (the closer's wait): one
    // waiter each, so that neither's reset swallows the other's signal.
    plat::Event pauseEvent_;
    plat::Event runEndEvent_;
};

template <typename Write>
RunController::Gate RunController::PassResume(int transmission, PacketChannel& channel, Write write) {
    plat::CriticalSectionLock lock(lock_);
    if (transmission == 1) {
        heldBack_ = haltLatched_;
        if (haltLatched_) {
            haltLatched_ = false;
            return Gate::kHeldBack;
        }
        // Cancels made for earlier waits are dealt with; one made from now
        // on is for this request's wait, until EndResume.
        HonourCancels(channel);
        // Reset only after a halt had it set: a run nobody halts costs no
        // kernel call for it.
        if (notWaitingSet_) {
            notWaiting_.Reset();
            notWaitingSet_ = false;
        }
        resume_ = Resume::kOnWire;
        ++resumes_;
    } else if (haltLatched_) {
        // The halt's interrupt byte followed the first transmission: a repeat
        // now would set the target going after it.
        return Gate::kAbandoned;
    }
    return write() ? Gate::kWritten : Gate::kWriteFailed;
}

template <typename Compose, typename Write>
bool RunController::PassFileIoAnswer(int transmission, Compose compose, Write write) {
    plat::CriticalSectionLock lock(lock_);
    if (transmission == 1) {
        compose(haltLatched_);
        resume_ = Resume::kOnWire;
        ++fileIoAnswers_;
        lastAnswerMs_ = plat::MonotonicMs();
    }
    return write();
}
