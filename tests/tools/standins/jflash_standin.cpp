// Stands in for J-Flash ARM: records its command line and ends with the exit
// code written in "exit_code.txt" beside it (0 without that file).
#include <cstdlib>

#include "tests/tools/standins/record.h"

int main(int argc, char** argv) {
    standin::RecordCommandLine(argc, argv);
    int code = 0;
    if (FILE* f = std::fopen(standin::Beside("exit_code.txt").c_str(), "rb")) {
        if (std::fscanf(f, "%d", &code) != 1) code = 0;
        std::fclose(f);
    }
    return code;
}
