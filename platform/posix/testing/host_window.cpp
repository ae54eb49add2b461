// The windows a program creates on POSIX: entries of the process-local window table.
#include <mutex>

#include "platform/posix/window_table.h"
#include "platform/window.h"

namespace plat {

namespace {

// The handle is a number from the window table, while the shared entry carries the window's state.
// Because this object holds its own reference, closed() and WaitClosed() still work after the
// entry has left the table.
class PosixHostWindow : public HostWindow {
public:
    PosixHostWindow(WindowHandle h, std::shared_ptr<WindowEntry> entry) : handle_(h), entry_(std::move(entry)) {}
    ~PosixHostWindow() override { MarkClosed(); }
    WindowHandle handle() const override { return handle_; }
    bool closed() const override {
        std::lock_guard<std::mutex> lock(entry_->stateLock);
        return entry_->closed;
    }
    void WaitClosed() override {
        std::unique_lock<std::mutex> lock(entry_->stateLock);
        // The predicate is tested under stateLock before sleeping, so a window already closed
        // returns at once and a spurious wake-up goes back to waiting.
        entry_->stateChanged.wait(lock, [this] { return entry_->closed; });
    }
    void MarkClosed() {
        RemoveEntry(handle_);
        entry_->MarkClosed();
    }

private:
    WindowHandle handle_;
    std::shared_ptr<WindowEntry> entry_;
};

}  // namespace

std::unique_ptr<HostWindow> HostWindow::Create(const std::string& title, Callbacks callbacks, uint32_t* systemError) {
    if (systemError) *systemError = 0;
    auto entry = std::make_shared<WindowEntry>();
    entry->className = kDialogWindowClass;
    entry->title = title;
    entry->callbacks = std::move(callbacks);
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    // Drawing the number and inserting the entry under one hold of the table lock keeps two
    // creators from getting the same handle.
    uintptr_t number = t.next++;
    t.entries[number] = entry;
    return std::make_unique<PosixHostWindow>(reinterpret_cast<WindowHandle>(number), entry);
}


}  // namespace plat
