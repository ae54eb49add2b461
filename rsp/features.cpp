// The target description over qXfer:features:read, and the register layout
// taken from it.
#include <memory>
#include <string>
#include <vector>

#include "platform/output.h"
#include "rsp/gdb_protocol.h"
#include "rsp/target_description.h"

namespace {

// One file of the description, in requests that each ask for as much as a
// reply of the request size can carry.
bool ReadFeatureAnnex(CGDBServerProtocol& protocol, const std::string& annex, size_t limit, std::string* text) {
    FeatureAnnexCollector collector(limit);
    for (;;) {
        const int32_t size = protocol.RequestPacketSize();
        const std::string request = FeatureReadRequest(annex, collector.offset(), static_cast<uint32_t>(size - 5));
        // The request must fit the packet size less its framing, never cut.
        if (request.size() >= static_cast<size_t>(size - 4)) return false;
        const ExchangeOutcome outcome = protocol.Exchange(request);
        if (outcome.status != ExchangeStatus::kReply) return false;
        switch (collector.Add(outcome.reply, static_cast<size_t>(outcome.length))) {
        case FeatureAnnexCollector::More:
            continue;
        case FeatureAnnexCollector::Failed:
            return false;
        case FeatureAnnexCollector::Last:
            *text = collector.text();
            return true;
        }
    }
}

}  // namespace

bool CGDBServerProtocol::UseTargetDescription() {
    const AnnexReader read = [this](const std::string& annex, size_t limit, std::string* text) {
        return ReadFeatureAnnex(*this, annex, limit, text);
    };
    std::vector<DescribedRegister> registers;
    std::vector<ImageRegister> image;
    if (!CollectTargetDescription(read, &registers) || !BuildImageLayout(registers, &image)) {
        OutputMessage("Target description not usable, registers in the CM3 layout");
        return false;
    }
    describedLayout = std::make_unique<RegLayout>(DescribedRegLayout(MapHostRegisters(image)));
    layout = describedLayout.get();
    return true;
}
