// A real "ListWin" output window for tests: records every text that reaches it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

class ListWinCapture {
public:
    ListWinCapture();
    ~ListWinCapture();

    // The texts received so far, each without its terminating NUL.
    std::vector<std::string> Messages() const;
    // The cbData values of the messages received so far.
    std::vector<uint32_t> Sizes() const;
    // True when some message contains the text.
    bool Contains(const std::string& text) const;
    size_t Count(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
    std::vector<uint32_t> sizes_;
    std::unique_ptr<plat::HostWindow> window_;
};
