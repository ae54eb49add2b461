// The descriptor, the result-code texts and the output channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/operations.h"
#include "driver/output.h"
#include "driver/qmx_driver.h"
#include "tests/support/listwin.h"

TEST(Descriptor, FillsDescriptionAndSlotsOnly) {
    alignas(8) unsigned char raw[0x200];
    std::memset(raw, 0xCC, sizeof raw);
    auto* d = reinterpret_cast<DriverDescriptor*>(raw);
    FillDriverDescriptor(d);
    EXPECT_EQ(0, std::memcmp(raw, "QMX-GDBServer Driver for Brevanto", 34));
    for (size_t i = 34; i < 256; ++i) ASSERT_EQ(0xCC, raw[i]) << i;
    void* slots[16];
    std::memcpy(slots, raw + 256, sizeof slots);
    for (void* s : slots) EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, d->noOperation1());
    EXPECT_EQ(0, d->noOperation2());
    EXPECT_EQ(0, d->noOperation3());
    d->emptyOperation();
}

TEST(ErrorText, EveryCodeOfTheTable) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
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
        {277, nullptr},  // before any flash run
        {278, "Remote Command Run Error.\n"},
        {1, nullptr},
        {-1, nullptr},
        {1000, nullptr},
    };
    for (const Case& c : cases) {
        const char* text = GetErrorText(c.code);
        if (!c.text)
            EXPECT_EQ(nullptr, text) << c.code;
        else
            EXPECT_STREQ(c.text, text) << c.code;
    }
}

TEST(OutputChannel, NothingWithoutListWin) {
    // No window: nothing to observe but that it returns.
    OutputMessage("%s", "nobody listens");
}

TEST(OutputChannel, DeliversFullBufferWhole) {
    ListWinCapture listWin;
    std::string text(OUTPUT_MESSAGE_BUFFER - 1, 'a');
    OutputMessage("%s", text.c_str());
    OutputMessage("short %d\n", 7);
    auto messages = listWin.Messages();
    auto sizes = listWin.Sizes();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(text, messages[0]);
    EXPECT_EQ(2048u, sizes[0]);
    EXPECT_EQ("short 7\n", messages[1]);
    EXPECT_EQ(9u, sizes[1]);
}

TEST(OutputChannel, LongerTextIsCutToFit) {
    ListWinCapture listWin;
    std::string text(5000, 'b');
    OutputMessage("%s", text.c_str());
    auto messages = listWin.Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(std::string(2047, 'b'), messages[0]);
    EXPECT_EQ(2048u, listWin.Sizes()[0]);
}
