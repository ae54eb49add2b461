// The symbol tables of the test programs (nm output: "ADDRESS TYPE NAME"
// lines), shared by the fixtures that start them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Reads the table at path into *symbols; false when it cannot be read.
// Function addresses lose their Thumb bit; the first of duplicate names wins.
bool ReadSymbolTable(const std::string& path, std::map<std::string, uint32_t>* symbols);
