// The thread, section-offset and library-list queries without a server:
// request texts and reply parsing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "rsp/queries.h"

namespace {

// Feeds fixed strings straight to the request builders and reply parsers and compares exact text,
// status and output values. Outputs are preset with marker values (99 for a thread, 7, 8, 9 for
// offsets, 0xC0DEC0DE and 0xDA7ADA7A for addresses), so a value the parser left alone can be told
// from one it wrote. Query makes such a library record: zero-filled, with the name cut one byte
// short of the array, which keeps the terminator. The library tests take two stages apart: the
// collector joins reply parts into one text, and FindLibraryAddresses reads addresses from such a
// text.
RdpLibraryQuery Query(const char* name) {
    RdpLibraryQuery query{};
    std::strncpy(query.name, name, sizeof query.name - 1);
    query.codeAddress = 0xC0DEC0DE;
    query.dataAddress = 0xDA7ADA7A;
    return query;
}

}  // namespace

// A negative number goes out as a minus sign and its magnitude, not as two's complement: -5 gives
// "-00000005". INT32_MIN is the edge, because its magnitude 0x80000000 does not fit in an int32_t.
TEST(QueryRequests, ThreadAliveAndSetThread) {
    EXPECT_EQ("T00000005", ThreadAliveRequest(5));
    EXPECT_EQ("T-00000005", ThreadAliveRequest(-5));
    EXPECT_EQ("T00000000", ThreadAliveRequest(0));
    // RDP_NO_THREAD has no special case in the "T" request and goes out as its own number, while
    // the "Hg" request below turns it into 0.
    EXPECT_EQ("T0000a410", ThreadAliveRequest(RDP_NO_THREAD));
    EXPECT_EQ("T-80000000", ThreadAliveRequest(INT32_MIN));
    EXPECT_EQ("Hg0", SetThreadRequest(RDP_NO_THREAD));
    EXPECT_EQ("Hg7", SetThreadRequest(7));
    EXPECT_EQ("Hg-2", SetThreadRequest(-2));
    EXPECT_EQ("Hg-1", SetThreadRequest(RDP_ALL_THREADS));
    EXPECT_EQ("Hg0", SetThreadRequest(0));
    EXPECT_EQ("Hg7fffffff", SetThreadRequest(INT32_MAX));
    EXPECT_EQ("Hg-80000000", SetThreadRequest(INT32_MIN));
    EXPECT_EQ("qXfer:libraries:read::0,7b", LibraryReadRequest(0, 0x7b));
    // Offset and length are written in hexadecimal, so 40 becomes 28.
    EXPECT_EQ("qXfer:libraries:read::28,7b", LibraryReadRequest(40, 0x7b));
}

// The prefix is matched with its case and needs a hex digit behind it; otherwise the result is
// false and the thread keeps its 99. Eight f digits give -1.
TEST(QueryReplies, CurrentThread) {
    struct Case {
        const char* reply;
        bool named;
        int32_t thread;
    } cases[] = {
        {"QC1f", true, 31},      {"QC1F", true, 31},  {"QC0", true, 0},
        {"QCffffffff", true, -1}, {"OK", false, 99}, {"", false, 99},
        {"QC", false, 99},       {"qC1", false, 99},  {"QCzz", false, 99},
    };
    for (const Case& c : cases) {
        int32_t thread = 99;
        EXPECT_EQ(c.named, ParseCurrentThreadReply(c.reply, &thread)) << c.reply;
        EXPECT_EQ(c.thread, thread) << c.reply;
    }
    EXPECT_TRUE(IsOkReply("OK"));
    // The first two characters decide, so text behind "OK" does no harm.
    EXPECT_TRUE(IsOkReply("OKAY"));
    EXPECT_FALSE(IsOkReply("O"));
    EXPECT_FALSE(IsOkReply("E01"));
    EXPECT_FALSE(IsOkReply(""));
}

// A part is appended to what the list already holds, so the 9 stays in front.
TEST(QueryReplies, ThreadListPartDropsZeroAndStopsAtJunk) {
    RdpThreadList list{9};
    EXPECT_TRUE(AppendThreadListPart("1,2,0,3", &list, 100));
    EXPECT_TRUE(AppendThreadListPart("4", &list, 100));
    EXPECT_EQ((RdpThreadList{9, 1, 2, 3, 4}), list);

    list.clear();
    // Reading ends at "zz" and the 5 behind it is lost, yet the result is still true: junk ends a
    // part without failing it, unlike the limit in the next test.
    EXPECT_TRUE(AppendThreadListPart("a,B,zz,5", &list, 100));
    EXPECT_EQ((RdpThreadList{10, 11}), list);
    EXPECT_TRUE(AppendThreadListPart("", &list, 100));
    // An empty first field ends the part at once, so this 1 is not taken.
    EXPECT_TRUE(AppendThreadListPart(",1", &list, 100));
    EXPECT_TRUE(AppendThreadListPart("ffffffff", &list, 100));
    EXPECT_EQ((RdpThreadList{10, 11, -1}), list);
}

TEST(QueryReplies, ThreadListPartStopsAtTheLimit) {
    RdpThreadList list;
    // With a limit of 2, the 1 is stored, the 0 dropped and the 2 stored; the 3 would be a third
    // entry, so the result is false and the two stored numbers stay.
    EXPECT_FALSE(AppendThreadListPart("1,0,2,3", &list, 2));
    EXPECT_EQ((RdpThreadList{1, 2}), list);
    // Zeros are not counted against the limit.
    EXPECT_TRUE(AppendThreadListPart("0,0", &list, 2));
}

// The fields are taken in the order Text, Data, Bss. A Wrong reply still writes the record: zeros,
// with the values read before the mismatch filled in, so "Text=10;Bss=30" leaves {0x10, 0, 0}.
// Error and Empty replies leave the caller's 7, 8, 9. A field without digits counts as 0, and text
// after the third field is ignored.
TEST(QueryReplies, SectionOffsets) {
    struct Case {
        const char* reply;
        OffsetsResult result;
        RdpSectionOffsets offsets;
    } cases[] = {
        {"Text=8000;Data=8000;Bss=8000", OffsetsResult::Understood, {0x8000, 0x8000, 0x8000}},
        {"Text=1;Data=2;Bss=3", OffsetsResult::Understood, {1, 2, 3}},
        {"Text=;Data=;Bss=", OffsetsResult::Understood, {0, 0, 0}},
        {"Text=A0;Data=b0;Bss=C0;more", OffsetsResult::Understood, {0xa0, 0xb0, 0xc0}},
        {"Data=8000", OffsetsResult::Wrong, {0, 0, 0}},
        {"Text=10", OffsetsResult::Wrong, {0x10, 0, 0}},
        {"Text=10;Data=20", OffsetsResult::Wrong, {0x10, 0x20, 0}},
        {"Text=10;Bss=30", OffsetsResult::Wrong, {0x10, 0, 0}},
        {"Text=10x;Data=20;Bss=30", OffsetsResult::Wrong, {0x10, 0, 0}},
        {"TextSeg=10;DataSeg=20", OffsetsResult::Wrong, {0, 0, 0}},
        {"OK", OffsetsResult::Wrong, {0, 0, 0}},
        {"E01", OffsetsResult::Error, {7, 8, 9}},
        {"E", OffsetsResult::Error, {7, 8, 9}},
        {"", OffsetsResult::Empty, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        RdpSectionOffsets offsets{7, 8, 9};
        EXPECT_EQ(c.result, ParseSectionOffsets(c.reply, &offsets)) << c.reply;
        EXPECT_EQ(c.offsets.text, offsets.text) << c.reply;
        EXPECT_EQ(c.offsets.data, offsets.data) << c.reply;
        EXPECT_EQ(c.offsets.bss, offsets.bss) << c.reply;
    }
}

// A lower-case "0x" and at least one hex digit are required, with nothing in front. Reading stops
// at the first other character, so "0x12g" gives 0x12. A failure leaves the preset 1.
TEST(QueryReplies, HexPrefixed) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x6", true, 6},
        {"0x08000000", true, 0x08000000},
        {"0xAbC", true, 0xabc},
        {"0x12g", true, 0x12},
        {"0x0000000020000000", true, 0x20000000},
        {"0x", false, 1},
        {"6", false, 1},
        {"0X6", false, 1},
        {" 0x6", false, 1},
        {"0x-1", false, 1},
        {"", false, 1},
    };
    for (const Case& c : cases) {
        uint32_t value = 1;
        EXPECT_EQ(c.ok, ParseHexPrefixed(c.text, &value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST(LibraryList, CollectorJoinsPartsAndCountsTheOffset) {
    LibraryListCollector collector;
    EXPECT_EQ(0u, collector.offset());
    // The leading marker letter is not part of the text: this reply has 41 characters but moves
    // the offset, which the next read request carries, to 40.
    EXPECT_EQ(LibraryListCollector::More, collector.Add(("m" + std::string(40, 'a')).c_str()));
    EXPECT_EQ(40u, collector.offset());
    EXPECT_EQ(LibraryListCollector::More, collector.Add("mbc"));
    EXPECT_EQ(LibraryListCollector::Last, collector.Add("ld"));
    EXPECT_EQ(std::string(40, 'a') + "bcd", collector.text());

    LibraryListCollector empty;
    // A bare "l" is a valid end of the list, whereas a bare "m" is refused in the next test.
    EXPECT_EQ(LibraryListCollector::Last, empty.Add("l"));
    EXPECT_EQ("", empty.text());
}

// An "m" without data would leave the offset where it was, so asking again would repeat the same
// request; it fails instead. The other replies lack a lower-case "l" or "m" in front.
TEST(LibraryList, CollectorRejects) {
    for (const char* reply : {"m", "", "x<a/>", "OK", "M1", "L1"}) {
        LibraryListCollector collector;
        EXPECT_EQ(LibraryListCollector::Failed, collector.Add(reply)) << reply;
    }
}

TEST(LibraryList, CollectorIsBounded) {
    LibraryListCollector collector;
    const std::string part = "m" + std::string(64 * 1024 - 1, 'x');
    size_t parts = 0;
    // The assertion inside the loop also ends the test if the bound is ever lost, since this loop
    // would otherwise keep adding parts.
    while (collector.Add(part.c_str()) == LibraryListCollector::More) {
        ++parts;
        ASSERT_LE(collector.text().size(), LIBRARY_LIST_MAX_TEXT);
    }
    // The part that would pass the bound is refused whole, so the count is the number of whole
    // 65535-byte parts that fit.
    EXPECT_EQ(LIBRARY_LIST_MAX_TEXT / (part.size() - 1), parts);
    // Exactly up to the bound is still taken.
    LibraryListCollector full;
    // One byte short of the bound: with the "z" it fills the bound exactly, with "zz" it is one
    // byte too long.
    const std::string rest(LIBRARY_LIST_MAX_TEXT - 1, 'y');
    EXPECT_EQ(LibraryListCollector::More, full.Add("mz"));
    EXPECT_EQ(LibraryListCollector::Last, full.Add(("l" + rest).c_str()));
    LibraryListCollector over;
    EXPECT_EQ(LibraryListCollector::More, over.Add("mzz"));
    EXPECT_EQ(LibraryListCollector::Failed, over.Add(("l" + rest).c_str()));
}

// The query name "app" matches "app.elf", so part of the element's name is enough. Flags 0x6 hold
// both the code bit 0x4 and the data bit 0x2.
TEST(LibraryList, CodeBranchFirstThenData) {
    const char* xml =
        "<library-list>"
        "<library name=\"app.elf\"><segment address=\"0x08000000\" flags=\"0x6\"/></library>"
        "<library name=\"app.elf\"><segment address=\"0x20000000\" flags=\"0x2\"/></library>"
        "</library-list>";
    RdpLibraryQuery query = Query("app");
    EXPECT_EQ(0, FindLibraryAddresses(xml, &query));
    EXPECT_EQ(0x08000000u, query.codeAddress);
    EXPECT_EQ(0x20000000u, query.dataAddress);

    // The first element alone: its flags also have the data bit, but the code
    // branch wins.
    const char* one =
        "<library-list><library name=\"app\"><segment a=\"0x08000000\" f=\"0x6\"/></library>"
        "</library-list>";
    query = Query("app");
    // The attributes are called "a" and "f" in this document and are read all the same, so their
    // names are not what finds them.
    EXPECT_EQ(0, FindLibraryAddresses(one, &query));
    EXPECT_EQ(0x08000000u, query.codeAddress);
    EXPECT_EQ(0xDA7ADA7Au, query.dataAddress);
}

TEST(LibraryList, NamesElementsAndFlags) {
    const char* xml =
        "<?xml version=\"1.0\"?>\n"
        "<!-- servers may put comments here -->\n"
        "<library-list version=\"1.0\">\n"
        "  <library name=\"libother.so\"><segment address=\"0x100\" flags=\"0x4\"/></library>\n"
        "  <library/>\n"
        "  <library name=\"libwanted.so\"/>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x200\"/></library>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x300\" flags=\"4\"/></library>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x400\" flags=\"0x1\"/></library>\n"
        "  <library name=\"LIBWANTED.so\"><segment address=\"0x500\" flags=\"0x4\"/></library>\n"
        "  <library name=\"x/libwanted.so.1\"><segment address=\"bad\" flags=\"0x4\"/></library>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x600\" flags=\"0x4\"/></library>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x700\" flags=\"0xA\"/></library>\n"
        "  <library name=\"libwanted.so\"><segment address=\"0x800\" flags=\"0x2\"/></library>\n"
        "</library-list>\n";
    // The elements before "x/libwanted.so.1" are passed over in turn: another name, no name, no
    // segment, no flags, flags without "0x", neither flag bit, and a name in the wrong case.
    RdpLibraryQuery query = Query("libwanted");
    EXPECT_EQ(0, FindLibraryAddresses(xml, &query));
    // The element with a malformed address counts as found, so the later code
    // element is not taken; the code address keeps the caller's value.
    EXPECT_EQ(0xC0DEC0DEu, query.codeAddress);
    // 0xA has the data bit 0x2 but not the code bit 0x4, so 0x700 is taken as data; the later
    // 0x800 does not replace it.
    EXPECT_EQ(0x700u, query.dataAddress);
}

// The data element comes first here, which shows that either address can be found before the
// other.
TEST(LibraryList, EmptyNameMatchesEveryElement) {
    const char* xml =
        "<library-list>"
        "<library name=\"a\"><segment address=\"0x10\" flags=\"0x2\"/></library>"
        "<library name=\"b\"><segment address=\"0x20\" flags=\"0x4\"/></library>"
        "</library-list>";
    RdpLibraryQuery query = Query("");
    EXPECT_EQ(0, FindLibraryAddresses(xml, &query));
    EXPECT_EQ(0x20u, query.codeAddress);
    EXPECT_EQ(0x10u, query.dataAddress);
}

// The result 0 says that the document could be read, not that a library was found; a caller sees
// that from the unchanged addresses.
TEST(LibraryList, NotFoundStillSucceeds) {
    RdpLibraryQuery query = Query("absent");
    EXPECT_EQ(0, FindLibraryAddresses("<library-list/>", &query));
    EXPECT_EQ(0xC0DEC0DEu, query.codeAddress);
    EXPECT_EQ(0xDA7ADA7Au, query.dataAddress);
}

// The name fills its array without a zero byte, so its length has to be limited by the array size
// and not by a terminator.
TEST(LibraryList, UnterminatedNameStaysInsideTheRecord) {
    RdpLibraryQuery query{};
    std::memset(query.name, 'n', sizeof query.name);
    const std::string xml = "<library-list><library name=\"" + std::string(300, 'n') +
                            "\"><segment address=\"0x44\" flags=\"0x4\"/></library></library-list>";
    EXPECT_EQ(0, FindLibraryAddresses(xml.c_str(), &query));
    EXPECT_EQ(0x44u, query.codeAddress);
}

// These give 1, unlike a readable list without a match. A library-list below another root element
// is refused as well. The empty query name would match any element, so the unchanged addresses
// show that none was used.
TEST(LibraryList, BrokenOrForeignDocuments) {
    for (const char* xml : {"", "<library-list>", "<library-list><library></library-list>",
                            "not xml", "<other/>", "<root><library-list/></root>",
                            "<library-list a=\"1 b=\"2\"/>"}) {
        RdpLibraryQuery query = Query("");
        EXPECT_EQ(1, FindLibraryAddresses(xml, &query)) << xml;
        EXPECT_EQ(0xC0DEC0DEu, query.codeAddress) << xml;
        EXPECT_EQ(0xDA7ADA7Au, query.dataAddress) << xml;
    }
}

TEST(LibraryList, DeepNestingIsRefusedBeforeParsing) {
    // Deep enough to exhaust a 1 MiB thread stack in a recursive parser.
    std::string xml = "<library-list>";
    for (int i = 0; i < 20000; ++i) xml += "<a>";
    RdpLibraryQuery query = Query("");
    // The result is the same 1 that malformed text gives; the point is that the call returns.
    EXPECT_EQ(1, FindLibraryAddresses(xml.c_str(), &query));
    // An ordinary list with self-closing elements is still read.
    const char* flat =
        "<library-list><library name=\"x\"><segment address=\"0x100\" flags=\"0x4\"/></library>"
        "<library name=\"y\"/></library-list>";
    query = Query("x");
    EXPECT_EQ(0, FindLibraryAddresses(flat, &query));
    EXPECT_EQ(0x100u, query.codeAddress);
}

// The text declares no encoding, and its bytes are not valid UTF-8 (0xBF cannot start a
// character), so a reader that insisted on UTF-8 would refuse the document.
TEST(LibraryList, LegacyEncodingKeepsBytesAsTheyAre) {
    // Code page 936 bytes in a name are compared byte for byte.
    const std::string name = "\xC4\xA3\xBF\xE9";
    const std::string xml = "<library-list><library name=\"" + name +
                            ".elf\"><segment address=\"0x80\" flags=\"0x4\"/></library></library-list>";
    RdpLibraryQuery query = Query(name.c_str());
    EXPECT_EQ(0, FindLibraryAddresses(xml.c_str(), &query));
    EXPECT_EQ(0x80u, query.codeAddress);
}
