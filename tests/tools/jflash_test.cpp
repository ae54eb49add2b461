// Flash programming with J-Flash ARM, and the INI reader it uses.
#include <gtest/gtest.h>

#include "platform/sync.h"
#include "tests/tools/standin_files.h"
#include "tools/ini.h"
#include "tools/jflash.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Puts quotes around the text without escaping anything inside it. The expected command lines set
// the quotes right after the option name, as in -openprj"C:\a.jflash", with no blank between.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

class JFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The blank in the folder name matters: an unquoted program path would fall apart into two
        // arguments.
        programFolder = folder.path() / "J-Flash ARM";
        program = PlaceStandIn(QMX_JFLASH_STANDIN, programFolder / ("JFlashARM" QMX_EXE_SUFFIX));
    }

    // A project file whose section GENERAL holds the given lines.
    std::string Project(const std::string& name, const std::string& generalLines) {
        // The decoy section comes first, so a reader that ignores section names would pick up
        // "wrong" as the data file.
        WriteBytes(folder.path() / name, "[OTHER]\r\nCurrentFile=wrong\r\n[GENERAL]\r\n" + generalLines);
        return folder.File(name);
    }

    // The content is irrelevant, since the expectations depend on the file's name and on its being
    // there.
    std::string DataFile(const std::string& relative) {
        WriteBytes(folder.path() / relative, "data");
        return folder.File(relative);
    }

    // Has to come before the run it is meant for. With waiting, 0 makes RunJFlash return nullptr
    // and 3 makes it return JFLASH_EXIT_ERROR.
    void SetExitCode(int code) { WriteBytes(programFolder / "exit_code.txt", std::to_string(code)); }

    ScratchFolder folder;
    fs::path programFolder;
    std::string program;
};

TEST_F(JFlashTest, CommandLines) {
    // The capitals check that the extension is compared without regard to case.
    const std::string bin = DataFile("app.BIN");
    const std::string hex = DataFile("app.hex");
    const std::string dotInFolder = DataFile("out.d/app");
    const std::string semicolons = DataFile("semi.bin");
    // Just a path; no file is written there.
    const std::string missing = folder.File("missing.bin");
    // 600 characters, read whole: the name only appears once the ";" go.
    const std::string longValue = folder.File(std::string(600 - folder.File("").size() - 7, ';') + "app.hex");
    // Folder prefix, semicolons and the 7 characters of "app.hex" must add up: a prefix of 40 gets
    // 553 semicolons. With those removed, the value equals the path in hex, which exists.
    ASSERT_EQ(longValue.size(), 600u);
    struct Case {
        const char* name;
        std::string project;  // empty: no project file
        bool wait;
        std::string expected;
    };
    const std::string head = Quoted(program);
    // Building this table writes the project files, so they need distinct names; a repeated name
    // would overwrite an earlier case's file before the loop runs. Addresses are passed on as
    // text: 0x2000 stays 0x2000 and is not padded to eight digits.
    const std::vector<Case> cases = {
        {"bin in capitals gets the address",
         Project("a.jflash", "CurrentFile=" + bin + "\r\nDataFileSAddr=0x08000000\r\n"), true,
         head + " -openprj" + Quoted(folder.File("a.jflash")) + " -open" + Quoted(bin + ",0x08000000") +
             " -auto -exit"},
        {"bin without an address gets zero", Project("b.jflash", "CurrentFile=" + bin + "\r\n"), true,
         head + " -openprj" + Quoted(folder.File("b.jflash")) + " -open" + Quoted(bin + ",0x00000000") +
             " -auto -exit"},
        {"other extensions get no address",
         Project("c.jflash", "CurrentFile=" + hex + "\r\nDataFileSAddr=0x08000000\r\n"), true,
         head + " -openprj" + Quoted(folder.File("c.jflash")) + " -open" + Quoted(hex) + " -auto -exit"},
        {"a dot in a folder name is no .bin",
         Project("d.jflash", "CurrentFile=" + dotInFolder + "\r\nDataFileSAddr=0x1\r\n"), true,
         head + " -openprj" + Quoted(folder.File("d.jflash")) + " -open" + Quoted(dotInFolder) + " -auto -exit"},
        {"semicolons removed before the existence test",
         Project("e.jflash", "CurrentFile=" + semicolons + ";\r\nDataFileSAddr=0x2000\r\n"), true,
         head + " -openprj" + Quoted(folder.File("e.jflash")) + " -open" + Quoted(semicolons + ",0x2000") +
             " -auto -exit"},
        {"missing data file: project alone", Project("f.jflash", "CurrentFile=" + missing + "\r\n"), true,
         head + " -openprj" + Quoted(folder.File("f.jflash")) + " -auto -exit"},
        {"no CurrentFile: project alone", Project("g.jflash", "DataFileSAddr=0x2000\r\n"), true,
         head + " -openprj" + Quoted(folder.File("g.jflash")) + " -auto -exit"},
        {"without waiting no -auto -exit", Project("h.jflash", "CurrentFile=" + hex + "\r\n"), false,
         head + " -openprj" + Quoted(folder.File("h.jflash")) + " -open" + Quoted(hex)},
        {"600-character CurrentFile", Project("i.jflash", "CurrentFile=" + longValue + "\r\n"), true,
         head + " -openprj" + Quoted(folder.File("i.jflash")) + " -open" + Quoted(hex) + " -auto -exit"},
        {"no project without waiting: bare program", "", false, head},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset value shows that success replaces the string instead of appending to it.
        std::string line = "untouched";
        // The empty project stands for a path with no file behind it. Without waiting that is
        // accepted and gives the bare program.
        const std::string projectPath = c.project.empty() ? folder.File("absent.jflash") : c.project;
        EXPECT_EQ(JFlashCommandLine(projectPath.c_str(), program.c_str(), c.wait, &line), nullptr);
        EXPECT_EQ(line, c.expected);
    }
}

TEST_F(JFlashTest, MissingProgramOrProject) {
    const std::string project = Project("p.jflash", "");
    const std::string absent = folder.File("absent.jflash");
    const std::string noProgram = folder.File("NoJFlash" QMX_EXE_SUFFIX);
    std::string line = "untouched";
    EXPECT_EQ(JFlashCommandLine(project.c_str(), noProgram.c_str(), true, &line), JFLASH_NOT_FOUND);
    // With both missing, the program is reported, so its test comes before the project's.
    EXPECT_EQ(JFlashCommandLine(absent.c_str(), noProgram.c_str(), false, &line), JFLASH_NOT_FOUND);
    // A missing project is an error here because wait is true; the same path with wait false
    // succeeds in CommandLines.
    EXPECT_EQ(JFlashCommandLine(absent.c_str(), program.c_str(), true, &line), JFLASH_DATA_NOT_FOUND);
    EXPECT_EQ(JFlashCommandLine(nullptr, program.c_str(), true, &line), JFLASH_DATA_NOT_FOUND);
    EXPECT_EQ(line, "untouched");
    EXPECT_EQ(RunJFlash(project.c_str(), noProgram.c_str(), true), JFLASH_NOT_FOUND);
    EXPECT_EQ(RunJFlash(project.c_str(), nullptr, false), JFLASH_NOT_FOUND);
    EXPECT_EQ(RunJFlash(absent.c_str(), program.c_str(), true), JFLASH_DATA_NOT_FOUND);
    EXPECT_FALSE(fs::exists(programFolder / "cmdline.txt"));
    // EXPECT_EQ on C strings compares pointers, so the wording needs checks of its own.
    EXPECT_STREQ(JFLASH_NOT_FOUND, "J-Flash ARM Does Not Exist\n");
    EXPECT_STREQ(JFLASH_DATA_NOT_FOUND, "Data File Does Not Exist\n");
    EXPECT_STREQ(JFLASH_START_FAILED, "J-Flash ARM Fail\n");
    EXPECT_STREQ(JFLASH_EXIT_ERROR, "J-Flash ARM:  Error!\n");
}

// Windows' own profile functions look for a name without a folder in the Windows directory, so a
// bare name has to be resolved against the current folder.
TEST_F(JFlashTest, BareProjectNameIsReadInTheCurrentFolder) {
    const std::string hex = DataFile("app.hex");
    Project("bare.jflash", "CurrentFile=" + hex + "\r\n");
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    std::string line;
    const char* result = JFlashCommandLine("bare.jflash", program.c_str(), true, &line);
    // The current folder belongs to the whole process, and Windows will not remove a folder that
    // is still current, so it is put back before the scratch folder goes.
    fs::current_path(previous);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(line, Quoted(program) + " -openprj\"bare.jflash\" -open" + Quoted(hex) + " -auto -exit");
}

TEST_F(JFlashTest, AutomaticModeJudgesTheExitCode) {
    const std::string bin = DataFile("app.BIN");
    const std::string project = Project("board.jflash", "CurrentFile=" + bin + "\r\nDataFileSAddr=0x08000000\r\n");
    SetExitCode(0);
    EXPECT_EQ(RunJFlash(project.c_str(), program.c_str(), true), nullptr);
    // The arguments as the program's run-time library splits them.
    EXPECT_EQ(RecordedCommandLine(programFolder),
              (Lines{program, "-openprj" + project, "-open" + bin + ",0x08000000", "-auto", "-exit"}));
    // Project and program stay the same, so the different result comes from the exit code alone.
    SetExitCode(3);
    EXPECT_EQ(RunJFlash(project.c_str(), program.c_str(), true), JFLASH_EXIT_ERROR);
}

TEST_F(JFlashTest, WithoutWaitingTheProgramStartsAndIsNotJudged) {
    SetExitCode(3);
    EXPECT_EQ(RunJFlash(folder.File("absent.jflash").c_str(), program.c_str(), false), nullptr);
    // RunJFlash returns without waiting for the program, so the record may not exist yet and has
    // to be waited for.
    ASSERT_TRUE(WaitForFile(programFolder / "cmdline.txt", kProcessWaitMs));
    EXPECT_EQ(RecordedCommandLine(programFolder), Lines{program});
}

TEST_F(JFlashTest, OptionsAfterTheProgramPathComeRightAfterTheProgram) {
    const std::string hex = DataFile("app.hex");
    const std::string project = Project("board.jflash", "CurrentFile=" + hex + "\r\n");
    std::string line;
    // The program argument is a path plus options. The quotes must enclose the path alone,
    // although the path itself contains a blank.
    EXPECT_EQ(JFlashCommandLine(project.c_str(), (program + " -hide").c_str(), true, &line), nullptr);
    EXPECT_EQ(line, Quoted(program) + " -hide -openprj" + Quoted(project) + " -open" + Quoted(hex) + " -auto -exit");
    SetExitCode(0);
    EXPECT_EQ(RunJFlash(project.c_str(), (program + " -hide").c_str(), true), nullptr);
    EXPECT_EQ(RecordedCommandLine(programFolder),
              (Lines{program, "-hide", "-openprj" + project, "-open" + hex, "-auto", "-exit"}));
    // Options after a program that is not there find nothing to start.
    const std::string noProgram = folder.File("NoJFlash" QMX_EXE_SUFFIX) + " -hide";
    EXPECT_EQ(JFlashCommandLine(project.c_str(), noProgram.c_str(), true, &line), JFLASH_NOT_FOUND);
}

// The project has to exist: with waiting, a missing one would end the call earlier with
// JFLASH_DATA_NOT_FOUND.
TEST_F(JFlashTest, RefusedStart) {
    // A folder passes the existence test but cannot be started.
    EXPECT_EQ(RunJFlash(Project("p.jflash", "").c_str(), programFolder.string().c_str(), true),
              JFLASH_START_FAILED);
}

TEST(CIni, ReadsValuesOfAnyLengthWhole) {
    ScratchFolder folder;
    // The lengths sit around 512 and 1024, where a fixed buffer would cut: one of 512 bytes holds
    // 511 characters and the terminator.
    const std::vector<size_t> lengths = {1, 510, 511, 512, 513, 600, 1023, 1024, 1100};
    std::string text = "[GENERAL]\r\n";
    // Keys carry their length, so K511 holds 511 characters and a failure names the size.
    for (size_t n : lengths) text += "K" + std::to_string(n) + "=" + std::string(n, 'v') + "\r\n";
    WriteBytes(folder.path() / "p.ini", text);
    CIni ini(folder.File("p.ini").c_str());
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ini.GetString("GENERAL", ("K" + std::to_string(n)).c_str(), "d"), std::string(n, 'v'));
    }
    EXPECT_EQ(ini.GetString("GENERAL", "absent", "0x00000000"), "0x00000000");
    // K1 exists in GENERAL, so a lookup that ignored the section would return "v" here.
    EXPECT_EQ(ini.GetString("OTHER", "K1", ""), "");
    const std::string longDefault(700, 'd');
    // A default longer than 512 characters must come back uncut too.
    EXPECT_EQ(ini.GetString("GENERAL", "absent", longDefault.c_str()), longDefault);
    // A missing file, like a reader made without a path, yields the default.
    EXPECT_EQ(CIni(folder.File("none.ini").c_str()).GetString("GENERAL", "K1", "x"), "x");
    EXPECT_EQ(CIni().GetString("GENERAL", "K1", "x"), "x");
}

}  // namespace
