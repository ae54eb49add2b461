// The target description: the input parsed as one file, its registers laid
// out and the host's found in them; and, for inputs that start with '!', the
// transfer through a protocol client whose server sends the lines as the
// replies to the description's requests, then to "g". A file parses into
// registers of valid sizes and non-empty include names only; the layout
// places every register after the one before it, in the order of the
// numbers; the host registers are 32-bit ones of the image; the client ends
// with a layout, every request fits the packet size, and a register read
// fills exactly what it was asked for.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "rsp/target_description.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

void CheckLayout(const std::vector<DescribedRegister>& registers) {
    std::vector<ImageRegister> image;
    if (!BuildImageLayout(registers, &image)) {
        FUZZ_CHECK(image.empty());
        return;
    }
    FUZZ_CHECK(image.size() == registers.size());
    for (size_t i = 1; i < image.size(); ++i) {
        FUZZ_CHECK(image[i - 1].regnum <= image[i].regnum);
        FUZZ_CHECK(image[i].offset == image[i - 1].offset + image[i - 1].bitsize / 4);
    }
    std::set<uint32_t> hosts;
    for (const HostRegisterPlace& place : MapHostRegisters(image)) {
        FUZZ_CHECK(place.host <= 16);
        FUZZ_CHECK(hosts.insert(place.host).second);
        bool found = false;
        for (const ImageRegister& reg : image)
            found = found || (reg.offset == place.offset && reg.regnum == place.regnum && reg.bitsize == 32);
        FUZZ_CHECK(found);
    }
}

void CheckFile(const std::string& text) {
    FUZZ_CHECK(DescriptionNesting(text) >= -1);
    std::vector<DescriptionItem> items;
    const bool parsed = ParseTargetDescription(text.c_str(), &items);
    if (!parsed) FUZZ_CHECK(items.empty());
    std::vector<DescribedRegister> registers;
    for (const DescriptionItem& item : items) {
        if (!item.include.empty()) continue;
        FUZZ_CHECK(item.reg.bitsize > 0 && item.reg.bitsize % 8 == 0);
        FUZZ_CHECK(item.reg.bitsize <= TARGET_DESCRIPTION_MAX_BITSIZE);
        registers.push_back(item.reg);
    }
    CheckLayout(registers);
}

void CheckTransfer(const uint8_t* data, size_t size) {
    std::vector<std::string> replies = SplitReplies(data, size);
    replies.insert(replies.begin(), "PacketSize=100;qXfer:features:read+");
    OpenedClient client(replies);
    CGDBServerProtocol& p = client.protocol;
    FUZZ_CHECK(client.openResult == 0);
    FUZZ_CHECK(p.Layout() != nullptr);
    FUZZ_CHECK(p.Layout() == FindRegLayout("CM3") || p.Layout() == p.DescribedLayout());
    for (const std::string& frame : WrittenFrames(client.link.written()))
        FUZZ_CHECK(frame.size() + 4 <= static_cast<size_t>(p.RequestPacketSize()));

    uint32_t numbers[18];
    uint32_t values[19];
    for (uint32_t r = 0; r < 18; ++r) numbers[r] = r;
    for (uint32_t& v : values) v = 0xA5A5A5A5;
    RdpRegFetch request{numbers, values, 18};
    const int result = p.FetchReg(&request);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(values[18] == 0xA5A5A5A5);
    if (result == 0) FUZZ_CHECK(values[17] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    CheckFile(std::string(reinterpret_cast<const char*>(data), size));
    if (size > 0 && data[0] == '!') CheckTransfer(data + 1, size - 1);
    return 0;
}
