// ---------------------------------------------------------------- per-user store

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <memory>
#include <string>
#include <vector>

#include "platform/user_store.h"
#include "platform/win32/cp936.h"

namespace plat {

// Text values are code page 936 bytes whatever the system's ANSI code page
// is, so they are converted here and handed to the wide registry calls.
std::wstring WidenCp936(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed measurement gives n = 0, hence an empty string and no second call.
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(936, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

namespace {

// Takes a pointer and a length because the text that ReadText holds may have no terminator;
// exactly length units are converted.
std::string NarrowCp936(const wchar_t* wide, size_t length) {
    if (length == 0) return std::string();
    int n = WideCharToMultiByte(936, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(936, 0, wide, static_cast<int>(length), &text[0], n, nullptr, nullptr);
    return text;
}

// Owns the open key handle from construction to destruction. Value names arrive as code page 936
// and are widened for each call. The read methods leave *value untouched when they return false.
class RegistryKey : public UserStoreKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() override { RegCloseKey(key_); }

    bool ReadNumber(const char* name, uint32_t* value) override {
        DWORD type = 0, number = 0, size = sizeof number;
        // Size goes in as the room available and comes back as the bytes stored. Data longer than
        // four bytes makes the call fail, and the checks on type and size turn away text or a
        // shorter value.
        if (RegQueryValueExW(key_, WidenCp936(name).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof number)
            return false;
        *value = number;
        return true;
    }

    bool ReadText(const char* name, size_t maxBytes, std::string* value) override {
        // A text of maxBytes code page 936 bytes never needs more than
        // maxBytes UTF-16 units; one more leaves room for a stored NUL.
        std::vector<wchar_t> buffer(maxBytes + 2, L'\0');
        DWORD type = 0;
        // The size is in bytes, not units: with maxBytes 4 the call may fill 5 units, 10 bytes, of
        // the 6 in the buffer. A longer value makes the call fail, so it is refused rather than
        // cut.
        DWORD size = static_cast<DWORD>((maxBytes + 1) * sizeof(wchar_t));
        if (RegQueryValueExW(key_, WidenCp936(name).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // The registry returns the data as it was stored, with or without a NUL, and WriteText
        // stores none. The scan therefore ends at the first NUL or at the units received,
        // whichever comes first.
        size_t units = size / sizeof(wchar_t);
        size_t end = 0;
        while (end < units && buffer[end] != L'\0') ++end;
        std::string text = NarrowCp936(buffer.data(), end);
        // The limit on units does not bound the bytes: with maxBytes 4, three double-byte
        // characters fit into the 5 units but narrow to 6 bytes, so the result is measured again.
        if (text.size() > maxBytes) return false;
        *value = text;
        return true;
    }

    bool WriteNumber(const char* name, uint32_t value) override {
        DWORD number = value;
        return RegSetValueExW(key_, WidenCp936(name).c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&number), sizeof number) == ERROR_SUCCESS;
    }

    bool WriteText(const char* name, const std::string& value) override {
        // Without a terminating NUL: the data size is the text's length.
        std::wstring wide = WidenCp936(value);
        // The size is given in bytes: a text of three UTF-16 units is stored as 6. An empty text
        // is stored as a value with no data, which ReadText returns as an empty string.
        return RegSetValueExW(key_, WidenCp936(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(wide.c_str()),
                              static_cast<DWORD>(wide.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

private:
    HKEY key_;
};

}  // namespace

std::unique_ptr<UserStoreKey> UserStoreKey::Open(const char* path) {
    HKEY key = nullptr;
    // Does not create a missing key: that gives null, as does a key on which the user lacks any
    // part of full access.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WidenCp936(path).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<RegistryKey>(key);
}

std::unique_ptr<UserStoreKey> UserStoreKey::Create(const char* path) {
    HKEY key = nullptr;
    // Opens the key when it already exists and otherwise creates it along with missing parents.
    // KEY_WRITE does not include the right to query values, so a key for reading has to come from
    // Open.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, WidenCp936(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<RegistryKey>(key);
}

}  // namespace plat
