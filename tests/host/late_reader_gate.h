// Between the late-reader test module (late_reader_module.cpp) and the test
// that loads it: the module's transport calls back into the test program,
// whose code stays mapped whatever becomes of the module.
#pragma once

struct LateReaderGate {
    void* context;
    // Called by the transport's readiness wait before it waits: returns when
    // the test lets it, whether or not the reader has been asked to stop.
    void (*hold)(void* context);
    // Called when the transport is closed, by whoever destroys its CSerial.
    void (*closed)(void* context);
};

// The module's exports (C names, default calling convention):
//   int LateReaderOpen(const LateReaderGate* gate, int stopTimeMs)
//       starts a CSerial with its reader on a transport held by the gate,
//       whose StopReader waits stopTimeMs for the reader; 0 or -1
//   void LateReaderClose()
//       closes it as the driver closes its transport: a reader still held
//       is left late and handed its CSerial
using LateReaderOpenFn = int (*)(const LateReaderGate* gate, int stopTimeMs);
using LateReaderCloseFn = void (*)();
