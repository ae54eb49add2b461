// Without Windows the settings window cannot show: the host's text stays.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/operations.h"
#include "tests/support/listwin.h"

TEST(EditSettingsPosix, LeavesTheBufferAndSaysWhy) {
    ListWinCapture listWin;
    std::vector<char> buffer(4096, '#');
    std::memcpy(buffer.data(), "[main]\r\ngsaddr=a:1\r\n", 21);
    std::vector<char> before = buffer;
    EditSettings(buffer.data());
    EXPECT_EQ(before, buffer);
    EXPECT_TRUE(listWin.Contains("The settings window needs Windows.\n"));
}
