// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside the folder as a narrow string (what the driver takes).
    std::string File(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

// Writes the bytes exactly (binary), creating missing parent folders.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);
// The file's bytes, or empty text when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);
// Polls for the file until it exists or the time is up.
bool WaitForFile(const std::filesystem::path& file, unsigned timeoutMs);
