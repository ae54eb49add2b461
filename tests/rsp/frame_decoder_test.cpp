// The frame decoder on its own, fed bytes directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rsp/frame_decoder.h"
#include "rsp/gdb_protocol.h"
#include "tests/support/rsp_peer.h"

namespace {

using Status = FrameDecoder::Status;
using Failure = FrameDecoder::Failure;

// A packet buffer and size as the protocol object holds them.
struct Buffer {
    explicit Buffer(int32_t size) : size(size), bytes(static_cast<size_t>(size), 'Z') {}
    int32_t size;
    std::vector<char> bytes;
    std::string text() const { return std::string(bytes.data()); }
};

// Feeds the bytes after the '$' until the decoder stops; a byte of -1
// stands for a read that delivered nothing.
Status FeedAll(FrameDecoder* decoder, const std::string& bytes) {
    for (char c : bytes) {
        if (decoder->status() != Status::kMore) break;
        decoder->Feed(static_cast<uint8_t>(c));
    }
    return decoder->status();
}

// The wire form of a frame after its '$'.
std::string Body(const std::string& data) { return RspFrame(data).substr(1); }

}  // namespace

TEST(FrameDecoder, AcceptedFrames) {
    struct Case {
        std::string wire;
        std::string text;
    } cases[] = {
        {"OK#9a", "OK"},
        {"OK#9A", "OK"},                     // either case in the checksum
        {"#00", ""},                         // an empty reply
        {"0* #7a", "0000"},                  // '*' and ' ' add three copies
        {Body("0*\x1e"), "00"},              // the smallest count byte repeats once
        {Body("ab*\xff"), "a" + std::string(227, 'b')},
        {Body("1*!2*\"x"), "11111" "222222" "x"},  // 4 and 5 more copies
    };
    for (const Case& c : cases) {
        Buffer buffer(128);
        FrameDecoder decoder(&buffer.bytes, &buffer.size, RSP_MAX_FRAME_LENGTH);
        EXPECT_EQ(Status::kComplete, FeedAll(&decoder, c.wire)) << c.wire;
        EXPECT_EQ(static_cast<int32_t>(c.text.size()), decoder.length()) << c.wire;
        EXPECT_EQ(c.text, buffer.text()) << c.wire;
        EXPECT_EQ(buffer.size, static_cast<int32_t>(buffer.bytes.size()));
    }
}

TEST(FrameDecoder, RejectedFrames) {
    struct Case {
        std::string wire;
        Failure failure;
    } cases[] = {
        {"OK#9b", Failure::kBadChecksum},
        {"OK#00", Failure::kBadChecksum},
        {"OK#9g", Failure::kBadChecksum},       // a digit that is not hex never matches
        {"OK#g9", Failure::kBadChecksum},
        {std::string("OK#9\0", 5), Failure::kBadChecksum},
        {"*!#4b", Failure::kInvalidRunLength},  // '*' before any data
        {Body("0*\x1d"), Failure::kInvalidRunLength},
        {Body("0*\x01"), Failure::kInvalidRunLength},
        {"OK$OK#9a", Failure::kSecondStart},
    };
    for (const Case& c : cases) {
        Buffer buffer(128);
        FrameDecoder decoder(&buffer.bytes, &buffer.size, RSP_MAX_FRAME_LENGTH);
        EXPECT_EQ(Status::kFailed, FeedAll(&decoder, c.wire)) << c.wire;
        EXPECT_EQ(c.failure, decoder.failure()) << c.wire;
        // Whatever stopped it, the text ends in a NUL inside the buffer.
        EXPECT_LT(buffer.text().size(), buffer.bytes.size());
    }
}

TEST(FrameDecoder, MissingBytesByPosition) {
    struct Case {
        std::string before;
        Failure failure;
    } cases[] = {
        {"", Failure::kNoByte},
        {"OK", Failure::kNoByte},
        {"O*", Failure::kCountMissing},
        {"OK#", Failure::kChecksumMissing},
        {"OK#9", Failure::kChecksumMissing},
    };
    for (const Case& c : cases) {
        Buffer buffer(128);
        FrameDecoder decoder(&buffer.bytes, &buffer.size, RSP_MAX_FRAME_LENGTH);
        ASSERT_EQ(Status::kMore, FeedAll(&decoder, c.before)) << c.before;
        EXPECT_EQ(Status::kFailed, decoder.FeedNothing()) << c.before;
        EXPECT_EQ(c.failure, decoder.failure()) << c.before;
        // A stopped decoder stays stopped.
        EXPECT_EQ(Status::kFailed, decoder.Feed('#'));
    }
}

TEST(FrameDecoder, GrowsByDoublingForPlainBytes) {
    Buffer buffer(128);
    FrameDecoder decoder(&buffer.bytes, &buffer.size, RSP_MAX_FRAME_LENGTH);
    std::string data(300, 'a');
    for (int i = 0; i < 127; ++i) decoder.Feed('a');
    EXPECT_EQ(128, buffer.size);  // 127 bytes and the NUL still fit
    decoder.Feed('a');
    EXPECT_EQ(256, buffer.size);
    ASSERT_EQ(Status::kComplete, FeedAll(&decoder, Body(data).substr(128)));
    EXPECT_EQ(512, buffer.size);
    EXPECT_EQ(512u, buffer.bytes.size());
    EXPECT_EQ(data, buffer.text());
}

TEST(FrameDecoder, GrowsByTheRepeatNumberForARun) {
    Buffer buffer(128);
    FrameDecoder decoder(&buffer.bytes, &buffer.size, RSP_MAX_FRAME_LENGTH);
    // 120 bytes, then a run of 97 ('~' is 126): 217 bytes do not fit in 128.
    std::string data = std::string(120, 'a') + "*~";
    ASSERT_EQ(Status::kComplete, FeedAll(&decoder, Body(data)));
    EXPECT_EQ(217, decoder.length());
    EXPECT_EQ(128 + 97, buffer.size);
    EXPECT_EQ(std::string(217, 'a'), buffer.text());
}

TEST(FrameDecoder, FrameLongerThanTheLimitFailsWithinBounds) {
    const int32_t limit = 1000;
    Buffer plain(128);
    FrameDecoder endless(&plain.bytes, &plain.size, limit);
    int fed = 0;
    while (endless.status() == Status::kMore && fed < 10 * limit) {
        endless.Feed('a');
        ++fed;
    }
    EXPECT_EQ(Status::kFailed, endless.status());
    EXPECT_EQ(Failure::kTooLong, endless.failure());
    EXPECT_EQ(limit + 1, fed);
    EXPECT_LE(plain.bytes.size(), static_cast<size_t>(limit) + 1);

    // Runs that expand without end stop at the same limit.
    Buffer runs(128);
    FrameDecoder expanding(&runs.bytes, &runs.size, limit);
    expanding.Feed('a');
    fed = 0;
    while (expanding.status() == Status::kMore && fed < 10 * limit) {
        expanding.Feed('*');
        expanding.Feed(0xff);
        ++fed;
    }
    EXPECT_EQ(Failure::kTooLong, expanding.failure());
    EXPECT_EQ(1 + 4 * 226, expanding.length());
    EXPECT_LE(runs.bytes.size(), static_cast<size_t>(limit) + 1);

    // A frame of exactly the limit is still accepted.
    Buffer exact(128);
    FrameDecoder full(&exact.bytes, &exact.size, limit);
    EXPECT_EQ(Status::kComplete, FeedAll(&full, Body(std::string(limit, 'b'))));
    EXPECT_EQ(limit + 1, exact.size);
}

// FeedSpan is the framing's fast path over staged bytes: whatever the split
// of the stream into spans, it must decode exactly as Feed one byte at a
// time does, down to the buffer's growth and the bytes left after the frame.
TEST(FrameDecoder, SpansDecodeAsSingleBytesDo) {
    struct Case {
        const char* name;
        std::string wire;
        int32_t limit;
    } cases[] = {
        {"short reply", "OK#9a", RSP_MAX_FRAME_LENGTH},
        {"bytes after the frame stay", "OK#9a+$OK#9a", RSP_MAX_FRAME_LENGTH},
        {"runs", Body("1*!2*\"x") + "tail", RSP_MAX_FRAME_LENGTH},
        {"growth by doubling", Body(std::string(700, 'c')), RSP_MAX_FRAME_LENGTH},
        {"growth by a run", Body(std::string(120, 'a') + "*~" + std::string(300, 'b')), RSP_MAX_FRAME_LENGTH},
        {"memory reply", Body(std::string(4096, '5')) + "+", RSP_MAX_FRAME_LENGTH},
        {"bad checksum", "OK#9b", RSP_MAX_FRAME_LENGTH},
        {"second start", "OK$OK#9a", RSP_MAX_FRAME_LENGTH},
        {"invalid run", Body("0*\x1d") + "zz", RSP_MAX_FRAME_LENGTH},
        {"too long", std::string(1500, 'd'), 1000},
        {"exactly the limit", Body(std::string(1000, 'e')), 1000},
        {"unfinished", std::string(300, 'f'), RSP_MAX_FRAME_LENGTH},
    };
    for (const Case& c : cases) {
        Buffer single(128);
        FrameDecoder bytewise(&single.bytes, &single.size, c.limit);
        size_t singleUsed = 0;
        while (singleUsed < c.wire.size() && bytewise.status() == Status::kMore)
            bytewise.Feed(static_cast<uint8_t>(c.wire[singleUsed++]));
        for (size_t span : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.wire.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", spans of " + std::to_string(span));
            Buffer spans(128);
            FrameDecoder decoder(&spans.bytes, &spans.size, c.limit);
            const auto* bytes = reinterpret_cast<const uint8_t*>(c.wire.data());
            size_t used = 0;
            while (used < c.wire.size() && decoder.status() == Status::kMore) {
                const size_t length = std::min(span, c.wire.size() - used);
                const int32_t took = decoder.FeedSpan(bytes + used, static_cast<int32_t>(length));
                ASSERT_GT(took, 0);
                ASSERT_LE(static_cast<size_t>(took), length);
                used += static_cast<size_t>(took);
            }
            EXPECT_EQ(used, singleUsed);
            EXPECT_EQ(decoder.status(), bytewise.status());
            EXPECT_EQ(decoder.failure(), bytewise.failure());
            EXPECT_EQ(decoder.length(), bytewise.length());
            EXPECT_EQ(spans.size, single.size);
            EXPECT_EQ(spans.bytes.size(), single.bytes.size());
            // The text is NUL-terminated once the decoder has stopped.
            if (decoder.status() != Status::kMore) {
                EXPECT_EQ(spans.text(), single.text());
            }
        }
    }
}
