#include <gtest/gtest.h>

#include "platform/net.h"
#include "tests/support/test_deadline.h"

namespace {

// Well above the slowest test of any build on a loaded two-CPU machine, and
// below the time-out ctest gives each test.
constexpr int kTestDeadlineSeconds = 50;

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Owned by the listener list from here on.
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestDeadline(kTestDeadlineSeconds));
    plat::SocketLibraryStart();
    int result = RUN_ALL_TESTS();
    plat::SocketLibraryStop();
    return result;
}
