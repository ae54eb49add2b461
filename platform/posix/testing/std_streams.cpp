#include "platform/files.h"

// ---------------------------------------------------------------- standard streams

namespace plat {

void SetBinaryStandardStreams() {}  // POSIX streams never translate line ends

}  // namespace plat
