// The strict statement policy compares a statement's shape, made from the
// server's own reading of the text; the database then reads the
// translation. The two readings must agree: the translation of the text
// as sent must read, token for token by SQLite's rules, as the translation
// of the tokens the shape was made from, written out plainly. A comment, a
// quote or an escape that the server reads one way and SQLite another
// would let a statement carry more than its shape shows.
#include "server/dialectfunctions.h"
#include "server/sqldialect.h"
#include "server/sqllex.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool idChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

// SQLite's tokens of a text (its tokenizer's rules), comments and blanks
// left out, each as kind and text.
std::vector<std::string> sqliteTokens(std::string_view s)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = s.size();
    auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
    auto quoted = [&](char close) {
        size_t e = i + 1;
        while (e < n) {
            if (s[e] == close) {
                if (close != ']' && at(e + 1) == static_cast<unsigned char>(close)) {
                    e += 2;
                    continue;
                }
                return e + 1;
            }
            ++e;
        }
        return n;
    };
    while (i < n) {
        const unsigned char c = at(i);
        size_t e = i + 1;
        std::string kind;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
            continue;
        } else if (c == '-' && at(i + 1) == '-') {
            while (i < n && s[i] != '\n')
                ++i;
            continue;
        } else if (c == '/' && at(i + 1) == '*') {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        } else if (c == '\'') {
            kind = "S";
            e = quoted('\'');
        } else if (c == '"' || c == '`' || c == '[') {
            kind = "I";
            e = quoted(c == '[' ? ']' : static_cast<char>(c));
        } else if ((c == 'x' || c == 'X') && at(i + 1) == '\'') {
            kind = "B";
            ++i;
            e = quoted('\'');
            --i;
        } else if ((c >= '0' && c <= '9') || (c == '.' && at(i + 1) >= '0' && at(i + 1) <= '9')) {
            kind = "N";
            if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && std::isxdigit(at(i + 2))) {
                e = i + 2;
                while (std::isxdigit(at(e)))
                    ++e;
            } else {
                e = i;
                while (at(e) >= '0' && at(e) <= '9')
                    ++e;
                if (at(e) == '.') {
                    ++e;
                    while (at(e) >= '0' && at(e) <= '9')
                        ++e;
                }
                if ((at(e) == 'e' || at(e) == 'E') &&
                    ((at(e + 1) >= '0' && at(e + 1) <= '9') ||
                     ((at(e + 1) == '+' || at(e + 1) == '-') && at(e + 2) >= '0' && at(e + 2) <= '9'))) {
                    e += 2;
                    while (at(e) >= '0' && at(e) <= '9')
                        ++e;
                }
                while (idChar(at(e))) // SQLite reads "1abc" as one (bad) token
                    ++e;
            }
        } else if (c == '?') {
            kind = "V";
            while (at(e) >= '0' && at(e) <= '9')
                ++e;
        } else if (c == ':' || c == '@' || c == '$' || c == '#') {
            kind = "V";
            while (idChar(at(e)))
                ++e;
        } else if (idChar(c)) {
            kind = "W";
            while (idChar(at(e)))
                ++e;
        } else {
            kind = "O";
            static const char *const twos[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>", "->"};
            for (const char *t : twos)
                if (s.substr(i, 2) == t)
                    e = i + 2;
            if (s.substr(i, 3) == "->>")
                e = i + 3;
        }
        std::string text(s.substr(i, e - i));
        if (kind == "W")
            for (char &ch : text)
                if (ch >= 'a' && ch <= 'z')
                    ch = static_cast<char>(ch - 'a' + 'A');
        out.push_back(kind + ":" + text);
        i = e;
    }
    return out;
}

// The tokens the server read, written out plainly: one blank between
// tokens, no comments. Empty when a parameter name is not a plain word.
std::string plainly(std::string_view text)
{
    using vvs::sqllex::Tok;
    std::string out;
    for (const vvs::sqllex::Token &t : vvs::sqllex::Lexer(text, false).tokenize()) {
        switch (t.kind) {
        case Tok::Space:
        case Tok::Comment:
            continue;
        case Tok::Param:
            for (unsigned char ch : t.text)
                if (!idChar(ch) || ch == '$')
                    return {};
            out += " :" + t.text;
            break;
        default:
            out += " " + t.text;
            break;
        }
    }
    return out;
}

// True when SQLite takes every statement of the text (on the scheme's
// main tables); a text it refuses runs nothing, however it reads.
bool sqliteTakes(const std::string &sql)
{
    static sqlite3 *db = [] {
        sqlite3 *d = nullptr;
        sqlite3_open(":memory:", &d);
        sqlite3_exec(d,
                     "CREATE TABLE xtsz (sfid INTEGER, psdh TEXT, qt9 TEXT, gbnr TEXT, sygb TEXT, pic1 TEXT, pic2 TEXT);"
                     "CREATE TABLE czyxx (czybm TEXT PRIMARY KEY, dlmm TEXT, ddmc TEXT, ssc TEXT, qt1 INTEGER,"
                     " ddlx TEXT, kyxbj TEXT, czypym TEXT);"
                     "CREATE TABLE chfyjzxx (jtbh TEXT PRIMARY KEY, jzzfy REAL, bndzfy REAL);"
                     "CREATE TABLE mzhzxx (sfid TEXT, czybm TEXT, nhzh TEXT, jtxh TEXT, xm TEXT, sfrq TEXT,"
                     " ypzje REAL, ypbcje REAL, tfbj INTEGER, qt3 TEXT, sszbm TEXT, grxh TEXT);"
                     "CREATE TABLE ypml (bm TEXT, mc1 TEXT, gg TEXT, dw TEXT, jx TEXT, py TEXT, xj REAL, djbm TEXT);",
                     nullptr, nullptr, nullptr);
        vvs::registerDialectFunctions(d);
        return d;
    }();
    const char *tail = sql.c_str();
    while (tail && *tail) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK)
            return false;
        sqlite3_finalize(st);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string sent, plain;
    try {
        (void)vvs::statementShape(text); // what the strict policy compares
        sent = vvs::translateToSqlite(text).sql;
        const std::string written = plainly(text);
        if (written.empty())
            return 0;
        plain = vvs::translateToSqlite(written).sql;
    } catch (const vvs::DialectError &) {
        return 0;
    }
    if (sqliteTokens(sent) != sqliteTokens(plain) && sqliteTakes(sent)) {
        std::fprintf(stderr, "read otherwise by SQLite:\n  as sent:  %s\n  plainly:  %s\n", sent.c_str(), plain.c_str());
        std::abort();
    }
    return 0;
}
