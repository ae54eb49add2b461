// The test setting of the protocol's reply time-out: which texts it takes.
#include <gtest/gtest.h>

#include "driver/session.h"

// Runs each text through the parser and checks both the verdict and the output: plain digits from
// 20 to 60000 are taken, limits included, while signs, blanks, units, overflow and null are
// refused.
TEST(TestReplyTimeoutSetting, TakesWholeMillisecondsInItsRangeOnly) {
    const struct {
        const char* text;
        bool taken;
        int ms;
    } cases[] = {
        {"200", true, 200},
        {"20", true, 20},
        {"60000", true, 60000},
        {"0200", true, 200},
        {"19", false, 0},
        {"60001", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-200", false, 0},
        {"+200", false, 0},
        {" 200", false, 0},
        {"200 ", false, 0},
        {"200ms", false, 0},
        {"2e2", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // No valid result is -1, so finding it afterwards proves a refused text left the output
        // alone.
        int ms = -1;
        EXPECT_EQ(c.taken, ParseTestReplyTimeout(c.text, &ms));
        EXPECT_EQ(c.taken ? c.ms : -1, ms);
    }
}
