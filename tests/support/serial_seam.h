// The test seam of CSerial: its private settings as tests need to set them.
#pragma once

#include "transport/serial.h"

class SerialTestSeam {
public:
    // How long StopReader waits for the reader before it leaves it late.
    static void SetStopTime(CSerial& serial, int ms) { serial.stopReaderMs_ = ms; }
};
