#pragma once
// A small initialisation-file reader: "[Section]" headers and "key=value"
// lines; sections and keys are matched without regard to letter case, values
// are trimmed, lines starting with ';' or '#' are comments. Files in GBK are
// converted to UTF-8 on load.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class IniFile {
public:
    IniFile() = default;

    /// Loads a file. A file that does not exist loads as empty and returns
    /// false with errorString() set; so does an unreadable one.
    bool load(const std::string &path);
    /// Parses text held in memory.
    void parse(std::string_view text);

    /// The value, or defaultValue when the section or key is missing.
    std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue = {}) const;
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    std::vector<std::string> keys(std::string_view section) const;
    std::vector<std::string> sections() const;

    const std::string &errorString() const { return error_; }

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries; // original key, value
    };
    const Section *findSection(std::string_view name) const;
    std::vector<Section> sections_;
    std::string error_;
};

} // namespace common
