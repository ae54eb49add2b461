/*
 * Reads nm output line by line into a map from name to address. Lines without all three fields are
 * skipped, such as undefined symbols, which have no address.
 */
#include "tests/support/symbol_table.h"

#include <cstdio>

namespace {

bool IsFunctionType(char type) { return type == 'T' || type == 't' || type == 'W' || type == 'w'; }

}  // namespace

bool ReadSymbolTable(const std::string& path, std::map<std::string, uint32_t>* symbols) {
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long address = 0;
        char type = 0;
        char name[400];
        if (std::sscanf(line, "%lx %c %399s", &address, &type, name) != 3) continue;
        uint32_t value = static_cast<uint32_t>(address);
        // 0x08000101 becomes 0x08000100 for a function; data keeps its lowest bit.
        if (IsFunctionType(type)) value &= ~1u;
        symbols->emplace(name, value);
    }
    std::fclose(f);
    return true;
}
