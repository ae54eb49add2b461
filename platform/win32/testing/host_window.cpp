// The windows a program creates on Windows: modeless dialogs with a
// message-loop thread each.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <atomic>
#include <memory>
#include <string>

#include "platform/sync.h"
#include "platform/window.h"

namespace plat {

namespace {

// A modeless dialog built from an in-memory template, so its class is the
// system dialog class, served by a message loop on a thread of its own.
class Win32HostWindow : public HostWindow {
public:
    Win32HostWindow(std::string title, Callbacks callbacks)
        : title_(std::move(title)), callbacks_(std::move(callbacks)) {}

    ~Win32HostWindow() override {
        if (hwnd_ && !closed_) PostMessageA(hwnd_, WM_APP, 0, 0);
        if (thread_) WaitOne(thread_, 5000);
    }

    // False with the system's error code in *error when the start-up event,
    // the thread or the window cannot be made.
    bool Start(uint32_t* error) {
        ready_ = Event::Create(true, false);
        if (!ready_) {
            *error = GetLastError();
            return false;
        }
        thread_ = Thread::Create(&Win32HostWindow::ThreadMain, this, false);
        if (!thread_) {
            *error = GetLastError();
            return false;
        }
        WaitOne(ready_, kInfinite);
        *error = createError_;
        return hwnd_ != nullptr;
    }

    WindowHandle handle() const override { return hwnd_; }
    bool closed() const override { return closed_; }
    void WaitClosed() override { WaitOne(thread_, kInfinite); }

private:
    static unsigned ThreadMain(void* arg) {
        auto* self = static_cast<Win32HostWindow*>(arg);
        self->Run();
        return 0;
    }

    void Run() {
        // DLGTEMPLATE followed by empty menu, class and title arrays; the
        // title is set afterwards with the ANSI call.
        alignas(4) WORD tmpl[16] = {};
        auto* dt = reinterpret_cast<DLGTEMPLATE*>(tmpl);
        dt->style = WS_CAPTION | WS_SYSMENU | WS_POPUP;
        dt->cx = 200;
        dt->cy = 60;
        hwnd_ = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), dt, nullptr, DialogProc,
                                           reinterpret_cast<LPARAM>(this));
        if (!hwnd_) createError_ = GetLastError();
        if (hwnd_) SetWindowTextA(hwnd_, title_.c_str());
        ready_.Set();
        if (!hwnd_) {
            closed_ = true;
            return;
        }
        MSG msg;
        while (!closed_ && GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (!IsDialogMessageA(hwnd_, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        closed_ = true;
    }

    static INT_PTR CALLBACK DialogProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_INITDIALOG) {
            SetWindowLongPtrA(w, DWLP_USER, lp);
            return TRUE;
        }
        auto* self = reinterpret_cast<Win32HostWindow*>(GetWindowLongPtrA(w, DWLP_USER));
        if (!self) return FALSE;
        switch (msg) {
        case WM_COPYDATA: {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
            if (self->callbacks_.onCopyData) self->callbacks_.onCopyData(cds->dwData, cds->lpData, cds->cbData);
            SetWindowLongPtrA(w, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_SYSCOMMAND:
            if ((wp & 0xFFF0) == SC_CLOSE) {
                if (self->callbacks_.onClose) self->callbacks_.onClose();
                self->Destroy(w);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
        case WM_APP:
            self->Destroy(w);
            return TRUE;
        }
        return FALSE;
    }

    void Destroy(HWND w) {
        DestroyWindow(w);
        closed_ = true;
        PostQuitMessage(0);
    }

    std::string title_;
    Callbacks callbacks_;
    HWND hwnd_ = nullptr;
    uint32_t createError_ = 0;  // set by the window's thread before ready_
    std::atomic<bool> closed_{false};
    Event ready_;
    Thread thread_;
};

}  // namespace

std::unique_ptr<HostWindow> HostWindow::Create(const std::string& title, Callbacks callbacks, uint32_t* systemError) {
    auto w = std::make_unique<Win32HostWindow>(title, std::move(callbacks));
    uint32_t error = 0;
    const bool started = w->Start(&error);
    if (systemError) *systemError = started ? 0 : error;
    if (!started) return nullptr;
    return w;
}

}  // namespace plat
