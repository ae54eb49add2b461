// Copies of the stand-in programs in folders of the tests' choosing, and what
// they recorded there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <random>

#include "platform/library.h"
#include "platform/net.h"
#include "platform/program_identity.h"
#include "platform/text_encoding.h"
#include "tests/support/scratch_folder.h"

// Windows of other processes are visible only where the window system is
// system-wide (on POSIX the window table is per process).
constexpr bool kSystemWideWindows = QMX_SYSTEM_WIDE_WINDOWS != 0;

// Generous: a program start under Wine takes about a second.
constexpr unsigned kProcessWaitMs = 60000;

inline std::filesystem::path StandIn(const char* name) { return plat::ExecutablePath().parent_path() / name; }

// A port for a server that a test starts later, on which nothing listens
// now. Drawn below the system's ephemeral range (where every connection's
// local port and every "any free port" listener comes from), so that other
// programs, and parallel runs of these tests, rarely pick it meanwhile.
inline uint16_t UnusedPort() {
    static std::mt19937 random{std::random_device{}()};
    for (;;) {
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 10000);
        uint16_t bound = 0;
        const plat::SocketFd s = plat::SocketListenLoopback(port, &bound);
        if (s < 0) continue;
        plat::SocketClose(s);
        if (bound == port) return port;
    }
}

// A path as the driver takes it from the settings: code page 936 bytes on
// Windows (whatever the ANSI code page), the file name's bytes on POSIX.
inline std::string DriverText(const std::filesystem::path& path) { return plat::StoredTextFromUtf8(path.u8string()); }

// Copies the stand-in to target (folders made as needed); returns the path
// as the driver takes it.
inline std::string PlaceStandIn(const char* name, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    fs::create_directories(target.parent_path());
    fs::copy_file(StandIn(name), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    return DriverText(target);
}

// The lines of a stand-in's "cmdline.txt" (UTF-8): argv[0], then the
// arguments.
inline std::vector<std::string> RecordedCommandLine(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    std::string text = ReadBytes(folder / "cmdline.txt");
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    return lines;
}
