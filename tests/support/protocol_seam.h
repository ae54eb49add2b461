// The test seam of CGDBServerProtocol: the protocol's private state as tests
// need to see or set it, in one place, so that the class itself keeps it
// private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rsp/gdb_protocol.h"

class ProtocolTestSeam {
public:
    // The receive buffer's size in bytes (kept equal to PacketBufferSize()).
    static size_t BufferCapacity(const CGDBServerProtocol& p) { return p.Channel().BufferCapacity(); }
    // A packet size and a buffer of that size, as a grown buffer would be.
    static void SetPacketBuffer(CGDBServerProtocol& p, int32_t size) { p.Channel().SetPacketBuffer(size); }
    static const std::string& RegisterImage(const CGDBServerProtocol& p) { return p.registerImage; }
    static void SetRegisterImageStale(CGDBServerProtocol& p, bool stale) { p.registerImageStale = stale; }
    static void SetReplyTimeout(CGDBServerProtocol& p, int ms) { p.SetReplyTimeout(ms); }
    static void SetSupport(CGDBServerProtocol& p, int row, int32_t support) { p.supportTable[row].support = support; }
    // What the pipelined transfers of the connection have learnt so far.
    static bool PipelineProven(CGDBServerProtocol& p) { return p.Pipeline().Proven(); }
    // What the channel dropped, fenced and awaited.
    static const ChannelStats& Stats(const CGDBServerProtocol& p) { return p.Channel().Stats(); }
    // A halt has been asked for the resume in progress (or the next one)
    // and not yet passed on with a stop.
    static bool HaltLatched(CGDBServerProtocol& p) { return p.Run().HaltLatched(); }
};
