// The reply rules, one table: each text with how it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rsp/reply.h"

TEST(ReplyRules, Table) {
    struct Case {
        const char* text;
        ReplyKind kind;
        int code;       // ReplyErrorCode
        bool hex;       // IsHexPayload(text, 1 .. 8 bytes)
        bool image;     // IsRegisterImage
        bool monitorError;
    } cases[] = {
        {"", ReplyKind::kEmpty, -1, false, false, false},
        {"OK", ReplyKind::kOk, -1, false, false, false},
        {"OKAY", ReplyKind::kData, -1, false, false, false},
        {"E01", ReplyKind::kError, 1, false, false, true},      // odd: never data, always the error
        {"Eaf", ReplyKind::kError, 0xaf, false, false, false},
        {"EAF", ReplyKind::kError, 0xaf, false, false, false},
        {"E0A", ReplyKind::kError, 0x0a, false, false, false},  // a hex error, not a monitor error
        {"E.badaddr", ReplyKind::kErrorText, -1, false, false, false},
        {"E.", ReplyKind::kErrorText, -1, false, false, false},
        {"E1", ReplyKind::kData, -1, true, true, false},       // one byte 0xE1
        {"E012", ReplyKind::kData, -1, true, true, false},     // two bytes
        {"E0g", ReplyKind::kData, -1, false, false, false},
        {"E1000000ABCDEF01", ReplyKind::kData, -1, true, true, false},  // an image in upper case
        {"Error", ReplyKind::kData, -1, false, false, false},
        {"zz11", ReplyKind::kData, -1, false, false, false},
        {"1122334", ReplyKind::kData, -1, false, false, false},  // half a byte
        {"1122334g", ReplyKind::kData, -1, false, false, false},  // the last digit is not one
        {"11\xc3\xa9", ReplyKind::kData, -1, false, false, false},  // bytes with the top bit set
        {"112233445566778899", ReplyKind::kData, -1, false, true, false},  // nine bytes: more than asked
        {"xxxxxxxx0200000A", ReplyKind::kData, -1, false, true, false},
        {"E99", ReplyKind::kError, 0x99, false, false, true},
    };
    for (const Case& c : cases) {
        const size_t length = std::strlen(c.text);
        EXPECT_EQ(c.kind, ClassifyReply(c.text)) << c.text;
        EXPECT_EQ(c.code, ReplyErrorCode(c.text)) << c.text;
        EXPECT_EQ(c.hex, IsHexPayload(c.text, length, 1, 8)) << c.text;
        EXPECT_EQ(c.image, IsRegisterImage(c.text, length)) << c.text;
        EXPECT_EQ(c.monitorError, IsMonitorErrorReply(c.text)) << c.text;
    }
    EXPECT_EQ(ReplyKind::kEmpty, ClassifyReply(nullptr));
}
