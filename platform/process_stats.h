// Figures about this process, for tests that check that nothing is left
// behind after a session: how many threads it runs, how many handles (file
// descriptors) it holds and how much memory; the one-CPU schedule under
// which races between its threads show most; and for qmxhost's timings,
// how much CPU time it has used.
#pragma once

#include <cstdint>

namespace plat {

// The number of threads of this process; 0 when it cannot be told.
int ThreadCountOfThisProcess();

// The number of handles (POSIX: open file descriptors) of this process; 0
// when it cannot be told.
int HandleCountOfThisProcess();

// Confines this process's threads, and those it starts later, to one CPU,
// so that a thread runs only when another one waits or its time slice ends.
// False when the system refused.
bool RunThisProcessOnOneCpu();

// The bytes of this process's memory that are resident (the working set on
// Windows); 0 when it cannot be told.
uint64_t ResidentBytesOfThisProcess();

// The CPU time, user and system, that all threads of this process have used
// so far, in microseconds, from the finest clock the system offers; 0 when
// it cannot be told.
uint64_t CpuUsOfThisProcess();

}  // namespace plat
