/*
 * Gathers console bytes in one buffer that Add fills and EndLine or EmitPart empties into the
 * sink, with the current stream and a carriage-return flag carried from call to call.
 */
#include "rsp/console_lines.h"

namespace {

bool IsUtf8Continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }
bool IsUtf8Lead(uint8_t byte) { return byte >= 0xC0; }
// The longest UTF-8 sequence has three bytes after its lead.
constexpr size_t kUtf8Tail = 3;

}  // namespace

// A limit of at least 4 keeps maxLine_ - kUtf8Tail in EmitPart from going below 1.
ConsoleLines::ConsoleLines(size_t maxLine) : maxLine_(maxLine > kUtf8Tail + 1 ? maxLine : kUtf8Tail + 1) {}

void ConsoleLines::Add(int stream, const uint8_t* bytes, size_t count, LineSink& sink) {
    if (stream != stream_) {
        Flush(sink);
        stream_ = stream;
        afterCarriageReturn_ = false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        const bool lineFeedAfterReturn = byte == '\n' && afterCarriageReturn_;
        afterCarriageReturn_ = byte == '\r';
        if (lineFeedAfterReturn || byte == '\0') continue;
        if (byte == '\n' || byte == '\r') {
            EndLine(sink);
            continue;
        }
        partial_.push_back(static_cast<char>(byte));
        // Waits for one byte over the limit, so EmitPart can look at the byte after the cut and a
        // line of exactly maxLine_ bytes stays whole.
        if (partial_.size() > maxLine_) EmitPart(sink);
    }
}

void ConsoleLines::Flush(LineSink& sink) {
    if (!partial_.empty()) EndLine(sink);
}

void ConsoleLines::EndLine(LineSink& sink) {
    sink.Line(partial_.data(), partial_.size());
    partial_.clear();
}

void ConsoleLines::EmitPart(LineSink& sink) {
    size_t cut = maxLine_;
    const auto at = [this](size_t i) { return static_cast<uint8_t>(partial_[i]); };
    if (IsUtf8Continuation(at(cut))) {
        // With a limit of 8 and a three-byte sequence at 6 to 8, lead goes back to 6: six bytes go
        // out and three stay.
        size_t lead = cut;
        while (lead > maxLine_ - kUtf8Tail && IsUtf8Continuation(at(lead))) --lead;
        if (IsUtf8Lead(at(lead)) && lead > 0) cut = lead;
    }
    sink.Line(partial_.data(), cut);
    partial_.erase(0, cut);
}
