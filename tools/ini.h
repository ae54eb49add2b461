// A reader of private-profile (INI) files.
#pragma once

#include <optional>
#include <string>

class CIni {
public:
    CIni() = default;
    explicit CIni(const char* path);
    virtual ~CIni() = default;
    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    // The key's value in the section, or the default when the key is absent
    // (or the object has no file). Values of any length are read whole.
    std::string GetString(const char* section, const char* key, const char* defaultValue) const;

private:
    std::optional<std::string> m_path;
};
