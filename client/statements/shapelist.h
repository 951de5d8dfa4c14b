#pragma once
// The server's list of the statements the clinic client sends, made from
// the client's statement module: each shape once, in byte order, with what
// the server checks of it after a tab: the most rows a many-row insert of
// that shape carries ("rows=N") where it is more than one, the role types
// that may send it ("roles=12"), the values that must be the sender's own
// institution code ("own=2,5.13": the 2nd "?" of the shape, the 13th value
// of each row of the 5th) and the entry's name ("entry=posting slip
// lines"). Used by qlnb-shapes and by the test that keeps the committed
// list in step.

#include "client/statements/statements.h"
#include "server/sqldialect.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlnb::sql {

namespace shapelist_detail {

// True when a marker's name is the parameter's, alone or followed by a
// row number.
inline bool namesParameter(const std::string &marker, const std::string &parameter)
{
    if (marker.size() < parameter.size() || marker.compare(0, parameter.size(), parameter) != 0)
        return false;
    return std::all_of(marker.begin() + static_cast<std::ptrdiff_t>(parameter.size()), marker.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The places of a statement's own parameters in its shape, "2,5.13".
inline std::string ownPlaces(const ListedStatement &s, const vvs::ShapeInfo &info)
{
    std::set<std::string> found;
    std::string places;
    for (std::size_t slot = 0; slot < info.values.size(); ++slot) {
        const auto &rows = info.values[slot];
        for (std::size_t column = 0; column < rows.front().size(); ++column) {
            const vvs::ShapeValue &v = rows.front()[column];
            for (const std::string &own : s.rights.own) {
                if (!v.marker || !namesParameter(v.text, own))
                    continue;
                found.insert(own);
                for (const auto &row : rows)
                    if (row.size() != rows.front().size() || !row[column].marker || !namesParameter(row[column].text, own))
                        throw std::logic_error(s.what + ": the rows of the insert differ in where " + own + " stands");
                places += (places.empty() ? "" : ",") + std::to_string(slot + 1) +
                          (rows.front().size() > 1 ? "." + std::to_string(column + 1) : std::string());
            }
        }
    }
    for (const std::string &own : s.rights.own)
        if (!found.count(own))
            throw std::logic_error(s.what + ": the statement has no parameter " + own);
    return places;
}

struct Line {
    std::size_t rows = 0;
    bool anyone = false;
    std::set<char> roles;
    std::string own;
    bool first = true;
    std::vector<std::string> entries;
};

} // namespace shapelist_detail

/// The list file's text. Throws vvs::DialectError for a statement that
/// does not tokenize, std::logic_error for statements of one shape whose
/// own values differ or for an own parameter a statement does not have.
inline std::string shapeListText()
{
    using namespace shapelist_detail;
    std::map<std::string, Line> lines; // byte order, as LC_ALL=C sort
    for (const ListedStatement &s : everyStatement()) {
        const vvs::ShapeInfo info = vvs::statementShapeInfo(s.statement.text());
        Line &l = lines[info.shape];
        l.rows = std::max(l.rows, info.rows);
        if (s.rights.roles.empty())
            l.anyone = true;
        l.roles.insert(s.rights.roles.begin(), s.rights.roles.end());
        const std::string own = ownPlaces(s, info);
        if (!l.first && own != l.own)
            throw std::logic_error("statements of one shape bind different values to the institution: " + s.what +
                                   " and " + l.entries.front());
        l.own = own;
        l.first = false;
        if (std::find(l.entries.begin(), l.entries.end(), s.what) == l.entries.end())
            l.entries.push_back(s.what);
    }
    std::string list = "# The statement shapes the clinic program sends (vvserver --shapes, or\n"
                       "# [statements] policy=shapes), with who may send each. Made by\n"
                       "# scripts/record-shapes.sh; one shape a line.\n";
    for (const auto &[shape, l] : lines) {
        std::string items;
        if (l.rows > 1)
            items += " rows=" + std::to_string(l.rows);
        if (!l.anyone)
            items += " roles=" + std::string(l.roles.begin(), l.roles.end());
        if (!l.own.empty())
            items += " own=" + l.own;
        std::string entry;
        for (const std::string &e : l.entries)
            entry += (entry.empty() ? "" : " / ") + e;
        items += " entry=" + entry;
        list += shape + "\t" + items.substr(1) + "\n";
    }
    return list;
}

} // namespace qlnb::sql
