#include "tests/support/scratch_folder.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/sync.h"

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (;;) {
        std::ostringstream name;
        name << "qmx-test-" << std::hex << random() << '-' << plat::MonotonicUs() << '-' << counter++;
        path_ = fs::temp_directory_path() / name.str();
        std::error_code error;
        if (fs::create_directory(path_, error)) break;
    }
}

ScratchFolder::~ScratchFolder() {
    // A program started from the folder may still be ending, and on Windows
    // its file cannot go until it has: the removal is tried again until the
    // folder is gone, for a few seconds at most.
    const uint64_t deadline = plat::MonotonicMs() + 10000;
    for (;;) {
        std::error_code error;
        fs::remove_all(path_, error);
        if (!fs::exists(path_, error) || plat::MonotonicMs() >= deadline) return;
        plat::SleepMs(20);
    }
}

std::string ScratchFolder::File(const std::string& relative) const { return (path_ / relative).string(); }

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::error_code error;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool WaitForFile(const fs::path& file, unsigned timeoutMs) {
    uint64_t end = plat::MonotonicMs() + timeoutMs;
    for (;;) {
        std::error_code error;
        if (fs::exists(file, error)) return true;
        if (plat::MonotonicMs() >= end) return false;
        plat::SleepMs(50);
    }
}
