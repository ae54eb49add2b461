// Figures about this process, for tests that check that nothing is left
// behind after a session (how many threads it runs, how much memory it
// holds) and for qmxhost's timings (how much CPU time it has used).
#pragma once

#include <cstdint>

namespace plat {

// The number of threads of this process; 0 when it cannot be told.
int ThreadCountOfThisProcess();

// The bytes of this process's memory that are resident (the working set on
// Windows); 0 when it cannot be told.
uint64_t ResidentBytesOfThisProcess();

// The CPU time, user and system, that all threads of this process have used
// so far, in microseconds, from the finest clock the system offers; 0 when
// it cannot be told.
uint64_t CpuUsOfThisProcess();

}  // namespace plat
