// The initialisation script reader: the input is written to a file of this
// process and read back; the commands must be exactly the lines that begin
// with "monitor" after their leading blanks and tabs, in file order (after
// a UTF-8 byte-order mark; a UTF-16 text is read as its UTF-8 form).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/driver_settings.h"
#include "platform/text_file.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

// In memory-backed storage when there is some: a file is written and read
// back for every input.
const std::string& ScriptPath() {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/qmx-fuzz-init-" + std::to_string(getpid()) + ".gdb";
    return path;
}

std::vector<std::string> ExpectedLines(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    bool any = false;
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t begin = line.find_first_not_of(" \t");
        if (begin != std::string::npos) {
            const std::string trimmed = line.substr(begin);
            if (trimmed.compare(0, 7, "monitor") == 0) lines.push_back(trimmed);
        }
        line.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        any = true;
        if (data[i] == '\n') {
            finish();
            any = false;
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    if (any) finish();
    return lines;
}

std::vector<std::string> Expected(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const plat::TextFileEncoding encoding = plat::TakeByteOrderMark(&bytes);
    if (encoding == plat::TextFileEncoding::kUtf16Le || encoding == plat::TextFileEncoding::kUtf16Be)
        bytes = plat::Utf8FromUtf16(bytes, encoding == plat::TextFileEncoding::kUtf16Be);
    return ExpectedLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct RemoveAtExit {
    ~RemoveAtExit() { std::remove(ScriptPath().c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RemoveAtExit cleanup;
    FILE* f = std::fopen(ScriptPath().c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    ReadInitScript(ScriptPath());
    FUZZ_CHECK(InitCommands() == Expected(data, size));
    return 0;
}
