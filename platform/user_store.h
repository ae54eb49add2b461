// A small per-user store of keys holding named values: the registry under
// HKEY_CURRENT_USER on Windows; on POSIX a file of the user's own
// ($XDG_CONFIG_HOME/qmx_gdb/user_store, else ~/.config/qmx_gdb/user_store)
// with the same keys, value names, types and contents.
//
// Key paths use "\" between their parts (as "Software\QMX_JFLASH\ShortMenu").
// Text values are code page 936 byte strings; they are stored without a
// terminating NUL. Key and value names compare without regard to ASCII case,
// as registry names do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class UserStoreKey {
public:
    // Opens an existing key for reading and writing; null when it is missing.
    static std::unique_ptr<UserStoreKey> Open(const char* path);
    // Opens or creates the key (and the keys above it) for writing only.
    static std::unique_ptr<UserStoreKey> Create(const char* path);

    virtual ~UserStoreKey() = default;  // closes the key

    // A 32-bit number value; false when missing or of another type or size.
    virtual bool ReadNumber(const char* name, uint32_t* value) = 0;
    // A text value cut at its first NUL; false when missing, of another type,
    // or longer than maxBytes bytes.
    virtual bool ReadText(const char* name, size_t maxBytes, std::string* value) = 0;
    virtual bool WriteNumber(const char* name, uint32_t value) = 0;
    virtual bool WriteText(const char* name, const std::string& value) = 0;
};

// Removes the key and everything below it (tests start from a clean store).
bool DeleteUserStoreTree(const char* path);

}  // namespace plat
