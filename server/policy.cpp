/*
 * Reads the lines of a statement list file into a StatementList, and checks a statement's text for
 * names no client may use. addListLine sorts each line into an APPLY entry, which adds a table's
 * columns for change documents, or a statement shape with its bounds. Bounds come from
 * blank-separated key=value items after a tab. refusedName tokenizes the statement and tests each
 * word and quoted name against a fixed set of prefixes and names, with the audit table checked
 * first.
 */
#include "server/policy.h"

#include "common/format.h"
#include "server/sqllex.h"

#include <vector>

namespace vvs {

namespace {

// A whole number above zero of a "key=N" item; false when it is not one.
bool parseCount(std::string_view text, std::size_t &out)
{
    // Text that is not a number, and zero or below, are refused; out is left untouched then.
    const auto n = common::parseInt(text);
    if (!n || *n <= 0)
        return false;
    out = static_cast<std::size_t>(*n);
    return true;
}

} // namespace

std::string addListLine(const std::string &raw, StatementList &list)
{
    std::string line = raw;
    // A trailing carriage return is dropped, so files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Blank lines and '#' lines add nothing and are no error.
    if (line.empty() || line[0] == '#')
        return {};
    if (line.compare(0, 6, "APPLY ") == 0) {
        const std::string rest = line.substr(6);
        const size_t blank = rest.find(' ');
        if (blank == std::string::npos || blank == 0)
            return "an APPLY line names a table and its columns: '" + line + "'";
        // Table and column names are upper-cased, and repeated APPLY lines for one table add to
        // the same column set.
        auto &columns = list.changes[common::toUpperAscii(rest.substr(0, blank))];
        std::string cols = rest.substr(blank + 1);
        size_t start = 0;
        // The bound is <= so the piece after the last comma is taken; empty pieces are skipped, so
        // "A,,B" gives A and B.
        while (start <= cols.size()) {
            size_t comma = cols.find(',', start);
            if (comma == std::string::npos)
                comma = cols.size();
            std::string c = common::toUpperAscii(cols.substr(start, comma - start));
            if (!c.empty())
                columns.insert(c);
            start = comma + 1;
        }
        return columns.empty() ? "an APPLY line names no column: '" + line + "'" : std::string();
    }
    ShapeBounds bounds;
    const size_t tab = line.find('\t');
    std::string shape = line.substr(0, tab);
    if (tab != std::string::npos) {
        std::string items = line.substr(tab + 1);
        // "entry=" counts at the start of the items or after a blank; the rest of the line, blanks
        // included, is the name, and it is cut off before the items are split. For example,
        // "rows=3 entry=Find patient" gives entry "Find patient" and items "rows=3".
        if (const size_t entry = items.rfind("entry=", 0) == 0 ? 0 : items.find(" entry="); entry != std::string::npos) {
            const size_t start = entry == 0 ? 6 : entry + 7;
            bounds.entry = items.substr(start);
            items.resize(entry);
        }
        size_t start = 0;
        while (start < items.size()) {
            size_t end = items.find(' ', start);
            if (end == std::string::npos)
                end = items.size();
            const std::string item = items.substr(start, end - start);
            start = end + 1;
            if (item.empty())
                continue;
            const size_t eq = item.find('=');
            const std::string key = item.substr(0, eq);
            const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(item).substr(eq + 1);
            const char *known = "(rows=N, values=N, roles=0123, own=S.C,... or entry=NAME)";
            // Only the digits 0 to 3 are accepted; an empty value is an error.
            if (key == "roles") {
                if (value.empty() || value.find_first_not_of("0123") != std::string_view::npos)
                    return "bad roles '" + item + "': role types are 0, 1, 2 and 3";
                bounds.roles = std::string(value);
            } else if (key == "own") {
                // Each comma piece is SLOT or SLOT.COLUMN, and COLUMN stays 1 when absent:
                // "own=2,5.13" gives {2,1} and {5,13}. An empty piece fails parseCount and is
                // reported.
                for (size_t from = 0; from <= value.size();) {
                    size_t comma = value.find(',', from);
                    if (comma == std::string_view::npos)
                        comma = value.size();
                    const std::string_view place = value.substr(from, comma - from);
                    const size_t dot = place.find('.');
                    OwnValue own;
                    if (!parseCount(place.substr(0, dot), own.slot) ||
                        (dot != std::string_view::npos && !parseCount(place.substr(dot + 1), own.column)))
                        return "bad own value '" + std::string(place) + "' in '" + item + "' (own=SLOT or SLOT.COLUMN)";
                    bounds.own.push_back(own);
                    from = comma + 1;
                }
            } else {
                std::size_t n = 0;
                // Any other key must be rows or values with a count above zero; values sets
                // valueBytes.
                if (eq == std::string::npos || !parseCount(value, n) || (key != "rows" && key != "values"))
                    return "bad item '" + item + "' " + known;
                (key == "rows" ? bounds.rows : bounds.valueBytes) = n;
            }
        }
    }
    // A shape given twice keeps the later bounds; a line without a tab gets the defaults.
    list.shapes[shape] = bounds;
    return {};
}

namespace {

// True for a name that reaches the database's own make-up or a session's
// state. (pg_sleep only waits, within the statement's time like any slow
// statement.)
bool reachesTheDatabase(const std::string &name)
{
    // Each prefix is matched only at the start of the name.
    auto starts = [&](const char *prefix) { return name.rfind(prefix, 0) == 0; };
    return starts("SQLITE_") || starts("PRAGMA_") || (starts("PG_") && name != "PG_SLEEP") || starts("LO_") ||
           starts("DBLINK") || name == "SET_CONFIG" || name == "CURRENT_SETTING" || name == "LOAD_EXTENSION" ||
           name == "FTS3_TOKENIZER" || name == "INFORMATION_SCHEMA" || name == "DBSTAT" ||
           // PostgreSQL's functions that run a query given as text
           // (query_to_xml, table_to_xml, cursor_to_xml, ...).
           name.find("_TO_XML") != std::string::npos;
}

} // namespace

std::string refusedName(std::string_view tsql)
{
    for (const sqllex::Token &t : sqllex::Lexer(tsql, false).tokenize()) {
        if (t.kind != sqllex::Tok::Word && t.kind != sqllex::Tok::Ident)
            continue;
        // A quoted name loses its first and last characters, so it is matched like the same plain
        // name.
        const std::string word =
            common::toUpperAscii(t.kind == sqllex::Tok::Ident ? std::string_view(t.text).substr(1, t.text.size() - 2) : t.text);
        // A plain word may hold '#', '@' or '$', which PostgreSQL reads as
        // operators or the ends of names: each part is a name there.
        std::vector<std::string> names{word};
        // The whole word is kept, and its parts are added: "X#PG_CLASS" is checked as X#PG_CLASS,
        // X and PG_CLASS.
        if (t.kind == sqllex::Tok::Word && word.find_first_of("#@$") != std::string::npos)
            for (size_t start = 0; start < word.size();) {
                size_t cut = word.find_first_of("#@$", start);
                if (cut == std::string::npos)
                    cut = word.size();
                if (cut > start)
                    names.push_back(word.substr(start, cut - start));
                start = cut + 1;
            }
        for (const std::string &name : names) {
            if (name == "VV_AUDIT")
                return "the statement uses 'VV_AUDIT', the server's audit trail, which only the server writes";
            if (reachesTheDatabase(name))
                return "the statement uses '" + name.substr(0, 40) +
                       "', which reaches the database's own make-up or a session's state";
        }
    }
    // Empty means no name in the statement is refused.
    return {};
}

} // namespace vvs
