// POSIX file names are bytes: the driver's texts pass unchanged.
#include "platform/text_encoding.h"

namespace plat {

std::string StoredTextFromUtf8(const std::string& utf8) { return utf8; }

std::string Utf8FromStoredText(const std::string& text) { return text; }

}  // namespace plat
