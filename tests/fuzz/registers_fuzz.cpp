// Register replies: a short program of register reads and writes (chosen by
// the first input bytes) against a server whose replies are the input's
// lines. Reads fill exactly the values asked for; registers without a place
// in the layout read 0; a failed "G" leaves the image as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/fuzz/fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    if (size < 4) return 0;
    const int steps = 1 + data[0] % 4;
    const uint8_t* program = data + 1;
    std::vector<std::string> replies = SplitReplies(data + 4, size - 4);
    OpenedClient client(replies);
    if (client.openResult != 0) return 0;
    CGDBServerProtocol& p = client.protocol;

    for (int i = 0; i < steps && i < 3; ++i) {
        const uint8_t op = program[i];
        if (op & 1) {
            const uint32_t numbers[] = {0, 1, 13, 15, 16, 17, 40, 256, op};
            uint32_t values[sizeof numbers / sizeof numbers[0] + 1];
            for (uint32_t& v : values) v = 0xA5A5A5A5;
            RdpRegFetch request{numbers, values, sizeof numbers / sizeof numbers[0]};
            const int result = p.FetchReg(&request);
            FUZZ_CHECK(result == 0 || result == 1);
            // The value past the count is never written.
            FUZZ_CHECK(values[sizeof numbers / sizeof numbers[0]] == 0xA5A5A5A5);
            if (result == 0) {
                FUZZ_CHECK(values[5] == 0 && values[6] == 0 && values[7] == 0);
                FUZZ_CHECK(!p.RegisterImageStale());
            }
        } else {
            const std::string before = ProtocolTestSeam::RegisterImage(p);
            const bool wasStale = p.RegisterImageStale();
            RdpRegStore request{static_cast<uint32_t>((op >> 1) % 18), 0x01020304u * op};
            const int result = p.StoreReg(&request);
            FUZZ_CHECK(result == 0 || result == 1);
            if (result == 1 && !wasStale && p.Support(PACKET_P) == SUPPORT_NO)
                FUZZ_CHECK(ProtocolTestSeam::RegisterImage(p) == before);
        }
    }
    return 0;
}
