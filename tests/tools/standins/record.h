// What the stand-ins leave next to themselves for the tests to read.
#pragma once

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/library.h"

namespace standin {

inline std::string Beside(const char* name) { return plat::ExecutableDirectory() + "/" + name; }

// Writes the file whole under another name first, so a reader never sees
// half of it.
inline void WriteWhole(const char* name, const std::string& text) {
    std::string final = Beside(name), partial = final + ".part";
    if (FILE* f = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::remove(final.c_str());
        std::rename(partial.c_str(), final.c_str());
    }
}

// "cmdline.txt": argv[0] and every argument, one a line.
inline void RecordCommandLine(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    WriteWhole("cmdline.txt", text);
}

}  // namespace standin
