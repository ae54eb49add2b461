// Memory transfer pieces shared by memory.cpp and breakpoints.cpp: the chunk
// arithmetic of reads and writes, kept free of the connection so that the
// sizing rules can be checked on their own, and the counted read that the
// breakpoint fallback needs.
#pragma once

#include <cstdint>
#include <string>

class CGDBServerProtocol;

// Bytes per "m" request for a request packet size: the hex reply carries two
// digits per byte and must fit in the packet.
int ReadChunkLimit(int32_t requestPacketSize);

// "m" + hex(address) + "," + hex(count).
std::string ReadRequest(uint32_t address, uint32_t count);

// True for exactly "E" and two hex digits (either case).
bool IsHexErrorReply(const char* reply);

// True when a block of length bytes at address runs past 0xFFFFFFFF.
bool WrapsAddressSpace(uint32_t address, int64_t length);

// One "X" or "M" request, built so that its whole frame fits in packetSize
// bytes. count is the number of source bytes it carries (0 when none fit).
struct WriteChunk {
    std::string request;
    int count = 0;
    bool tooSmall = false;  // the packet size leaves no room for one byte
};

// The request for the first bytes of source[0..length). A chunk that is
// followed by another one ends on a 16-byte boundary when it is longer than
// 32 bytes. For "X", bytes that do not fit after escaping are left for the
// next chunk, and the count in the header is rewritten in the same number of
// digits.
WriteChunk BuildWriteChunk(int32_t packetSize, uint32_t address, const uint8_t* source, int length, char letter);

// Reads length bytes at address into buffer with "m" requests, a short reply
// continued from where it ended: length, or -1 when a request was answered
// with an error, with a reply of the wrong shape, or not at all (or the
// block wraps past 0xFFFFFFFF: nothing is sent).
int ReadMemory(CGDBServerProtocol& protocol, uint32_t address, uint8_t* buffer, int length);

// Writes length bytes from source at address ("X" or "M" chunks, in flight
// when the link allows it): false when a chunk was refused or unanswered
// (or the block wraps past 0xFFFFFFFF: nothing is sent).
bool WriteMemory(CGDBServerProtocol& protocol, uint32_t address, const uint8_t* source, int length);
