// The descriptor, the result-code texts and the output channel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "driver/operations.h"
#include "driver/serial_link.h"
#include "driver/session_state.h"
#include "platform/output.h"
#include "driver/qmx_driver.h"
#include "rsp/gdb_protocol.h"
#include "tests/support/descriptor_checks.h"
#include "tests/support/fake_target.h"
#include "tests/support/listwin.h"

namespace {
// These tests check what the host sees of the driver: the filled descriptor, the error texts, the
// messages sent to the list window, and the result of a descriptor slot whose operation throws.
// The last test needs a strict order: it opens a session on a fake target, swaps in a link that
// throws, checks the failure results, then attaches the serial cell again to show that the same
// session still reads and closes.
void QMX_CDECL GetQMXInProcess(DriverDescriptor* d) { FillDriverDescriptor(d); }
}  // namespace

TEST(Descriptor, FillsDescriptionAndSlotsOnly) {
    // The expected side is an empty collection of problems, so a failure prints the ones that were
    // found.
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
    // The longest text that fits, 2047 characters, leaving one byte of the buffer for the NUL.
    std::string text(OUTPUT_MESSAGE_BUFFER - 1, 'a');
    OutputMessage("%s", text.c_str());
    OutputMessage("short %d\n", 7);
    auto messages = listWin.Messages();
    auto sizes = listWin.Sizes();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(text, messages[0]);
    EXPECT_EQ(2048u, sizes[0]);
    EXPECT_EQ("short 7\n", messages[1]);
    // The size includes the NUL: 8 characters and one more.
    EXPECT_EQ(9u, sizes[1]);
}

TEST(OutputChannel, LongerTextIsCutToFit) {
    ListWinCapture listWin;
    std::string text(5000, 'b');
    OutputMessage("%s", text.c_str());
    auto messages = listWin.Messages();
    ASSERT_EQ(1u, messages.size());
    // Of 5000 characters the first 2047 remain, and the NUL brings the delivered size to 2048.
    EXPECT_EQ(std::string(2047, 'b'), messages[0]);
    EXPECT_EQ(2048u, listWin.Sizes()[0]);
}

namespace {

// A link whose every use fails as an allocation does.
class ThrowingLink : public RspLink {
public:
    int WaitForBytes(uint64_t) override { throw std::bad_alloc(); }
    bool Write(const void*, int) override { throw std::bad_alloc(); }
    uint32_t CancelRead() override { return 0; }
    uint32_t CancelGeneration() const override { return 0; }
    void HonourCancelsThrough(uint32_t) override {}
    int PeekReceived(const uint8_t**) override { return 0; }
    void ConsumeReceived(int) override {}
};

}  // namespace

// An exception inside an operation stops at the descriptor's slot: the host
// sees the operation's failure result, and the session stays usable.
TEST(Descriptor, ExceptionInsideAnOperationBecomesItsFailureResult) {
    FakeTarget target;
    DriverDescriptor d{};
    FillDriverDescriptor(&d);
    // Kept in a named string because params holds only a pointer into it, which must stay valid
    // during the open.
    const std::string settings = "[main]\r\ngsaddr=" + target.Address() + "\r\n";
    SessionParams params{};
    params.settingsText = settings.c_str();
    ASSERT_EQ(QMX_OK, d.openSession(&params));

    // Replaced only after the open, which needs a working link to succeed. The protocol takes
    // ownership of the new one.
    SessionState().currentProtocol->SetLink(std::make_unique<ThrowingLink>());
    uint8_t bytes[4] = {};
    MemoryBlock block{0, 0x20000000, bytes, sizeof bytes, nullptr};
    // A block that merely fails is reported by a message while the operation returns 0, so this
    // code shows that the exception was what ended it.
    EXPECT_EQ(QMX_ERR_MEM_READ, d.readMemoryBlocks(&block));
    EXPECT_EQ(QMX_ERR_MEM_WRITE, d.writeMemoryBlocks(&block));
    const uint32_t number = 15;
    uint32_t value = 0;
    EXPECT_EQ(QMX_ERR_REG_READ, d.readRegisters(&number, &value, 1));
    uint32_t placed = 0;
    EXPECT_EQ(QMX_ERR_SET_BP, d.setBreakpoint(0x100, 0, &placed));

    // The lock was given back on the way out.
    AttachSerialCell(*SessionState().currentProtocol, SessionState().serialCell.get());
    EXPECT_EQ(QMX_OK, d.readMemoryBlocks(&block));
    EXPECT_EQ(QMX_OK, d.closeSession());
}
