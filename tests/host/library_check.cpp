// Loads the built driver library by path, as any host would, and checks what
// a host sees of it: the two exports by name, the interface version, the
// descriptor that GetQMX fills in a 0x200-byte record pre-filled with 0xCC,
// the no-operation slots and the result-code texts.
//
//   qmx_library_check [LIBRARY]   (default: the driver beside this program)
//
// Prints one line per failed check and exits non-zero when any failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/qmx_driver.h"
#include "platform/library.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
}

std::string Show(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

void CheckErrorTexts(GetErrorTextFn getErrorText) {
    const struct {
        int32_t code;
        const char* text;
    } table[] = {
        {0, nullptr},
        {9, "Unknown Error.\n"},
        {128, "Init Error.\n"},
        {129, "Unable to Initialize.\n"},
        {145, nullptr},
        {148, "Can't Set Point.\n"},
        {151, "Bad Config Data.\n"},
        {172, "Busy.\n"},
        {259, "Memory Read Error.\n"},
        {260, "Memory Write Error.\n"},
        {262, nullptr},
        {263, "Register Read Error.\n"},
        {264, "Register Write Error.\n"},
        {265, "Clear BreakPoint Error.\n"},
        {266, "Execute Return Error.\n"},
        {267, "Step Return Error.\n"},
        {276, "Can not Connect to gdbserver.\n"},
        {277, nullptr},  // no flash run yet
        {278, "Remote Command Run Error.\n"},
        {1, nullptr},
        {-1, nullptr},
        {0x7FFFFFFF, nullptr},
    };
    for (const auto& c : table) {
        const char* text = getErrorText(c.code);
        bool same = c.text ? text && std::strcmp(text, c.text) == 0 : text == nullptr;
        Check(same, "GetErrorText(" + std::to_string(c.code) + ") = " + Show(text) + ", expected " + Show(c.text));
    }
}

void CheckDescriptor(GetQMXFn getQMX) {
    alignas(8) unsigned char raw[0x200];
    std::memset(raw, 0xCC, sizeof raw);
    // The host's own values, which GetQMX only reads.
    auto* d = reinterpret_cast<DriverDescriptor*>(raw);
    d->editorWindow = nullptr;
    d->hostValue1 = 0x11;
    d->hostValue2 = 0x22;
    unsigned char before[sizeof raw];
    std::memcpy(before, raw, sizeof raw);

    getQMX(d);
    getQMX(d);  // a second call rewrites the same values

    static const char kDescription[] = "QMX-GDBServer Driver for Brevanto";
    Check(std::memcmp(raw, kDescription, sizeof kDescription) == 0, "description text and its NUL at bytes 0..33");
    for (size_t i = sizeof kDescription; i < QMX_DESCRIPTION_AREA; ++i)
        if (raw[i] != 0xCC) {
            Check(false, "description byte " + std::to_string(i) + " changed");
            break;
        }
    const size_t slotsEnd = offsetof(DriverDescriptor, editorWindow);
    for (size_t at = QMX_DESCRIPTION_AREA; at < slotsEnd; at += sizeof(void*)) {
        void* slot;
        std::memcpy(&slot, raw + at, sizeof slot);
        Check(slot != nullptr && slot != reinterpret_cast<void*>(~uintptr_t(0) / 0xFF * 0xCC),
              "slot " + std::to_string((at - QMX_DESCRIPTION_AREA) / sizeof(void*)) + " filled");
    }
    Check(std::memcmp(raw + slotsEnd, before + slotsEnd, sizeof raw - slotsEnd) == 0,
          "host values and the bytes after them unchanged");

    Check(d->noOperation1() == 0, "slot 0x120 returns 0");
    Check(d->noOperation2() == 0, "slot 0x124 returns 0");
    Check(d->noOperation3() == 0, "slot 0x12C returns 0");
    d->emptyOperation();
    // The no-operations ignore what a host passes them.
    using AnyArguments = int32_t(QMX_CDECL*)(int32_t, void*, int32_t);
    auto withArguments = reinterpret_cast<AnyArguments>(reinterpret_cast<void (*)()>(d->noOperation1));
    Check(withArguments(7, raw, -1) == 0, "slot 0x120 with arguments returns 0");
    Check(d->getErrorText != nullptr, "GetErrorText slot");
    if (d->getErrorText) CheckErrorTexts(d->getErrorText);
}

std::string DefaultLibrary() {
    std::string folder = plat::ExecutableDirectory();
    char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder + separator + plat::kDriverLibraryName;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : DefaultLibrary();
    plat::LoadedLibrary library;
    if (!library.Open(path)) {
        std::printf("FAILED: cannot load %s: %s\n", path.c_str(), library.Error().c_str());
        return 1;
    }
    auto getVersion = reinterpret_cast<GetQMXVersionFn>(library.Symbol("GetQMXVersion"));
    auto getQMX = reinterpret_cast<GetQMXFn>(library.Symbol("GetQMX"));
    Check(getVersion != nullptr, "export GetQMXVersion");
    Check(getQMX != nullptr, "export GetQMX");
    if (getVersion) Check(getVersion() == 100, "GetQMXVersion() == 100");
    if (getQMX) CheckDescriptor(getQMX);
    std::printf("%s: %s\n", path.c_str(), failures ? "checks failed" : "all checks passed");
    return failures ? 1 : 0;
}
