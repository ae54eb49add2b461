// The register layouts: the constant ones, built once for the life of the
// library, and the one a target description gives.
#include <cstring>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "rsp/target_description.h"

namespace {

// Hex offset of the status register in the ARM "g" reply: sixteen 4-byte
// core registers, eight 12-byte floating-point registers and the 4-byte
// floating-point status come before it (164 bytes, 328 digits).
constexpr uint32_t kStatusImageOffset = 328;
constexpr uint32_t kStatusPNumber = 25;

RegLayout EmptyLayout(const char* name) { return RegLayout{name, {}, {}, 4, {0xF0, 0x01, 0xF0, 0xE7}}; }

RegLayout CoreLayout(const char* name) {
    RegLayout layout = EmptyLayout(name);
    for (uint32_t r = 0; r < 16; ++r) {
        layout.imageOffsets[r] = 8 * r;
        layout.pNumbers[r] = r;
    }
    return layout;
}

std::vector<RegLayout> BuildLayouts() {
    RegLayout arm9 = CoreLayout("ARM9");
    arm9.imageOffsets[50] = 120;
    arm9.pNumbers[50] = 15;
    arm9.imageOffsets[256] = kStatusImageOffset;
    arm9.pNumbers[256] = kStatusPNumber;

    RegLayout cm3 = CoreLayout("CM3");
    cm3.imageOffsets[16] = kStatusImageOffset;
    cm3.pNumbers[16] = kStatusPNumber;
    return {arm9, cm3};
}

}  // namespace

const RegLayout* FindRegLayout(const char* name) {
    static const std::vector<RegLayout> layouts = BuildLayouts();
    if (!name) return nullptr;
    for (const RegLayout& layout : layouts)
        if (std::strcmp(layout.name, name) == 0) return &layout;
    return nullptr;
}

RegLayout DescribedRegLayout(const std::vector<HostRegisterPlace>& places) {
    RegLayout layout = EmptyLayout("target.xml");
    for (const HostRegisterPlace& place : places) {
        layout.imageOffsets[place.host] = place.offset;
        layout.pNumbers[place.host] = place.regnum;
    }
    return layout;
}
