/*
 * Converts text between code page 936 bytes and UTF-16, and builds the window text helpers on
 * those two conversions. Reading a window goes through NarrowCp936 and writing one through
 * WidenCp936. The functions share no state, and empty input or a failed conversion gives an empty
 * string.
 */
#include "ui/win32/wide_text.h"

#include <vector>

namespace {
const UINT kTextCodePage = 936;
}  // namespace

std::wstring WidenCp936(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The first call only measures; passing the explicit size keeps the terminator out of n, so
    // the string gets no trailing null.
    int n = MultiByteToWideChar(kTextCodePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(kTextCodePage, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

std::string NarrowCp936(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(kTextCodePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(kTextCodePage, 0, text.data(), static_cast<int>(text.size()), &narrow[0], n, nullptr,
                        nullptr);
    return narrow;
}

std::string WindowTextCp936(HWND window) {
    int length = GetWindowTextLengthW(window);
    if (length <= 0) return std::string();
    // The extra element holds the terminator: 3 characters need a buffer of 4.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    int copied = GetWindowTextW(window, buffer.data(), length + 1);
    // The reported length may exceed the real text, so the copied count decides.
    return NarrowCp936(std::wstring(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0));
}

void SetWindowTextCp936(HWND window, const std::string& text) {
    SetWindowTextW(window, WidenCp936(text).c_str());
}

HINSTANCE ResourceModule() {
    HMODULE module = nullptr;
    // The reference count stays unchanged, so callers must not free the handle.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ResourceModule), &module);
    return module;
}

void ShowMessage(HWND owner, const std::wstring& text) {
    // The host program's name, as a message box of the host's own shows.
    wchar_t path[MAX_PATH] = L"";
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means a truncated path, which leaves the caption empty.
    std::wstring caption(path, n < MAX_PATH ? n : 0);
    // C:\Tools\host.exe becomes host.exe, then host.
    size_t slash = caption.find_last_of(L"\\/");
    if (slash != std::wstring::npos) caption.erase(0, slash + 1);
    size_t dot = caption.rfind(L'.');
    if (dot != std::wstring::npos) caption.erase(dot);
    MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK);
}
