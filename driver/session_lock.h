// The session lock held for one operation.
#pragma once

#include "driver/session_state.h"

// Holds the session lock for one operation; releases it on every path.
class SessionLockHold {
public:
    SessionLockHold() : held_(SessionState().sessionLock.Acquire(SESSION_LOCK_TIMEOUT_MS) == 0) {}
    ~SessionLockHold() { Release(); }
    SessionLockHold(const SessionLockHold&) = delete;
    SessionLockHold& operator=(const SessionLockHold&) = delete;
    bool held() const { return held_; }
    void Release() {
        if (held_) SessionState().sessionLock.Release();
        held_ = false;
    }

private:
    bool held_;
};
