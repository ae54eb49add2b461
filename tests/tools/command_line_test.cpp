// The program at the head of an outside program's command line: which part
// of the typed value is the program, and what stays options.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/files.h"
#include "tests/support/scratch_folder.h"
#include "tools/command_line.h"

namespace {

TEST(QuoteProgramPath, TheProgramFoundIsQuotedAndTheRestStaysOptions) {
    const std::set<std::string> files = {
        "C:\\Tools\\JLinkGDBServer.exe",
        "C:\\Program Files\\SEGGER\\JLink\\JLinkGDBServer.exe",
        "C:\\A", "C:\\A B",          // two candidates in one value
        "C:\\Gdb", "C:\\Gdb Server.exe",  // a prefix of a whole path
    };
    const FileTest isFile = [&](const char* path) { return files.count(path) != 0; };
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"C:\\Tools\\JLinkGDBServer.exe", "\"C:\\Tools\\JLinkGDBServer.exe\""},
        {"C:\\Program Files\\SEGGER\\JLink\\JLinkGDBServer.exe",
         "\"C:\\Program Files\\SEGGER\\JLink\\JLinkGDBServer.exe\""},
        {"C:\\Tools\\JLinkGDBServer.exe -device STM32F103RB", "\"C:\\Tools\\JLinkGDBServer.exe\" -device STM32F103RB"},
        {"C:\\Program Files\\SEGGER\\JLink\\JLinkGDBServer.exe -device X -speed 4000",
         "\"C:\\Program Files\\SEGGER\\JLink\\JLinkGDBServer.exe\" -device X -speed 4000"},
        {"C:\\Tools\\JLinkGDBServer.exe\t-device X", "\"C:\\Tools\\JLinkGDBServer.exe\"\t-device X"},
        {"C:\\Tools\\JLinkGDBServer.exe  -device X", "\"C:\\Tools\\JLinkGDBServer.exe\"  -device X"},
        {"C:\\Tools\\JLinkGDBServer.exe ", "\"C:\\Tools\\JLinkGDBServer.exe\" "},
        // The shortest existing head is the program.
        {"C:\\A B -x", "\"C:\\A\" B -x"},
        // The whole value goes before any of its heads.
        {"C:\\Gdb Server.exe", "\"C:\\Gdb Server.exe\""},
        {"C:\\Gdb Server.exe -x", "\"C:\\Gdb\" Server.exe -x"},
        // Nothing found: as typed.
        {"C:\\Missing Folder\\JLinkGDBServer.exe -device X", "C:\\Missing Folder\\JLinkGDBServer.exe -device X"},
        {"JLinkGDBServer", "JLinkGDBServer"},
        {" C:\\Tools\\JLinkGDBServer.exe", " C:\\Tools\\JLinkGDBServer.exe"},
        {"\"C:\\Tools\\JLinkGDBServer.exe\"", "\"C:\\Tools\\JLinkGDBServer.exe\""},
        {"\"C:\\Tools\\JLinkGDBServer.exe\" -device X", "\"C:\\Tools\\JLinkGDBServer.exe\" -device X"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteProgramPath(c.value, isFile), c.line) << c.value;
}

TEST(QuoteProgramPath, OnlyFilesCountNotFolders) {
    ScratchFolder folder;
    const std::string program = folder.File("JLink/JLinkGDBServer.exe");
    WriteBytes(program, "");
    const std::string jlinkFolder = folder.File("JLink");
    EXPECT_TRUE(plat::IsExistingFile(program.c_str()));
    EXPECT_FALSE(plat::IsExistingFile(jlinkFolder.c_str()));
    EXPECT_FALSE(plat::IsExistingFile(folder.File("absent").c_str()));
    EXPECT_FALSE(plat::IsExistingFile(nullptr));
    EXPECT_EQ(QuoteProgramPath(program + " -x"), "\"" + program + "\" -x");
    // A folder named like the head of a longer path is no program.
    EXPECT_EQ(QuoteProgramPath(jlinkFolder + " -x"), jlinkFolder + " -x");
    EXPECT_EQ(QuoteProgramPath(jlinkFolder), jlinkFolder);
}

}  // namespace
