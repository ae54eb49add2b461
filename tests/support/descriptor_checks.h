// What a host must find in the descriptor that GetQMX fills and in the
// result-code texts, as plain checks that collect their failures: shared by
// the in-process unit test and the program that loads the built library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/qmx_driver.h"

namespace descriptor_checks {

using Problems = std::vector<std::string>;

inline std::string Show(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

inline void Check(Problems* problems, bool ok, const std::string& what) {
    if (!ok) problems->push_back(what);
}

// Every code of the result-code table, and a few outside it.
inline Problems ErrorTextProblems(GetErrorTextFn getErrorText) {
    Problems problems;
    const struct {
        int32_t code;
        const char* text;
    } table[] = {
        {0, nullptr},
        {9, "Unknown Error.\n"},
        {128, "Init Error.\n"},
        {129, "Unable to Initialize.\n"},
        {145, nullptr},
        {148, "Can't Set Point.\n"},
        {151, "Bad Config Data.\n"},
        {172, "Busy.\n"},
        {259, "Memory Read Error.\n"},
        {260, "Memory Write Error.\n"},
        {262, nullptr},
        {263, "Register Read Error.\n"},
        {264, "Register Write Error.\n"},
        {265, "Clear BreakPoint Error.\n"},
        {266, "Execute Return Error.\n"},
        {267, "Step Return Error.\n"},
        {276, "Can not Connect to gdbserver.\n"},
        {277, nullptr},  // no flash run yet
        {278, "Remote Command Run Error.\n"},
        {1, nullptr},
        {-1, nullptr},
        {1000, nullptr},
        {0x7FFFFFFF, nullptr},
    };
    for (const auto& c : table) {
        const char* text = getErrorText(c.code);
        bool same = c.text ? text && std::strcmp(text, c.text) == 0 : text == nullptr;
        Check(&problems, same,
              "GetErrorText(" + std::to_string(c.code) + ") = " + Show(text) + ", expected " + Show(c.text));
    }
    return problems;
}

// GetQMX on a 0x200-byte record pre-filled with 0xCC: the description and its
// NUL, nothing else of the text area, sixteen filled slots, the host values
// untouched, the no-operation slots, then the error texts.
inline Problems DescriptorProblems(GetQMXFn getQMX) {
    Problems problems;
    alignas(8) unsigned char raw[0x200];
    std::memset(raw, 0xCC, sizeof raw);
    // The host's own values, which GetQMX only reads.
    auto* d = reinterpret_cast<DriverDescriptor*>(raw);
    d->editorWindow = nullptr;
    d->hostValue1 = 0x11;
    d->hostValue2 = 0x22;
    unsigned char before[sizeof raw];
    std::memcpy(before, raw, sizeof raw);

    getQMX(d);
    getQMX(d);  // a second call rewrites the same values

    static const char kDescription[] = "QMX-GDBServer Driver for Brevanto";
    Check(&problems, std::memcmp(raw, kDescription, sizeof kDescription) == 0,
          "description text and its NUL at bytes 0..33");
    for (size_t i = sizeof kDescription; i < QMX_DESCRIPTION_AREA; ++i)
        if (raw[i] != 0xCC) {
            Check(&problems, false, "description byte " + std::to_string(i) + " changed");
            break;
        }
    const size_t slotsEnd = offsetof(DriverDescriptor, editorWindow);
    for (size_t at = QMX_DESCRIPTION_AREA; at < slotsEnd; at += sizeof(void*)) {
        void* slot;
        std::memcpy(&slot, raw + at, sizeof slot);
        Check(&problems, slot != nullptr && slot != reinterpret_cast<void*>(~uintptr_t(0) / 0xFF * 0xCC),
              "slot " + std::to_string((at - QMX_DESCRIPTION_AREA) / sizeof(void*)) + " filled");
    }
    Check(&problems, std::memcmp(raw + slotsEnd, before + slotsEnd, sizeof raw - slotsEnd) == 0,
          "host values and the bytes after them unchanged");

    Check(&problems, d->noOperation1() == 0, "slot 0x120 returns 0");
    Check(&problems, d->noOperation2() == 0, "slot 0x124 returns 0");
    Check(&problems, d->noOperation3() == 0, "slot 0x12C returns 0");
    d->emptyOperation();
    // The no-operations ignore what a host passes them.
    using AnyArguments = int32_t(QMX_CDECL*)(int32_t, void*, int32_t);
    auto withArguments = reinterpret_cast<AnyArguments>(reinterpret_cast<void (*)()>(d->noOperation1));
    Check(&problems, withArguments(7, raw, -1) == 0, "slot 0x120 with arguments returns 0");
    Check(&problems, d->getErrorText != nullptr, "GetErrorText slot");
    if (d->getErrorText)
        for (const std::string& p : ErrorTextProblems(d->getErrorText)) problems.push_back(p);
    return problems;
}

}  // namespace descriptor_checks
