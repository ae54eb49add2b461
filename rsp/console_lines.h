// Console text as the output window takes it: one message per line.
//
// The target's console (its File-I/O writes to descriptors 1 and 2) and the
// server's console output ("O" packets) arrive in pieces that need not end
// on a line end. ConsoleLines joins the pieces of one stream and hands each
// finished line to a sink, without its line end:
// - "\n", "\r\n" and a lone "\r" end a line (a "\n" right after a "\r",
//   also in the next piece, ends nothing more);
// - a line longer than the limit is handed on in parts of at most the limit
//   (cut before a UTF-8 sequence rather than inside it), never dropped;
// - NUL bytes are left out: a message is NUL-terminated text;
// - a piece of another stream first ends the partial line of the one
//   before, so lines of two streams never mix;
// - Flush hands on the partial line (the caller decides when: the end of a
//   run, a request that is not more of the same stream).
// No I/O of its own: what happens to a line is the sink's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void Line(const char* text, size_t length) = 0;
};

class ConsoleLines {
public:
    // The streams of one session.
    static constexpr int kTargetStdout = 1;
    static constexpr int kTargetStderr = 2;
    static constexpr int kServer = 3;

    explicit ConsoleLines(size_t maxLine);

    void Add(int stream, const uint8_t* bytes, size_t count, LineSink& sink);
    void Flush(LineSink& sink);
    // True while a line has begun and not ended.
    bool HoldsPartial() const { return !partial_.empty(); }

private:
    // Hands on the first part of partial_ that fits the limit.
    void EmitPart(LineSink& sink);
    void EndLine(LineSink& sink);

    size_t maxLine_;
    std::string partial_;
    int stream_ = 0;
    bool afterCarriageReturn_ = false;
};
