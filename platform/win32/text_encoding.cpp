// Code page 936 and UTF-8 on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "platform/text_encoding.h"
#include "platform/win32/cp936.h"

namespace plat {

namespace {

const UINT kStoredCodePage = 936;

// Converts in two passes, the first only measuring. Empty text returns early because the system
// call treats a zero length as an error, and a failed measurement also gives an empty string.
std::wstring Widen(UINT codePage, const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// The length is passed explicitly, so no terminator is counted in n and NULs inside the text
// survive.
std::string Narrow(UINT codePage, const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &narrow[0], n, nullptr, nullptr);
    return narrow;
}

}  // namespace

std::string NarrowToCp936(const std::wstring& text) { return Narrow(kStoredCodePage, text); }

// Windows converts only between a code page and UTF-16, so the text goes through a wide string.
// Characters that page 936 lacks are replaced, so converting back need not restore the input.
std::string StoredTextFromUtf8(const std::string& utf8) { return Narrow(kStoredCodePage, Widen(CP_UTF8, utf8)); }

std::string Utf8FromStoredText(const std::string& text) { return Narrow(CP_UTF8, Widen(kStoredCodePage, text)); }

}  // namespace plat
