// The packet layer against a model of its rules: the fuzz input is what the
// server sends; a short program at its start says which of getpkt (with and
// without limit) and putpkt the client runs, with which packet size. Every
// result, the packet text, the packet size and every byte the client writes
// back ('+', '-', repeated frames) must be what the rules give, however the
// bytes are cut into the chunks the reader queues.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

constexpr int kError = -1;

// The server's bytes as the client reads them: then nothing but errors.
class Stream {
public:
    Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int Next() { return pos_ < size_ ? data_[pos_++] : kError; }
    bool AtEnd() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

int HexValue(int c) { return c < 0 ? -1 : HexDigitValue(static_cast<char>(c)); }

// The packet layer as its rules read, step by step.
class Model {
public:
    Model(Stream* stream, int32_t packetSize) : in_(*stream), size_(packetSize < 1 ? 1 : packetSize) {}

    // A damaged frame is refused with '-' in every wait; giving up after
    // three ends with '+'.
    int Getpkt(bool forever) {
        text_.clear();
        for (int attempt = 0; attempt < 3; ++attempt) {
            int c;
            while ((c = in_.Next()) != '$')
                if (c == kError) return -1;
            int length = Frame();
            if (length >= 0) {
                written_ += '+';
                return length;
            }
            text_.clear();
            written_ += '-';
        }
        written_ += '+';
        return -1;
    }

    // A frame in place of the acknowledgement is the reply: taken when
    // intact, refused with '-' otherwise.
    int Putpkt(const std::string& data) {
        uint8_t sum = 0;
        for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        const std::string frame = "$" + data + "#" + HexFixed(sum, 2);
        for (int transmission = 1; transmission <= 4; ++transmission) {
            written_ += frame;
            for (;;) {
                int c = in_.Next();
                if (c == '+') return 1;
                if (c == '-') break;
                if (c == kError) return 0;
                if (c == '$') {
                    if (Frame() >= 0) {
                        written_ += '+';
                        return 1;
                    }
                    written_ += '-';
                }
            }
        }
        return 0;
    }

    const std::string& text() const { return text_; }
    int32_t size() const { return size_; }
    const std::string& written() const { return written_; }

private:
    int Frame() {
        uint8_t sum = 0;
        text_.clear();
        for (;;) {
            int c = in_.Next();
            if (c == kError || c == '$') return -1;
            if (c == '#') {
                int high = in_.Next();
                if (high == kError) return -1;
                int low = in_.Next();
                if (low == kError) return -1;
                if (HexValue(high) < 0 || HexValue(low) < 0) return -1;
                return ((HexValue(high) << 4) | HexValue(low)) == sum ? static_cast<int>(text_.size()) : -1;
            }
            sum = static_cast<uint8_t>(sum + c);
            const int64_t count = static_cast<int64_t>(text_.size());
            if (c == '*') {
                int k = in_.Next();
                if (k == kError) return -1;
                sum = static_cast<uint8_t>(sum + k);
                const int repeat = k - 29;
                if (repeat < 1 || count == 0) return -1;
                if (count + repeat > RSP_MAX_FRAME_LENGTH) return -1;
                if (count + repeat >= size_) Grow(static_cast<int64_t>(size_) + repeat, count + repeat + 1);
                text_.append(static_cast<size_t>(repeat), text_.back());
                continue;
            }
            if (count + 1 > RSP_MAX_FRAME_LENGTH) return -1;
            if (count >= size_ - 1) Grow(2 * static_cast<int64_t>(size_), count + 2);
            text_.push_back(static_cast<char>(c));
        }
    }

    // Growth never passes one frame's limit and always leaves room for the
    // bytes plus the NUL.
    void Grow(int64_t proposed, int64_t needed) {
        int64_t size = proposed < RSP_MAX_FRAME_LENGTH + 1 ? proposed : RSP_MAX_FRAME_LENGTH + 1;
        if (size < needed) size = needed;
        size_ = static_cast<int32_t>(size);
    }

    Stream& in_;
    std::string text_;
    int32_t size_;
    std::string written_;
};

const char* const kRequests[] = {"g", "qSupported", "m20000000,40", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stray-byte bounds of the layer are far beyond inputs of this size;
    // the model leaves them out.
    if (size < 2 || size > 60000) return 0;
    const int programLength = 1 + data[0] % 8;
    if (size < static_cast<size_t>(programLength) + 2) return 0;
    const uint8_t* program = data + 1;
    const uint8_t setup = data[1 + programLength];
    const int32_t initialSize = setup % 4 == 0 ? 1 + setup : 128;
    // How the bytes arrive: in the reader's largest chunks, or in small ones
    // whose boundaries fall anywhere in a frame.
    const int chunkSize = setup % 8 < 4 ? 511 : 1 + setup / 8;
    const uint8_t* wire = data + 2 + programLength;
    const size_t wireSize = size - 2 - static_cast<size_t>(programLength);

    MemoryLink link(wire, wireSize, chunkSize);
    CGDBServerProtocol protocol;
    AttachSerialCell(protocol, &link.cell());
    ProtocolTestSeam::SetPacketBuffer(protocol, initialSize);

    Stream stream(wire, wireSize);
    Model model(&stream, initialSize);

    // The program once, then plain receiving until the stream is used up.
    for (int step = 0; step < 100000; ++step) {
        const int op = step < programLength ? program[step] % 6 : 0;
        if (step >= programLength && stream.AtEnd()) break;
        if (op < 2) {
            const bool forever = op == 1;
            const int expected = model.Getpkt(forever);
            const int got = protocol.getpkt(forever);
            FUZZ_CHECK(got == expected);
            if (got >= 0) {
                FUZZ_CHECK(std::string(protocol.packet(), static_cast<size_t>(got)) == model.text());
                FUZZ_CHECK(protocol.packet()[got] == '\0');
            } else {
                FUZZ_CHECK(protocol.packet()[0] == '\0');
            }
        } else {
            const std::string request = kRequests[op - 2];
            FUZZ_CHECK(protocol.putpkt(request.data(), static_cast<int>(request.size())) == model.Putpkt(request));
        }
        FUZZ_CHECK(protocol.PacketBufferSize() == model.size());
        FUZZ_CHECK(ProtocolTestSeam::BufferCapacity(protocol) == static_cast<size_t>(protocol.PacketBufferSize()));
        FUZZ_CHECK(link.written() == model.written());
    }
    return 0;
}
