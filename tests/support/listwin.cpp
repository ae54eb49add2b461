/*
 * Creates a window whose copy-data callback stores each message's text and its raw size under one
 * lock, so both lists stay in step and can be queried from other threads.
 */
#include "tests/support/listwin.h"

#include <cstring>

ListWinCapture::ListWinCapture() {
    plat::HostWindow::Callbacks callbacks;
    callbacks.onCopyData = [this](uintptr_t, const void* data, uint32_t size) {
        const char* text = static_cast<const char*>(data);
        // The size bounds the search, as the text may lack a NUL. "abc" sent with its NUL gives
        // length 3 and size 4.
        size_t length = size ? strnlen(text, size) : 0;
        std::lock_guard<std::mutex> lock(lock_);
        messages_.emplace_back(text, length);
        sizes_.push_back(size);
    };
    window_ = plat::HostWindow::Create("ListWin", std::move(callbacks));
}

// The callback uses this object, so the window goes before the lists and the lock.
ListWinCapture::~ListWinCapture() { window_.reset(); }

std::vector<std::string> ListWinCapture::Messages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
}

std::vector<uint32_t> ListWinCapture::Sizes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sizes_;
}

bool ListWinCapture::Contains(const std::string& text) const { return Count(text) > 0; }

// Counts messages, not occurrences within one.
size_t ListWinCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const auto& m : messages_)
        if (m.find(text) != std::string::npos) ++n;
    return n;
}

void ListWinCapture::Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    messages_.clear();
    sizes_.clear();
}
