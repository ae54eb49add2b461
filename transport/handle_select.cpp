#include "transport/handle_select.h"

#include "platform/sync.h"

namespace {

constexpr int kMaxWaitHandles = 64;

// Stands in for an event that a transport does not hand out.
const plat::Handle& NeverSignalled() {
    static const plat::Event never = plat::Event::Create(true, false);
    return never;
}

struct WaitEntry {
    int fd;
    fd_set* set;  // the set the descriptor is removed from when not ready
    const plat::Handle* handle;
};

class WaitList {
public:
    bool Add(int fd, fd_set* set, const plat::Handle* handle) {
        if (count_ == kMaxWaitHandles) return false;
        entries_[count_] = {fd, set, handle};
        handles_[count_] = handle;
        ++count_;
        return true;
    }
    int count() const { return count_; }
    const WaitEntry& entry(int i) const { return entries_[i]; }
    const plat::Handle* const* handles() const { return handles_; }

private:
    WaitEntry entries_[kMaxWaitHandles];
    const plat::Handle* handles_[kMaxWaitHandles];
    int count_ = 0;
};

bool InSet(int fd, fd_set* set) { return set && plat::FdSetHas(fd, set); }

void ClearSets(int nfds, fd_set* readSet, fd_set* exceptSet) {
    for (int fd = 0; fd < nfds; ++fd) {
        if (readSet) plat::FdSetRemove(fd, readSet);
        if (exceptSet) plat::FdSetRemove(fd, exceptSet);
    }
}

// Collects the handles of every descriptor in the sets; descriptors that do
// not fit into the list are taken out of their sets (never reported ready).
void CollectHandles(CSerOpsBase& transport, int nfds, fd_set* readSet, fd_set* exceptSet, WaitList* list) {
    for (int fd = 0; fd < nfds; ++fd) {
        const bool read = InSet(fd, readSet);
        const bool except = InSet(fd, exceptSet);
        if (!read && !except) continue;
        const plat::Handle* readEvent = nullptr;
        const plat::Handle* exceptEvent = nullptr;
        transport.GetWaitHandles(&readEvent, &exceptEvent);
        if (!readEvent) readEvent = &NeverSignalled();
        if (!exceptEvent) exceptEvent = &NeverSignalled();
        if (read && !list->Add(fd, readSet, readEvent)) plat::FdSetRemove(fd, readSet);
        if (except && !list->Add(fd, exceptSet, exceptEvent)) plat::FdSetRemove(fd, exceptSet);
    }
}

// Counts the entries that are ready: the one that ended the wait, and every
// other one that is signalled now. The others leave their sets.
int CountReady(const WaitList& list, const plat::Handle* woke) {
    int ready = 0;
    for (int i = 0; i < list.count(); ++i) {
        const WaitEntry& e = list.entry(i);
        const bool isReady = e.handle->raw() == woke->raw() || plat::WaitOne(*e.handle, 0) == 0;
        if (isReady)
            ++ready;
        else
            plat::FdSetRemove(e.fd, e.set);
    }
    return ready;
}

int WaitForHandles(CSerOpsBase& transport, int nfds, fd_set* readSet, fd_set* exceptSet, const timeval* timeout) {
    WaitList list;
    CollectHandles(transport, nfds, readSet, exceptSet, &list);
    const int timeoutMs =
        timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : plat::kInfinite;
    if (list.count() == 0) {
        if (timeout && timeoutMs > 0) plat::SleepMs(static_cast<unsigned>(timeoutMs));
        return 0;
    }
    const int woke = plat::WaitAny(list.handles(), list.count(), timeoutMs);
    if (woke == plat::kWaitTimeout) {
        ClearSets(nfds, readSet, exceptSet);
        return 0;
    }
    if (woke < 0) return -1;
    return CountReady(list, list.handles()[woke]);
}

}  // namespace

int HandleSelect(CSerOpsBase& transport, int nfds, fd_set* readSet, fd_set* exceptSet, const timeval* timeout,
                 bool endWaitOnReturn) {
    const int result = WaitForHandles(transport, nfds, readSet, exceptSet, timeout);
    if (endWaitOnReturn) transport.EndWait();
    return result;
}
