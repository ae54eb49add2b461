// The register image a GDB server describes in its target description
// ("target.xml" and the files it includes), read with qXfer:features:read.
// A server that sends a description lays out its "g" reply by it, the way
// GDB reads it: every register in the order of its number, each as wide as
// its bit size, so registers the host never asks for (d0-d31, FPA f0-f7)
// still move the ones after them. Everything here is free of I/O; the
// transfer itself goes through a reader function, so that it can be checked
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A description is the server's text, so every dimension of it is bounded.
// Far above what any ARM server sends (QEMU's largest is a few KiB in five
// files; gdbserver sends one file).
constexpr size_t TARGET_DESCRIPTION_MAX_TEXT = 1024 * 1024;   // bytes of all files together
constexpr int TARGET_DESCRIPTION_MAX_DEPTH = 32;              // element nesting of one file
constexpr int TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH = 8;       // includes within includes
constexpr int TARGET_DESCRIPTION_MAX_FILES = 64;              // files read, target.xml included
constexpr size_t TARGET_DESCRIPTION_MAX_REGISTERS = 4096;
constexpr uint32_t TARGET_DESCRIPTION_MAX_BITSIZE = 8192;     // the widest register there is (AMX tiles)
constexpr size_t TARGET_DESCRIPTION_MAX_ANNEX = 64;           // characters of an included file's name

// One <reg> element.
struct DescribedRegister {
    std::string name;
    bool hasRegnum = false;   // a "regnum" attribute was given
    uint32_t regnum = 0;
    uint32_t bitsize = 0;
};

// One item of a description in document order: a register, or the file
// name of an <xi:include> (include non-empty).
struct DescriptionItem {
    std::string include;
    DescribedRegister reg;
};

// TinyXML recurses once per element level, so the nesting of a file is
// measured before it is parsed: the deepest level of elements, or -1 for a
// comment or CDATA section without its end. The count is never below the
// levels TinyXML builds: it skips only what TinyXML skips whole too
// (comments and CDATA sections to their end marks, other "<!" and "<?"
// markup to its first '>', quoted attribute values), an end tag closes one
// level (TinyXML either ends the element there or stops at a mismatched
// one), and the count never drops below 0, so stray end tags at the top
// cannot pay for deeper nesting later.
int DescriptionNesting(const std::string& xml);

// Parses one file of a description. False when the text is not XML, nests
// deeper than the bound, has a root other than <target> or <feature>, or
// holds a register without a name attribute (an empty name is a placeholder)
// or with a bit size that is missing, 0, not a multiple of 8 or above the
// bound, or a regnum that is not a number. Numbers are decimal, or hex after
// "0x".
bool ParseTargetDescription(const char* xml, std::vector<DescriptionItem>* items);

// True when the name can go into a request as it is: 1 to
// TARGET_DESCRIPTION_MAX_ANNEX characters of letters, digits and "._-+/".
bool IsAnnexName(const std::string& name);

// Reads one file of the description (its whole text, at most limit bytes).
using AnnexReader = std::function<bool(const std::string& annex, size_t limit, std::string* text)>;

// Reads "target.xml" and, in its place, every file it includes, and gives
// the registers in document order. False when a file cannot be read or
// parsed, or a bound is passed.
bool CollectTargetDescription(const AnnexReader& read, std::vector<DescribedRegister>* registers);

// A register's place in the register image.
struct ImageRegister {
    std::string name;
    uint32_t regnum;   // the number of "p" and "P"
    uint32_t bitsize;
    uint32_t offset;   // position of its first hex digit in the "g" reply
};

// Numbers the registers (an explicit regnum, else the previous one + 1,
// from 0) and places them one after the other in the order of their
// numbers, registers of equal numbers in document order. This is document
// order unless a description numbers a later register lower: GDB's
// arm-core.xml gives cpsr 25, and arm-fpa.xml after it f0-f7 16-23 and fps
// 24, which the "g" reply carries before cpsr. False when a regnum would
// pass the 32-bit range.
bool BuildImageLayout(const std::vector<DescribedRegister>& registers, std::vector<ImageRegister>* image);

// Where a host register is found.
struct HostRegisterPlace {
    uint32_t host;     // 0-15 r0-r15, 16 the program status register
    uint32_t offset;
    uint32_t regnum;
};

// The host registers the image holds, by name (either case): 0-12 r0-r12;
// 13, 14, 15 sp, lr, pc or r13, r14, r15; 16 xpsr (M-profile) or cpsr
// (A- and R-profile). The first register of a name counts, and only when it
// is 32 bits wide; a host register without one is left out (it reads as 0).
std::vector<HostRegisterPlace> MapHostRegisters(const std::vector<ImageRegister>& image);

// Gathers the parts of one qXfer:features:read transfer.
class FeatureAnnexCollector {
public:
    enum Step { More, Last, Failed };
    explicit FeatureAnnexCollector(size_t limit) : limit_(limit) {}
    // Takes one reply of the given length: "m" with data (more follows) or
    // "l" with optional data (the last part), the data binary-escaped ('}'
    // and the byte XOR 0x20). Anything else fails, and so do an empty "m"
    // (it would never end), a '}' with nothing after it, and a text that
    // would grow beyond the limit.
    Step Add(const char* reply, size_t length);
    // The offset of the next request: the data bytes received so far.
    uint32_t offset() const { return static_cast<uint32_t>(text_.size()); }
    const std::string& text() const { return text_; }

private:
    size_t limit_;
    std::string text_;
};

// "qXfer:features:read:" annex ":" offset "," length, both in hex.
std::string FeatureReadRequest(const std::string& annex, uint32_t offset, uint32_t length);
