// The target description without a server: parsing one file, expanding
// includes within the bounds, numbering and placing registers, finding the
// host's registers, collecting a transfer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rsp/target_description.h"

namespace {

// Joins count copies with nothing between them. A count of zero or less gives an empty text.
std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// Builds one self-closing register tag, so it adds no nesting level of its own. Reg("d0", 64, 26)
// gives name d0, bitsize 64 and regnum 26. The name is put in unescaped, so it must not hold a
// quote or markup.
std::string Reg(const std::string& name, int bitsize, int regnum = -1) {
    std::string text = "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(bitsize) + "\"";
    // The default of -1 leaves the attribute out altogether. That is not the same as regnum 0: a
    // register without a number takes the one after its predecessor when the image is laid out.
    if (regnum >= 0) text += " regnum=\"" + std::to_string(regnum) + "\"";
    return text + "/>";
}

// The body goes in verbatim, so callers can pass registers, includes, broken tags or plain spaces.
// The feature's name is fixed and no check here looks at it.
std::string Feature(const std::string& body) { return "<feature name=\"f\">" + body + "</feature>"; }

// The items as "name/bitsize[/regnum]" and "+file" texts.
std::vector<std::string> Items(const std::vector<DescriptionItem>& items) {
    std::vector<std::string> out;
    for (const DescriptionItem& item : items) {
        // A non-empty include name is what tells the two kinds of item apart; the register part of
        // such an item is not looked at.
        if (!item.include.empty()) {
            out.push_back("+" + item.include);
            continue;
        }
        std::string text = item.reg.name + "/" + std::to_string(item.reg.bitsize);
        // The number appears only if the document gave one, so "cpsr/32/25" and "r0/32" also check
        // hasRegnum. A register with an empty name comes out as "/96/16".
        if (item.reg.hasRegnum) text += "/" + std::to_string(item.reg.regnum);
        out.push_back(text);
    }
    return out;
}

// Leaves every register unnumbered, so BuildImageLayout counts them from 0 in list order. Sixteen
// core names thus become 0 to 15.
std::vector<DescribedRegister> Registers(const std::vector<std::string>& names, uint32_t bitsize) {
    std::vector<DescribedRegister> out;
    for (const std::string& name : names) out.push_back(DescribedRegister{name, false, 0, bitsize});
    return out;
}

// Takes the size before the number, the reverse of the order in DescribedRegister. Both are
// uint32_t, so swapped arguments would compile without a complaint.
DescribedRegister Numbered(const std::string& name, uint32_t bitsize, uint32_t regnum) {
    return DescribedRegister{name, true, regnum, bitsize};
}

// The position in this list equals the host's register number: r0 to r12 are 0 to 12, then sp is
// 13, lr 14 and pc 15. The tests index by these positions, for instance odd[15] for pc.
std::vector<std::string> CoreNames() {
    std::vector<std::string> names;
    for (int r = 0; r <= 12; ++r) names.push_back("r" + std::to_string(r));
    names.insert(names.end(), {"sp", "lr", "pc"});
    return names;
}

// host -> "offset/regnum"
std::map<uint32_t, std::string> Places(const std::vector<HostRegisterPlace>& places) {
    // Keyed by host register, so the comparisons do not depend on the order in which the places
    // are returned. A register the host lacks a place for is simply absent from the map.
    std::map<uint32_t, std::string> out;
    for (const HostRegisterPlace& p : places) out[p.host] = std::to_string(p.offset) + "/" + std::to_string(p.regnum);
    return out;
}

}  // namespace

// Parsing handles one text only: an include is recorded by its file name at the spot where it
// stands and is not opened here. Order matters, since later numbering counts on from the register
// before. Sizes may be decimal or hexadecimal, so "0x20" is 32 bits.
TEST(TargetDescriptionParse, RegistersAndIncludesInDocumentOrder) {
    struct Case {
        std::string xml;
        std::vector<std::string> items;
    } cases[] = {
        // QEMU's target.xml for an M-profile board.
        {"<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>arm"
         "</architecture><xi:include href=\"arm-m-profile.xml\"/><xi:include href=\"system-registers.xml\"/>"
         "</target>",
         {"+arm-m-profile.xml", "+system-registers.xml"}},
        // An included file, with a comment and markup that is not a register.
        {"<?xml version=\"1.0\"?>\n<!-- Copyright <b> -->\n<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
         "<feature name=\"org.gnu.gdb.arm.vfp\"><vector id=\"v\" type=\"uint8\" count=\"8\"/>"
         "<union id=\"neon_d\"><field name=\"u8\" type=\"v\"/></union>" +
             Reg("d0", 64, 26) + "<reg name=\"fpscr\" bitsize=\"0x20\" type=\"int\" group=\"float\"/></feature>",
         {"d0/64/26", "fpscr/32"}},
        // Registers and includes mixed, features inline (gdbserver's form).
        {"<target>" + Feature(Reg("r0", 32) + Reg("cpsr", 32, 25)) + "<xi:include href=\"more.xml\"/>" +
             Feature(Reg("f0", 96, 16)) + "</target>",
         {"r0/32", "cpsr/32/25", "+more.xml", "f0/96/16"}},
        // A placeholder without a name still takes its room.
        {Feature("<reg name=\"\" bitsize=\"96\" regnum=\"16\"/>"), {"/96/16"}},
        {"<target/>", {}},
        // Comments do not count as nesting.
        {"<target>" + Repeat("<!-- <x> -->", 100) + Feature(Reg("r0", 32)) + "</target>", {"r0/32"}},
        // Quoted values may hold '>' and "/>".
        {"<target><feature name=\"a>b/>\">" + Reg("r0", 32) + "</feature></target>", {"r0/32"}},
    };
    for (const Case& c : cases) {
        std::vector<DescriptionItem> items;
        EXPECT_TRUE(ParseTargetDescription(c.xml.c_str(), &items)) << c.xml;
        EXPECT_EQ(c.items, Items(items)) << c.xml;
    }
}

// One unusable register or include refuses the whole text, because a register of unknown size
// would shift every offset after it. A size of 12 is no whole number of bytes; 8200 is (1025
// bytes), so it is refused as too large; 99999999999 does not fit 32 bits.
TEST(TargetDescriptionParse, RefusesWhatCannotBeLaidOut) {
    // One level past the bound, with every tag closed, so nothing but the depth can be the reason
    // for the refusal.
    const std::string deep = Repeat("<feature>", TARGET_DESCRIPTION_MAX_DEPTH + 1) +
                             Repeat("</feature>", TARGET_DESCRIPTION_MAX_DEPTH + 1);
    const std::string cases[] = {
        "",
        "not xml",
        "<target><feature>",
        "<library-list/>",
        Feature("<reg bitsize=\"32\"/>"),
        Feature("<reg name=\"r0\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"0\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"12\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"8200\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"32bits\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"0x\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"99999999999\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"32\" regnum=\"-1\"/>"),
        Feature("<reg name=\"r0\" bitsize=\"32\" regnum=\"\"/>"),
        "<target><xi:include/></target>",
        "<target><xi:include href=\"\"/></target>",
        deep,
        // Depth the scan must see although the markup tries to hide it.
        Repeat("<feature name=\"/>\">", TARGET_DESCRIPTION_MAX_DEPTH + 1),
        Repeat("</x>", 100) + Repeat("<feature>", TARGET_DESCRIPTION_MAX_DEPTH + 1),
        Repeat("<feature><?pi ?>", TARGET_DESCRIPTION_MAX_DEPTH + 1),
        "<target><!-- unterminated",
    };
    // A refusal is reported twice over: by the return value and by an empty list, so a caller
    // cannot go on with half a description.
    for (const std::string& xml : cases) {
        std::vector<DescriptionItem> items;
        EXPECT_FALSE(ParseTargetDescription(xml.c_str(), &items)) << xml;
        EXPECT_TRUE(items.empty()) << xml;
    }
    // The deepest nesting allowed still parses.
    const std::string deepest = Repeat("<feature>", TARGET_DESCRIPTION_MAX_DEPTH) + Reg("r0", 32) +
                                Repeat("</feature>", TARGET_DESCRIPTION_MAX_DEPTH);
    // The features use up the whole bound and the register sits inside the innermost one. It still
    // parses because a self-closing tag opens no further level.
    std::vector<DescriptionItem> items;
    EXPECT_TRUE(ParseTargetDescription(deepest.c_str(), &items));
    EXPECT_EQ(1u, items.size());
}

// DescriptionNesting gives the largest number of tags open at once, found by scanning the text. It
// may count too much but not too little: in "<?pi > <a><b> ?>" an XML parser sees a single
// instruction, while the scan ends it at the first '>' and counts 2. An unterminated comment or
// CDATA section gives -1. Stray end tags must not take the count below zero: three of them before
// "<a><b>" would otherwise leave it at -1 instead of 2.
TEST(TargetDescriptionParse, NestingIsNeverUnderCounted) {
    struct Case {
        std::string xml;
        int depth;
    } cases[] = {
        {"", 0},
        {"<a/>", 0},
        {"<a><b/><c></c></a>", 2},
        {"<a><b><c/></b></a>", 2},
        {"<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target/>", 0},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        // Quoted values hide neither '>' nor "/>" from the end of the tag.
        {"<a x=\"/>\"><b y='>'>", 2},
        {"<a x='\"/>'>", 1},
        // Stray end tags at the top pay for nothing.
        {"</x></x></x><a><b>", 2},
        // Other markup ends at its first '>': what follows counts.
        {"<?pi > <a><b> ?>", 2},
        {"<!x > <a>", 1},
        // An open tag at the end counts.
        {"<a><b", 2},
        {"<a><!-- open", -1},
        {"<![CDATA[ open", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.depth, DescriptionNesting(c.xml)) << c.xml;
}

// Offsets count hex digits of the register image, two for each byte, so 32 bits take 8 and 64 bits
// take 16. The number decides the order alone; a gap in the numbers takes no room in the image.
TEST(TargetDescriptionLayout, OffsetsFollowBitSizesInRegisterOrder) {
    // gdbserver's ARM Linux layout: cpsr right after pc, then d0-d31, fpscr.
    std::vector<DescribedRegister> gdbserver = Registers(CoreNames(), 32);
    // Jumps from 15 to 25, and the unnumbered registers after it count on from there: d0 is 26,
    // d31 is 57 and fpscr is 58.
    gdbserver.push_back(Numbered("cpsr", 32, 25));
    for (int d = 0; d < 32; ++d) gdbserver.push_back(DescribedRegister{"d" + std::to_string(d), false, 0, 64});
    gdbserver.push_back(DescribedRegister{"fpscr", false, 0, 32});
    std::vector<ImageRegister> image;
    ASSERT_TRUE(BuildImageLayout(gdbserver, &image));
    // 16 core registers, cpsr, 32 double registers and fpscr.
    ASSERT_EQ(50u, image.size());
    // pc follows fifteen registers of 8 digits each: 15 * 8 = 120.
    EXPECT_EQ((std::vector<uint32_t>{120, 15}), (std::vector<uint32_t>{image[15].offset, image[15].regnum}));
    // cpsr stands right behind pc at 128 although its number is 25: numbers 16 to 24 are unused
    // and leave no hole.
    EXPECT_EQ((std::vector<uint32_t>{128, 25}), (std::vector<uint32_t>{image[16].offset, image[16].regnum}));
    EXPECT_EQ((std::vector<uint32_t>{136, 26}), (std::vector<uint32_t>{image[17].offset, image[17].regnum}));
    // d31 comes 31 registers of 16 digits after d0: 136 + 496 = 632.
    EXPECT_EQ((std::vector<uint32_t>{136 + 31 * 16, 57}), (std::vector<uint32_t>{image[48].offset, image[48].regnum}));
    EXPECT_EQ("fpscr", image[49].name);
    EXPECT_EQ((std::vector<uint32_t>{136 + 32 * 16, 58}), (std::vector<uint32_t>{image[49].offset, image[49].regnum}));
    // Of the 50 registers, 17 have a place in the host: the sixteen core registers and the status
    // register. The d registers and fpscr are passed over, but their digits still count in the
    // image.
    std::map<uint32_t, std::string> places = Places(MapHostRegisters(image));
    EXPECT_EQ(17u, places.size());
    EXPECT_EQ("104/13", places[13]);
    // The key 16 is the host's number of the status register, while 25 is the number the
    // description gives it. The two must not be mixed up.
    EXPECT_EQ("128/25", places[16]);

    // GDB's arm-core.xml then arm-fpa.xml: cpsr is numbered 25 but comes
    // first in the document; the image carries f0-f7 and fps before it, the
    // legacy layout.
    std::vector<DescribedRegister> fpa = Registers(CoreNames(), 32);
    fpa.push_back(Numbered("cpsr", 32, 25));
    // An explicit number may also go back: after cpsr at 25, counting restarts at 16, so f1 to f7
    // become 17 to 23 and fps 24.
    fpa.push_back(Numbered("f0", 96, 16));
    for (int f = 1; f < 8; ++f) fpa.push_back(DescribedRegister{"f" + std::to_string(f), false, 0, 96});
    fpa.push_back(DescribedRegister{"fps", false, 0, 32});
    // The vector still holds the 50 registers of the first layout. The indexes below are right
    // only because the call replaces its content instead of appending.
    ASSERT_TRUE(BuildImageLayout(fpa, &image));
    EXPECT_EQ("f0", image[16].name);
    EXPECT_EQ(128u, image[16].offset);
    EXPECT_EQ("fps", image[24].name);
    // Eight registers of 96 bits take 24 digits each: 128 + 8 * 24 = 320. fps adds 8, which puts
    // cpsr at 328.
    EXPECT_EQ(320u, image[24].offset);
    EXPECT_EQ("cpsr", image[25].name);
    EXPECT_EQ(328u, image[25].offset);

    // Equal numbers keep their document order; numbers pass 32 bits nowhere.
    ASSERT_TRUE(BuildImageLayout({Numbered("a", 32, 7), Numbered("b", 16, 7), Numbered("c", 8, 3)}, &image));
    EXPECT_EQ("c a b", image[0].name + " " + image[1].name + " " + image[2].name);
    // c has 8 bits and takes 2 digits, so a starts at 2; a takes 8, so b starts at 10.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 10}),
              (std::vector<uint32_t>{image[0].offset, image[1].offset, image[2].offset}));
    // The largest number is itself allowed. Only a following register without a number fails, as
    // there is no next number left for it.
    EXPECT_TRUE(BuildImageLayout({Numbered("last", 32, UINT32_MAX)}, &image));
    EXPECT_FALSE(BuildImageLayout({Numbered("last", 32, UINT32_MAX), DescribedRegister{"next", false, 0, 32}},
                                  &image));
    // The call before left "last" in the vector, so this shows that a failure clears the result.
    EXPECT_TRUE(image.empty());
}

TEST(TargetDescriptionLayout, HostRegistersByName) {
    // Runs numbering, placing and host mapping in one go. The check inside is an EXPECT because an
    // ASSERT can only be used in a function that returns void.
    auto build = [](const std::vector<DescribedRegister>& regs) {
        std::vector<ImageRegister> image;
        EXPECT_TRUE(BuildImageLayout(regs, &image));
        return Places(MapHostRegisters(image));
    };
    std::map<uint32_t, std::string> core;
    // The places every full set of 32-bit core registers has: register r at 8 * r with number r,
    // for example "104/13" for sp.
    for (uint32_t r = 0; r < 16; ++r) core[r] = std::to_string(8 * r) + "/" + std::to_string(r);

    // M-profile, sp/lr/pc: xpsr is 16.
    std::vector<DescribedRegister> m = Registers(CoreNames(), 32);
    m.push_back(Numbered("xpsr", 32, 25));
    auto expected = core;
    expected[16] = "128/25";
    EXPECT_EQ(expected, build(m));

    // r13-r15 and names in capitals; both status registers: xpsr wins.
    std::vector<std::string> names;
    // Capital names and r13 to r15 in place of sp, lr and pc must lead to the same host registers:
    // the match ignores case and knows both spellings.
    for (int r = 0; r < 16; ++r) names.push_back("R" + std::to_string(r));
    std::vector<DescribedRegister> a = Registers(names, 32);
    a.push_back(DescribedRegister{"CPSR", false, 0, 32});
    a.push_back(DescribedRegister{"xPSR", false, 0, 32});
    expected = core;
    // CPSR lies at 128 with number 16 and xPSR behind it at 136 with number 17. The expected place
    // is the second, so the choice goes by name and not by which comes first.
    expected[16] = "136/17";
    EXPECT_EQ(expected, build(a));

    // A 64-bit pc and a missing r5 are left out; the other offsets still
    // count the 64 bits.
    std::vector<DescribedRegister> odd = Registers(CoreNames(), 32);
    odd[15].bitsize = 64;
    // The renamed register keeps its 32 bits and its place in the list, so r6 stays at 48 although
    // r5 is no longer found.
    odd[5].name = "r5x";
    odd.push_back(DescribedRegister{"cpsr", false, 0, 32});
    expected = core;
    expected.erase(5);
    expected.erase(15);
    // pc starts at 120 and takes 16 digits instead of 8, which moves cpsr from 128 to 136. Its
    // number stays 16, since a number counts registers and not their size.
    expected[16] = "136/16";
    EXPECT_EQ(expected, build(odd));

    // An empty list is a valid layout with nothing in it; the check inside build expects success
    // here too.
    EXPECT_TRUE(build({}).empty());
}

namespace {

// A description held in memory, read file by file.
struct FileSet {
    // Maps the name used in an include to the file's text. A name that is absent makes the read
    // fail.
    std::map<std::string, std::string> files;
    // Every name asked for, in order and with repeats, including those whose read failed.
    std::vector<std::string> read;
    // The returned reader keeps a pointer to this object, so the FileSet must outlive it and stay
    // where it is.
    AnnexReader Reader() {
        // Hands over at most limit + 1 bytes. The one byte too many lets the caller tell a text
        // that exceeds the limit from one that just fits.
        return [this](const std::string& annex, size_t limit, std::string* text) {
            read.push_back(annex);
            auto it = files.find(annex);
            if (it == files.end()) return false;
            *text = it->second.substr(0, limit + 1);
            return true;
        };
    }
};

std::vector<std::string> Names(const std::vector<DescribedRegister>& regs) {
    std::vector<std::string> out;
    for (const DescribedRegister& r : regs) out.push_back(r.name);
    return out;
}

std::string Include(const std::string& file) { return "<xi:include href=\"" + file + "\"/>"; }

}  // namespace

// Expansion goes depth first: core.xml is finished, with sub/pc.xml inside it, before empty.xml is
// read. The place matters for numbering, since fpscr has no number and follows cpsr. A name is
// passed to the reader as written, and a file without registers is no failure.
TEST(TargetDescriptionCollect, IncludesExpandInPlace) {
    FileSet set;
    set.files["target.xml"] = "<target>" + Feature(Reg("r0", 32)) + Include("core.xml") + Include("empty.xml") +
                              Feature(Reg("fpscr", 32)) + "</target>";
    set.files["core.xml"] = Feature(Reg("r1", 32) + Include("sub/pc.xml") + Reg("cpsr", 32, 25));
    set.files["sub/pc.xml"] = Feature(Reg("pc", 32, 15));
    set.files["empty.xml"] = "<feature name=\"org.qemu.gdb.arm.sys.regs\"></feature>";
    std::vector<DescribedRegister> regs;
    ASSERT_TRUE(CollectTargetDescription(set.Reader(), &regs));
    EXPECT_EQ((std::vector<std::string>{"r0", "r1", "pc", "cpsr", "fpscr"}), Names(regs));
    EXPECT_EQ((std::vector<std::string>{"target.xml", "core.xml", "sub/pc.xml", "empty.xml"}), set.read);
}

TEST(TargetDescriptionCollect, BoundsAndFailuresGiveNothing) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
    };
    std::map<std::string, std::string> chain;
    // Builds target.xml, f1.xml and so on up to the bound, each with one register and an include
    // of the next file.
    for (int i = 0; i <= TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH; ++i)
        chain[i == 0 ? "target.xml" : "f" + std::to_string(i) + ".xml"] =
            "<target>" + Feature(Reg("r" + std::to_string(i), 32)) + Include("f" + std::to_string(i + 1) + ".xml") +
            "</target>";
    // The last file exists and parses, so the chain can fail only because this file lies one level
    // too deep.
    chain["f" + std::to_string(TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH + 1) + ".xml"] = "<target/>";
    std::map<std::string, std::string> deepest = chain;
    // Ends the chain one file earlier by replacing the last allowed file with one that includes
    // nothing and holds no register.
    deepest["f" + std::to_string(TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH) + ".xml"] = "<target/>";

    // Each set breaks one rule. The bounds hold for the description as a whole: a.xml counts again
    // each time it is included, so TARGET_DESCRIPTION_MAX_FILES includes plus target.xml are one
    // file too many. Likewise three copies of a third of the text limit exceed it once their tags
    // are added.
    const Case cases[] = {
        {"no target.xml", {}},
        {"target.xml unparsable", {{"target.xml", "<target>"}}},
        {"include missing", {{"target.xml", "<target>" + Include("gone.xml") + "</target>"}}},
        {"include unparsable", {{"target.xml", "<target>" + Include("a.xml") + "</target>"}, {"a.xml", "x"}}},
        {"include that is no file name",
         {{"target.xml", "<target>" + Include("a:b") + "</target>"}, {"a:b", "<target/>"}}},
        {"include of itself", {{"target.xml", "<target>" + Include("target.xml") + "</target>"}}},
        {"includes too deep", chain},
        {"too many files",
         {{"target.xml", "<target>" + Repeat(Include("a.xml"), TARGET_DESCRIPTION_MAX_FILES) + "</target>"},
          {"a.xml", "<feature/>"}}},
        {"too much text",
         {{"target.xml", "<target>" + Repeat(Include("a.xml"), 3) + "</target>"},
          {"a.xml", Feature(std::string(TARGET_DESCRIPTION_MAX_TEXT / 3, ' '))}}},
        {"too many registers",
         {{"target.xml", Feature(Repeat(Reg("x", 8), static_cast<int>(TARGET_DESCRIPTION_MAX_REGISTERS) + 1))}}},
    };
    for (const Case& c : cases) {
        FileSet set;
        set.files = c.files;
        // Starts with an old entry, so the check for an empty list below proves that a failure
        // clears what the caller had.
        std::vector<DescribedRegister> regs = Registers({"stale"}, 32);
        EXPECT_FALSE(CollectTargetDescription(set.Reader(), &regs)) << c.what;
        EXPECT_TRUE(regs.empty()) << c.what;
        // The bound also limits the requests made on the way to a failure, which on a real
        // connection would each cost at least one exchange.
        EXPECT_LE(set.read.size(), static_cast<size_t>(TARGET_DESCRIPTION_MAX_FILES)) << c.what;
    }

    // One level less than the bound, and as many files as allowed, are read.
    FileSet ok;
    ok.files = deepest;
    std::vector<DescribedRegister> regs;
    EXPECT_TRUE(CollectTargetDescription(ok.Reader(), &regs));
    // target.xml and each file after it bring one register, except the last: that makes as many
    // registers as the include depth allowed.
    EXPECT_EQ(static_cast<size_t>(TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH), regs.size());
    FileSet many;
    // One include fewer than the bound, because target.xml itself counts as a file.
    many.files = {{"target.xml", "<target>" + Repeat(Include("a.xml"), TARGET_DESCRIPTION_MAX_FILES - 1) + "</target>"},
                  {"a.xml", Feature(Reg("r0", 32))}};
    EXPECT_TRUE(CollectTargetDescription(many.Reader(), &regs));
    // The list is reused from the check above, so the count also shows that a success replaces old
    // content. All registers here are called r0: collecting does not refuse equal names.
    EXPECT_EQ(static_cast<size_t>(TARGET_DESCRIPTION_MAX_FILES - 1), regs.size());
}

// The first byte of a reply says whether more follows ('m') or this is the end ('l'); the rest is
// data. An 'm' without data fails, since the next request would ask for the same offset again, and
// so does an escape with no byte after it. The limit is inclusive: with 6, "abc" and "def" fit,
// while "defg" would make 7.
TEST(FeatureAnnexCollector, PartsEscapesAndLimit) {
    struct Case {
        std::vector<std::string> replies;
        size_t limit;
        FeatureAnnexCollector::Step last;
        std::string text;
    } cases[] = {
        {{"l<target/>"}, 100, FeatureAnnexCollector::Last, "<target/>"},
        {{"l"}, 100, FeatureAnnexCollector::Last, ""},
        {{"m<tar", "mget", "l/>"}, 100, FeatureAnnexCollector::Last, "<target/>"},
        // '}' escapes the next byte: "}]" is '}', "}\x03" '#', "}\x04" '$', "}\x0a" '*'.
        {{std::string("l}]}\x03}\x04}\x0a", 9)}, 100, FeatureAnnexCollector::Last, "}#$*"},
        {{"m}"}, 100, FeatureAnnexCollector::Failed, ""},
        {{"m"}, 100, FeatureAnnexCollector::Failed, ""},
        {{"E00"}, 100, FeatureAnnexCollector::Failed, ""},
        {{""}, 100, FeatureAnnexCollector::Failed, ""},
        {{"OK"}, 100, FeatureAnnexCollector::Failed, ""},
        {{"mabc", "ldef"}, 6, FeatureAnnexCollector::Last, "abcdef"},
        {{"mabc", "ldefg"}, 6, FeatureAnnexCollector::Failed, "abcdef"},
    };
    for (const Case& c : cases) {
        FeatureAnnexCollector collector(c.limit);
        FeatureAnnexCollector::Step step = FeatureAnnexCollector::Failed;
        uint32_t offset = 0;
        for (const std::string& reply : c.replies) {
            // The offset starts at 0 and is the position the next request would ask for. Nothing
            // but Add may move it.
            EXPECT_EQ(offset, collector.offset());
            step = collector.Add(reply.data(), reply.size());
            // After Last or Failed the transfer is over, so no further reply is fed in.
            if (step != FeatureAnnexCollector::More) break;
            offset = collector.offset();
        }
        EXPECT_EQ(c.last, step) << c.replies.back();
        // The text is complete only after Last; for a failed transfer it is not compared.
        if (step == FeatureAnnexCollector::Last) {
            EXPECT_EQ(c.text, collector.text());
        }
    }
    // A NUL inside the data is data.
    FeatureAnnexCollector collector(10);
    // The length is passed because the data may hold any byte: counted up to the NUL, the reply
    // would be 2 bytes long instead of 4.
    EXPECT_EQ(FeatureAnnexCollector::Last, collector.Add("la\0b", 4));
    EXPECT_EQ(std::string("a\0b", 3), collector.text());
}

TEST(FeatureAnnexCollector, RequestAndNames) {
    // Offset and length are written in hexadecimal without prefix or padding, so 0 stays "0" and
    // 0xffb becomes "ffb".
    EXPECT_EQ("qXfer:features:read:target.xml:0,ffb", FeatureReadRequest("target.xml", 0, 0xffb));
    EXPECT_EQ("qXfer:features:read:arm-m-profile.xml:7b,7b", FeatureReadRequest("arm-m-profile.xml", 0x7b, 0x7b));
    for (const char* name : {"target.xml", "arm-vfpv3.xml", "32bit-core.xml", "sub/a_b+c.xml"})
        EXPECT_TRUE(IsAnnexName(name)) << name;
    // These characters have a meaning in the request or its frame: ':' and ',' separate fields,
    // '$' and '#' mark the frame, '}' escapes and '*' repeats. A name comes from the server's own
    // text, so it is checked before it goes into a request.
    for (const std::string& name : {std::string(""), std::string("a:b"), std::string("a b"), std::string("a#b"),
                                   std::string("a$b"), std::string("a}b"), std::string("a*b"), std::string("a,b"),
                                   std::string(TARGET_DESCRIPTION_MAX_ANNEX + 1, 'a')})
        EXPECT_FALSE(IsAnnexName(name)) << name;
    // The longest name allowed; one character more is refused above.
    EXPECT_TRUE(IsAnnexName(std::string(TARGET_DESCRIPTION_MAX_ANNEX, 'a')));
}
