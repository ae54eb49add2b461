// The run state of a session (see run_controller.h for the rules).
#include "rsp/run_controller.h"

#include "rsp/packet_channel.h"

namespace {

// The run's wait for the end of the pauses looks again this often, should a
// signal ever be missed.
constexpr int kPauseWaitSliceMs = 200;

}  // namespace

RunController::RunController()
    : notWaiting_(plat::Event::Create(true, false)),
      pauseEvent_(plat::Event::Create(true, false)),
      runEndEvent_(plat::Event::Create(true, false)) {}

void RunController::Restart() {
    plat::CriticalSectionLock lock(lock_);
    resume_ = Resume::kStopped;
    haltLatched_ = false;
    heldBack_ = false;
    haltRequested_ = false;
    closing_ = false;
    if (notWaitingSet_) {
        notWaiting_.Reset();
        notWaitingSet_ = false;
    }
    // A pause of an earlier run that has not ended yet still counts itself
    // out: the pauses are left as they are.
}

void RunController::Close() {
    plat::CriticalSectionLock lock(lock_);
    closing_ = true;
    pauseEvent_.Set();
}

// ---------------------------------------------------------------- the run

bool RunController::BeginRun() {
    plat::CriticalSectionLock lock(lock_);
    if (running_) return false;
    running_ = true;
    haltLatched_ = false;
    haltRequested_ = false;
    runEndEvent_.Reset();
    return true;
}

void RunController::EndRun() {
    plat::CriticalSectionLock lock(lock_);
    running_ = false;
    haltLatched_ = false;
    runEndEvent_.Set();
}

bool RunController::AwaitRunEnd(int timeoutMs) {
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        if (!running_) return true;
        const uint64_t now = plat::MonotonicMs();
        if (now >= deadline) return false;
        plat::WaitOne(runEndEvent_, static_cast<int>(deadline - now));
    }
}

bool RunController::RequestHalt() {
    plat::CriticalSectionLock lock(lock_);
    if (!running_) return false;
    haltRequested_ = true;
    pauseEvent_.Set();
    return true;
}

bool RunController::AwaitEndOfPauses() {
    for (;;) {
        {
            plat::CriticalSectionLock lock(lock_);
            if (haltRequested_ || closing_) return false;
            if (pauses_ == 0) return true;
            // Reset under the lock in which the pauses were seen: the pause
            // that ends them sets the event after this.
            pauseEvent_.Reset();
        }
        plat::WaitOne(pauseEvent_, kPauseWaitSliceMs);
    }
}

bool RunController::BeginPause() {
    plat::CriticalSectionLock lock(lock_);
    if (!running_) return false;
    ++pauses_;
    return true;
}

void RunController::EndPause() {
    plat::CriticalSectionLock lock(lock_);
    --pauses_;
    ++pausesEnded_;
    if (pauses_ == 0) pauseEvent_.Set();
}

uint32_t RunController::PausesEnded() const {
    plat::CriticalSectionLock lock(lock_);
    return pausesEnded_;
}

bool RunController::PauseMayHaveHalted(uint32_t pausesEndedBefore) const {
    plat::CriticalSectionLock lock(lock_);
    return pauses_ > 0 || pausesEnded_ != pausesEndedBefore;
}

bool RunController::HaltRequested() const {
    plat::CriticalSectionLock lock(lock_);
    return haltRequested_ || closing_;
}

// ---------------------------------------------------------------- the resume

void RunController::HonourCancels(PacketChannel& channel) {
    if (RspLink* link = channel.link()) link->HonourCancelsThrough(link->CancelGeneration());
}

bool RunController::HaltLatched() const {
    plat::CriticalSectionLock lock(lock_);
    return haltLatched_;
}

void RunController::EndResume(PacketChannel& channel) {
    plat::CriticalSectionLock lock(lock_);
    resume_ = Resume::kStopped;
    haltLatched_ = false;
    // A cancel of this wait must not fail the exchanges after it.
    HonourCancels(channel);
    // Only a halt that waits needs the signal.
    if (haltsWaiting_ > 0 && !notWaitingSet_) {
        notWaiting_.Set();
        notWaitingSet_ = true;
    }
}

void RunController::BeginFileIo() {
    plat::CriticalSectionLock lock(lock_);
    resume_ = Resume::kFileIo;
}

bool RunController::WaitingForStop() const {
    plat::CriticalSectionLock lock(lock_);
    return resume_ != Resume::kStopped;
}

void RunController::Halt(PacketChannel& channel, int waitMs) {
    uint32_t attempt = 0;
    uint32_t answersBefore = 0;
    {
        plat::CriticalSectionLock lock(lock_);
        if (resume_ == Resume::kStopped) {
            // Nothing runs: the resume about to be sent is held back instead
            // (an interrupt byte now would reach a stopped target, which
            // answers it with nothing or with a stop nobody waits for).
            if (running_) haltLatched_ = true;
            return;
        }
        haltLatched_ = true;
        // While a File-I/O request is served, the target is stopped in the
        // server, which waits for the answer: the halt goes with that answer
        // (",C"), as GDB does it, never as a byte among the request's
        // exchanges.
        if (resume_ == Resume::kOnWire) channel.SendInterrupt();
        attempt = resumes_;
        answersBefore = fileIoAnswers_;
        ++haltsWaiting_;
    }
    int wait = waitMs;
    bool startedOver = false;
    for (;;) {
        const bool timedOut = plat::WaitOne(notWaiting_, wait) == plat::kWaitTimeout;
        plat::CriticalSectionLock lock(lock_);
        const bool stillWaiting = timedOut && resume_ != Resume::kStopped && resumes_ == attempt;
        if (stillWaiting && !startedOver && fileIoAnswers_ == answersBefore && resume_ == Resume::kFileIo) {
            // The request the halt came in (or the one its byte met) is still
            // served: the server has not been told yet.
            wait = waitMs;
            continue;
        }
        if (stillWaiting && !startedOver && fileIoAnswers_ != answersBefore) {
            // The halt reached the server with an answer: its wait starts
            // from then, once.
            startedOver = true;
            const uint64_t told = lastAnswerMs_ + static_cast<uint64_t>(waitMs), now = plat::MonotonicMs();
            if (told > now) {
                wait = static_cast<int>(told - now);
                continue;
            }
        }
        --haltsWaiting_;
        if (stillWaiting && channel.link()) channel.link()->CancelRead();
        return;
    }
}
