// Figures about this process, for tests that check that nothing is left
// behind after a session: how many threads it runs and how much memory it
// holds.
#pragma once

#include <cstdint>

namespace plat {

// The number of threads of this process; 0 when it cannot be told.
int ThreadCountOfThisProcess();

// The bytes of this process's memory that are resident (the working set on
// Windows); 0 when it cannot be told.
uint64_t ResidentBytesOfThisProcess();

}  // namespace plat
