// Stands in for J-Flash ARM: records its command line and ends with the exit
// code written in "exit_code.txt" beside it (0 without that file).
#include <cstdlib>

#include "tests/tools/standins/record.h"

int main() {
    standin::RecordCommandLine();
    return std::atoi(standin::ReadBeside("exit_code.txt").c_str());
}
