// The descriptor, the result-code texts and the output channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/operations.h"
#include "platform/output.h"
#include "driver/qmx_driver.h"
#include "tests/support/descriptor_checks.h"
#include "tests/support/listwin.h"

namespace {
void QMX_CDECL GetQMXInProcess(DriverDescriptor* d) { FillDriverDescriptor(d); }
}  // namespace

TEST(Descriptor, FillsDescriptionAndSlotsOnly) {
    EXPECT_EQ(descriptor_checks::Problems(), descriptor_checks::DescriptorProblems(GetQMXInProcess));
}

TEST(ErrorText, EveryCodeOfTheTable) {
    EXPECT_EQ(descriptor_checks::Problems(), descriptor_checks::ErrorTextProblems(GetErrorText));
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
