// The page's texts are code page 936 bytes (the settings text and the
// histories keep them so); the controls are spoken to in UTF-16, converted
// here with code page 936 whatever the system's ANSI code page is.
#pragma once

#include <windows.h>

#include <string>

std::wstring WidenCp936(const std::string& text);
std::string NarrowCp936(const std::wstring& text);

// A window's text as code page 936 bytes, and the other way round.
std::string WindowTextCp936(HWND window);
void SetWindowTextCp936(HWND window, const std::string& text);

// The module that holds this code and the dialog resources: the driver
// library itself, or the program when the core is linked into one.
HINSTANCE ResourceModule();

// A message box owned by the window, with the default caption (the host
// program's name) and an OK button.
void ShowMessage(HWND owner, const std::wstring& text);
