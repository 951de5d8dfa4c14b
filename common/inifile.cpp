/*
 * Reads an initialisation file into an ordered list of sections, each holding its key and value
 * pairs in order. load reads the bytes, drops a UTF-8 byte order mark, converts the text from GBK
 * when it is not valid UTF-8, and hands it to parse. All lookups go through findSection and
 * equalsIgnoreCase as linear scans.
 */
#include "common/inifile.h"

#include "common/codepage.h"
#include "common/format.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace common {

bool IniFile::load(const std::string &path)
{
    sections_.clear();
    error_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The byte order mark is dropped so that it does not become part of the first header or key.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);
    // If the text is valid neither as UTF-8 nor as GBK, load returns false with sections_ already
    // empty, so every lookup finds nothing.
    if (!isValidUtf8(text)) {
        try {
            text = gbkToUtf8(text);
        } catch (const CodePageError &e) {
            error_ = path + ": " + e.what();
            return false;
        }
    }
    parse(text);
    return true;
}

void IniFile::parse(std::string_view text)
{
    sections_.clear();
    Section *current = nullptr;
    size_t pos = 0;
    // The <= lets a last line without a newline be read; text ending in '\n' ends with an empty
    // pass that is skipped.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        // trimmed also removes CR, so files with CRLF line ends parse the same as files with LF.
        std::string line = trimmed(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without ']' takes the rest of the line as its name: "[Main" names the
            // section "Main".
            std::string name = trimmed(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A repeated header reopens the earlier section, so the keys of both headers merge
            // into one section.
            current = const_cast<Section *>(findSection(name));
            if (!current) {
                sections_.push_back(Section{name, {}});
                current = &sections_.back();
            }
            continue;
        }
        size_t eq = line.find('=');
        // Lines without '=' and key lines before the first header are dropped. Only the first '='
        // splits the line, so "a=b=c" gives key "a" and value "b=c".
        if (eq == std::string::npos || !current)
            continue;
        std::string key = trimmed(std::string_view(line).substr(0, eq));
        std::string val = trimmed(std::string_view(line).substr(eq + 1));
        bool replaced = false;
        for (auto &e : current->entries)
            if (equalsIgnoreCase(e.first, key)) {
                // The key keeps the spelling of its first line, and that spelling is what keys()
                // returns.
                e.second = val; // the later line wins
                replaced = true;
                break;
            }
        if (!replaced)
            current->entries.emplace_back(key, val);
    }
}

const IniFile::Section *IniFile::findSection(std::string_view name) const
{
    for (const auto &s : sections_)
        if (equalsIgnoreCase(s.name, name))
            return &s;
    return nullptr;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    const Section *s = findSection(section);
    if (!s)
        return std::nullopt;
    for (const auto &e : s->entries)
        if (equalsIgnoreCase(e.first, key))
            return e.second;
    return std::nullopt;
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const
{
    auto v = value(section, key);
    // A key that is present with an empty value ("key=") gives an empty string, not the default.
    return v ? *v : std::string(def);
}

std::vector<std::string> IniFile::keys(std::string_view section) const
{
    std::vector<std::string> out;
    if (const Section *s = findSection(section))
        for (const auto &e : s->entries)
            out.push_back(e.first);
    return out;
}

std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> out;
    for (const auto &s : sections_)
        out.push_back(s.name);
    return out;
}

} // namespace common
