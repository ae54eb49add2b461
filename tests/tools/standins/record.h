// What the stand-ins leave next to themselves for the tests to read. Their
// folder may have any name (blanks, Chinese characters) whatever the
// system's ANSI code page, so it is reached through wide paths.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/program_identity.h"

namespace standin {

inline std::filesystem::path Beside(const char* name) { return plat::ExecutablePath().parent_path() / name; }

// Writes the file whole under another name first, so a reader never sees
// half of it.
inline void WriteWhole(const char* name, const std::string& text) {
    const std::filesystem::path final = Beside(name);
    std::filesystem::path partial = final;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::error_code error;
    std::filesystem::rename(partial, final, error);
}

inline std::string ReadBeside(const char* name) {
    std::ifstream in(Beside(name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool ExistsBeside(const char* name) {
    std::error_code error;
    return std::filesystem::exists(Beside(name), error);
}

// "cmdline.txt": argv[0] and every argument, one a line, in UTF-8.
inline std::vector<std::string> RecordCommandLine() {
    const std::vector<std::string> args = plat::ArgumentsUtf8();
    std::string text;
    for (const std::string& a : args) text += a + "\n";
    WriteWhole("cmdline.txt", text);
    return args;
}

}  // namespace standin
