// The register image of a target description: parsing its files,
// expanding includes, numbering and placing the registers, finding the
// host's registers in it.
#include "rsp/target_description.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tinyxml.h>

#include "rsp/encoding.h"

namespace {

// A whole attribute text as a number: decimal, or hex after "0x".
bool ParseNumber(const char* text, uint32_t* value) {
    // Attribute() gives null for an attribute that is absent, and ParseRegister passes that
    // straight in, so a missing bitsize ends here as a failure.
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char* p = text + 2;
        if (*p == '\0') return false;
        for (; *p; ++p) {
            const int digit = HexDigitValue(*p);
            if (digit < 0) return false;
            v = v * 16 + static_cast<uint64_t>(digit);
            // Checked after every digit, so v never exceeds 32 bits when the next one is
            // multiplied in and the 64-bit sum cannot wrap. "0xFFFFFFFF" passes; "0x100000000"
            // fails at its ninth digit.
            if (v > UINT32_MAX) return false;
        }
    } else {
        for (const char* p = text; *p; ++p) {
            // Signs, blanks and trailing text fail as well, so "+32" and "32 " are not numbers.
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > UINT32_MAX) return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// On false the register may be half filled; CollectItems parses into a local item and drops it
// then.
bool ParseRegister(const TiXmlElement& element, DescribedRegister* reg) {
    // An empty name is a placeholder that only takes its room in the image.
    const char* name = element.Attribute("name");
    if (name == nullptr) return false;
    reg->name = name;
    if (!ParseNumber(element.Attribute("bitsize"), &reg->bitsize)) return false;
    // Whole bytes keep every register on an even number of hex digits in the image: 8 bits take 2
    // digits, 32 bits take 8.
    if (reg->bitsize == 0 || reg->bitsize % 8 != 0 || reg->bitsize > TARGET_DESCRIPTION_MAX_BITSIZE) return false;
    const char* regnum = element.Attribute("regnum");
    reg->hasRegnum = regnum != nullptr;
    // Without the attribute regnum stays 0 and means nothing; BuildImageLayout gives the number,
    // going by hasRegnum.
    return !reg->hasRegnum || ParseNumber(regnum, &reg->regnum);
}

// The registers and includes below the element, in document order. The
// recursion is bounded by the nesting check.
bool CollectItems(const TiXmlElement& parent, std::vector<DescriptionItem>* items) {
    // Depth first, so a register inside a nested element lands before its parent's next sibling.
    // Elements of other kinds are searched as containers, while the children of a reg or an
    // include are not visited.
    for (const TiXmlElement* child = parent.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        // TinyXML does not resolve namespaces: Value() is the tag as written, prefix included.
        const std::string kind = child->Value();
        if (kind == "reg") {
            DescriptionItem item;
            if (!ParseRegister(*child, &item.reg)) return false;
            items->push_back(std::move(item));
        } else if (kind == "xi:include") {
            const char* href = child->Attribute("href");
            // An empty href could not be stored: Expand takes an item with an empty include for a
            // register.
            if (href == nullptr || *href == '\0') return false;
            DescriptionItem item;
            item.include = href;
            items->push_back(std::move(item));
        } else if (!CollectItems(*child, items)) {
            return false;
        }
    }
    return true;
}

bool SameName(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    // The sizes are equal here, so b[i] stays inside the name. The casts matter because tolower is
    // undefined for negative char values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Expands one file and its includes into the register list.
class DescriptionExpander {
public:
    DescriptionExpander(const AnnexReader& read, std::vector<DescribedRegister>* registers)
        : read_(read), registers_(registers) {}

    // Appends the registers of one file to the shared list, calling itself at each include. On
    // false the list keeps what was added so far; CollectTargetDescription clears it.
    bool Expand(const std::string& annex, int depth) {
        // target.xml has depth 0, so depth 8 is still read and 9 is refused. A file that includes
        // itself ends at this bound, and many includes side by side end at the file count.
        if (depth > TARGET_DESCRIPTION_MAX_INCLUDE_DEPTH || ++files_ > TARGET_DESCRIPTION_MAX_FILES) return false;
        if (!IsAnnexName(annex)) return false;
        std::string text;
        if (!read_(annex, TARGET_DESCRIPTION_MAX_TEXT - textBytes_, &text)) return false;
        // The limit is checked again whatever the reader did with it: a larger text would push
        // textBytes_ past the maximum, and the next subtraction would wrap to a huge limit.
        if (text.size() > TARGET_DESCRIPTION_MAX_TEXT - textBytes_) return false;
        textBytes_ += text.size();
        std::vector<DescriptionItem> items;
        if (!ParseTargetDescription(text.c_str(), &items)) return false;
        for (DescriptionItem& item : items) {
            if (!item.include.empty()) {
                // Expanding before the loop goes on keeps document order: a register a, an include
                // holding b and c, then d give a, b, c, d.
                if (!Expand(item.include, depth + 1)) return false;
                continue;
            }
            if (registers_->size() >= TARGET_DESCRIPTION_MAX_REGISTERS) return false;
            registers_->push_back(std::move(item.reg));
        }
        return true;
    }

private:
    const AnnexReader& read_;
    std::vector<DescribedRegister>* registers_;
    // This and files_ run over the whole expansion, not per file, so the bounds hold for the sum
    // of all includes.
    size_t textBytes_ = 0;
    int files_ = 0;
};

}  // namespace

int DescriptionNesting(const std::string& xml) {
    int depth = 0;
    int deepest = 0;
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string::npos) {
        // These two come before the general "<!" case because their content may hold '>', which
        // would end the skip too early.
        if (xml.compare(i, 4, "<!--") == 0 || xml.compare(i, 9, "<![CDATA[") == 0) {
            const bool comment = xml[i + 2] == '-';
            // The search starts behind the opening mark, so the dashes of "<!-->" do not serve as
            // its own end.
            const size_t end = xml.find(comment ? "-->" : "]]>", i + (comment ? 4 : 9));
            if (end == std::string::npos) return -1;
            i = end + 3;
            continue;
        }
        if (xml.compare(i, 2, "<!") == 0 || xml.compare(i, 2, "<?") == 0) {
            const size_t end = xml.find('>', i + 2);
            if (end == std::string::npos) break;
            i = end + 1;
            continue;
        }
        if (xml.compare(i, 2, "</") == 0) {
            if (depth > 0) --depth;
            i += 2;
            continue;
        }
        // A start tag, up to its '>' outside quoted values; "/>" closes it.
        size_t j = i + 1;
        // A '>' inside a quoted value does not end the tag, as in name="a>b". The other kind of
        // quote inside a value is plain text.
        char quote = 0;
        for (; j < xml.size(); ++j) {
            const char c = xml[j];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        // A tag cut off by the end of the text is counted as an open level too, and the walk stops
        // after it.
        if (j >= xml.size() || xml[j - 1] != '/') deepest = std::max(deepest, ++depth);
        if (j >= xml.size()) break;
        i = j + 1;
    }
    return deepest;
}

bool ParseTargetDescription(const char* xml, std::vector<DescriptionItem>* items) {
    items->clear();
    // Must come before DescriptionNesting, which builds a std::string from this pointer.
    if (xml == nullptr) return false;
    const int nesting = DescriptionNesting(xml);
    if (nesting < 0 || nesting > TARGET_DESCRIPTION_MAX_DEPTH) return false;
    TiXmlDocument document;
    document.Parse(xml, nullptr, TIXML_ENCODING_LEGACY);
    if (document.Error()) return false;
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return false;
    const std::string kind = root->Value();
    if (kind != "target" && kind != "feature") return false;
    if (!CollectItems(*root, items)) {
        // The items found before the bad one are dropped, so a failure leaves the list empty.
        items->clear();
        return false;
    }
    return true;
}

bool IsAnnexName(const std::string& name) {
    // Expand asks this before it calls the reader, because FeatureReadRequest puts the name into
    // the request unescaped, with a ':' right after it.
    if (name.empty() || name.size() > TARGET_DESCRIPTION_MAX_ANNEX) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("._-+/", c) == nullptr) return false;
    return true;
}

bool CollectTargetDescription(const AnnexReader& read, std::vector<DescribedRegister>* registers) {
    registers->clear();
    DescriptionExpander expander(read, registers);
    if (expander.Expand("target.xml", 0)) return true;
    registers->clear();
    return false;
}

bool BuildImageLayout(const std::vector<DescribedRegister>& registers, std::vector<ImageRegister>* image) {
    image->clear();
    // 64 bits wide, so the number after 0xFFFFFFFF is 0x100000000 and is caught below instead of
    // wrapping to 0. It fails only if a register without a regnum follows.
    uint64_t next = 0;  // regnum of a register without one
    for (const DescribedRegister& reg : registers) {
        const uint64_t regnum = reg.hasRegnum ? reg.regnum : next;
        if (regnum > UINT32_MAX) {
            image->clear();
            return false;
        }
        image->push_back(ImageRegister{reg.name, static_cast<uint32_t>(regnum), reg.bitsize, 0});
        // Counts on from the previous register in the document, not from the highest number: 25,
        // none, 16, none become 25, 26, 16, 17.
        next = regnum + 1;
    }
    // Sorting has to wait until all numbers are given, since the implied ones depend on document
    // order, and has to precede the offsets, which depend on the sorted order.
    std::stable_sort(image->begin(), image->end(),
                     [](const ImageRegister& a, const ImageRegister& b) { return a.regnum < b.regnum; });
    // At most TARGET_DESCRIPTION_MAX_REGISTERS of TARGET_DESCRIPTION_MAX_BITSIZE:
    // the offsets fit.
    uint32_t offset = 0;
    for (ImageRegister& reg : *image) {
        reg.offset = offset;
        // One hex digit holds 4 bits: registers of 32, 96 and 32 bits start at 0, 8 and 32. The
        // largest image is 4096 * 2048 = 8388608 digits.
        offset += reg.bitsize / 4;
    }
    return true;
}

std::vector<HostRegisterPlace> MapHostRegisters(const std::vector<ImageRegister>& image) {
    static const char* const kNames[17][2] = {
        {"r0", nullptr},  {"r1", nullptr},  {"r2", nullptr},  {"r3", nullptr}, {"r4", nullptr},
        {"r5", nullptr},  {"r6", nullptr},  {"r7", nullptr},  {"r8", nullptr}, {"r9", nullptr},
        {"r10", nullptr}, {"r11", nullptr}, {"r12", nullptr}, {"sp", "r13"},   {"lr", "r14"},
        {"pc", "r15"},    {"xpsr", "cpsr"},
    };
    std::vector<HostRegisterPlace> places;
    for (uint32_t host = 0; host < 17; ++host) {
        // The second name is tried only when the image has no register of the first.
        for (const char* name : kNames[host]) {
            if (name == nullptr) continue;
            const ImageRegister* found = nullptr;
            for (const ImageRegister& reg : image) {
                if (SameName(reg.name, name)) {
                    found = &reg;
                    break;
                }
            }
            if (found == nullptr) continue;
            // The break below is reached for a wrong width too: a 64-bit "sp" leaves host register
            // 13 out, even if a 32-bit "r13" exists.
            if (found->bitsize == 32) places.push_back(HostRegisterPlace{host, found->offset, found->regnum});
            break;
        }
    }
    return places;
}

FeatureAnnexCollector::Step FeatureAnnexCollector::Add(const char* reply, size_t length) {
    if (reply == nullptr || length == 0) return Failed;
    const char kind = reply[0];
    if (kind != 'm' && kind != 'l') return Failed;
    // A lone "l" is fine: it ends a transfer whose data has all arrived.
    if (kind == 'm' && length == 1) return Failed;
    for (size_t i = 1; i < length; ++i) {
        char c = reply[i];
        if (c == '}') {
            // Steps onto the escaped byte, so the loop does not read it a second time. "}]" gives
            // '}', since 0x5D ^ 0x20 is 0x7D.
            if (++i == length) return Failed;
            c = static_cast<char>(reply[i] ^ 0x20);
        }
        // The limit counts decoded bytes, as offset() does: "m}]ab" adds 3. After a failure text_
        // keeps the bytes taken so far.
        if (text_.size() >= limit_) return Failed;
        text_.push_back(c);
    }
    return kind == 'm' ? More : Last;
}

std::string FeatureReadRequest(const std::string& annex, uint32_t offset, uint32_t length) {
    return "qXfer:features:read:" + annex + ":" + HexNumber(offset) + "," + HexNumber(length);
}
