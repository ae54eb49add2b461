#include <gtest/gtest.h>

#include "platform/net.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    plat::SocketLibraryStart();
    int result = RUN_ALL_TESTS();
    plat::SocketLibraryStop();
    return result;
}
