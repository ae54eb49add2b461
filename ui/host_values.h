// The three host values that GetQMX keeps from the descriptor. Only the
// editor window is used (by the settings page).
#pragma once

#include <cstdint>

struct HostValues {
    void* editorWindow = nullptr;
    uintptr_t value1 = 0;
    uintptr_t value2 = 0;
};

HostValues& KeptHostValues();
