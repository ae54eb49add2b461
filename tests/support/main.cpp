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
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* deadline = new TestDeadline(kTestDeadlineSeconds);
    listeners.Append(deadline);
    plat::SocketLibraryStart();
    int result = RUN_ALL_TESTS();
    // Its watching thread ends here, not in the static destructors at the
    // program's exit, when other threads may already be gone.
    delete listeners.Release(deadline);
    plat::SocketLibraryStop();
    return result;
}
