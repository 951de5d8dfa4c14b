#include "server/sqllex.h"

#include "common/codepage.h"
#include "server/sqldialect.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

namespace vvs::sqllex {

namespace {

// A parameter name runs, as the client reads it, up to the next blank,
// CR, LF, comma, semicolon or closing parenthesis; a name may also be
// written in quotes right after the colon.
bool endsParamName(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ')';
}
bool isQuoteChar(char c)
{
    return c == '\'' || c == '"' || c == '`';
}

// A text literal's value: without its quotes, a doubled quote as one.
string unquoted(const string &literal)
{
    string v;
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        v += literal[i];
        if (literal[i] == '\'' && literal[i + 1] == '\'')
            ++i;
    }
    return v;
}

} // namespace

// An identifier in double quotes; PostgreSQL folds unquoted names to
// lower case, so a quoted one is lower-cased to meet the same tables.
string Lexer::quoteName(string_view name) const
{
    if (!lower_)
        return quoteIdentifier(name);
    string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return quoteIdentifier(lower);
}

void Lexer::fail(size_t pos, const string &what) const
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos && i < src_.size();) {
        const unsigned char c = static_cast<unsigned char>(src_[i]);
        if (c == '\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        i += static_cast<size_t>(common::utf8SequenceLength(c));
        ++column;
    }
    throw DialectError(what + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")");
}

// End (exclusive) of a quoted run opened at `open`; the closing character
// doubled stands for itself.
size_t Lexer::quotedEnd(size_t open, char close, const char *what, size_t reportAt) const
{
    for (size_t k = open + 1; k < src_.size(); ++k) {
        if (src_[k] != close)
            continue;
        if (k + 1 < src_.size() && src_[k + 1] == close) {
            ++k;
            continue;
        }
        return k + 1;
    }
    fail(reportAt == npos ? open : reportAt, string("unterminated ") + what);
}

// Block comments nest in SQL Server.
size_t Lexer::blockCommentEnd(size_t open) const
{
    int depth = 0;
    for (size_t k = open; k + 1 < src_.size();) {
        if (src_[k] == '/' && src_[k + 1] == '*') {
            ++depth;
            k += 2;
        } else if (src_[k] == '*' && src_[k + 1] == '/') {
            k += 2;
            if (--depth == 0)
                return k;
        } else {
            ++k;
        }
    }
    fail(open, "unterminated comment");
}


std::vector<Token> Lexer::tokenize() const
{
    std::vector<Token> out;
    const string_view s = src_;
    const size_t n = s.size();
    // The databases read a statement's text up to its first NUL byte:
    // whatever followed it (in a comment, say) would be shaped but not run.
    if (const size_t nul = s.find('\0'); nul != npos)
        fail(nul, "a NUL byte in the statement");
    auto at = [&](size_t k) { return k < n ? s[k] : '\0'; };
    size_t i = 0;
    auto emit = [&](Tok kind, size_t start, size_t end) {
        out.push_back({kind, string(s.substr(start, end - start)), start});
        i = end;
    };
    while (i < n) {
        const size_t start = i;
        const char c = s[i];
        if (isBlank(c)) {
            size_t e = i;
            while (e < n && isBlank(s[e]))
                ++e;
            emit(Tok::Space, start, e);
        } else if (c == '-' && at(i + 1) == '-') {
            // A line comment ends at the line's end, CR or LF (PostgreSQL
            // ends one at either).
            size_t e = s.find_first_of("\r\n", i);
            emit(Tok::Comment, start, e == npos ? n : e);
        } else if (c == '/' && at(i + 1) == '*') {
            emit(Tok::Comment, start, blockCommentEnd(i));
        } else if (c == '\'') {
            emit(Tok::String, start, quotedEnd(i, '\'', "string literal"));
        } else if ((c == 'N' || c == 'n') && at(i + 1) == '\'') {
            size_t e = quotedEnd(i + 1, '\'', "string literal", start);
            out.push_back({Tok::String, string(s.substr(i + 1, e - i - 1)), start});
            i = e;
        } else if (c == '"') {
            emit(Tok::Ident, start, quotedEnd(i, '"', "quoted name"));
        } else if (c == '[' || c == '`') {
            const char close = c == '[' ? ']' : '`';
            size_t e = quotedEnd(i, close, c == '[' ? "bracketed name" : "quoted name");
            string name = replaceAll(string(s.substr(i + 1, e - i - 2)), string(2, close), string(1, close));
            out.push_back({Tok::Ident, quoteName(name), start});
            i = e;
        } else if (isDigit(c) || (c == '.' && isDigit(at(i + 1)))) {
            size_t e = i;
            if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
                e += 2;
                while (e < n && isHexDigit(s[e]))
                    ++e;
            } else {
                while (e < n && isDigit(s[e]))
                    ++e;
                if (at(e) == '.') {
                    ++e;
                    while (e < n && isDigit(s[e]))
                        ++e;
                }
                if (at(e) == 'e' || at(e) == 'E') {
                    size_t k = e + 1;
                    if (at(k) == '+' || at(k) == '-')
                        ++k;
                    if (isDigit(at(k))) {
                        e = k;
                        while (e < n && isDigit(s[e]))
                            ++e;
                    }
                }
            }
            // A number that runs into a word ("2and") is one bad token to
            // SQLite: refused here rather than read as two.
            if (e < n && isWordChar(s[e]))
                fail(start, "a number runs into the word after it");
            emit(Tok::Number, start, e);
        } else if (isWordStart(c)) {
            size_t e = i;
            while (e < n && isWordChar(s[e]))
                ++e;
            // E'...', U&'...', B'...', X'...' are literals of other rules to
            // PostgreSQL or SQLite (escapes, code points, bits, bytes).
            const char next = at(e) == '&' ? at(e + 1) : at(e);
            if (e - i == 1 && (next == '\'' || next == '"') && std::string_view("EeUuBbXx").find(c) != npos)
                fail(start, "literals written " + string(1, c) + "'...' are not supported");
            emit(Tok::Word, start, e);
        } else if (c == ':') {
            if (at(i + 1) == ':') {
                emit(Tok::Op, start, i + 2);
                continue;
            }
            size_t e = i + 1;
            string name;
            if (isQuoteChar(at(e))) {
                const char q = s[e];
                size_t close = s.find(q, e + 1);
                if (close == npos)
                    fail(start, "unterminated quoted parameter name");
                name = string(s.substr(e + 1, close - e - 1));
                e = close + 1;
                if (e < n && !endsParamName(s[e]))
                    fail(start, "a quoted parameter name must end at its closing quote");
            } else {
                while (e < n && !endsParamName(s[e])) {
                    if (isQuoteChar(s[e]))
                        fail(e, "quote character inside a parameter name");
                    ++e;
                }
                name = string(s.substr(i + 1, e - i - 1));
            }
            if (name.empty()) {
                emit(Tok::Op, start, i + 1); // a lone colon; SQLite will say what it thinks
                continue;
            }
            out.push_back({Tok::Param, std::move(name), start});
            i = e;
        } else if (c == '@') {
            size_t e = i + 1;
            if (at(e) == '@')
                ++e;
            while (e < n && isWordChar(s[e]))
                ++e;
            if (e == i + 1 || (e == i + 2 && at(i + 1) == '@'))
                fail(start, "unexpected character '@'");
            emit(Tok::Variable, start, e);
        } else if (c == '#') {
            fail(start, "temporary tables (#name) are not supported");
        } else if (c == '(') {
            emit(Tok::LParen, start, i + 1);
        } else if (c == ')') {
            emit(Tok::RParen, start, i + 1);
        } else if (c == ',') {
            emit(Tok::Comma, start, i + 1);
        } else if (c == ';') {
            emit(Tok::Semicolon, start, i + 1);
        } else {
            // SQL Server's operators, and SQLite's that SQL Server lacks, as
            // SQLite reads them (one token each, never two).
            static constexpr std::array<string_view, 11> twoChar = {"<>", "!=", "<=", ">=", "!<", "!>",
                                                                   "||", "==", "<<", ">>", "->"};
            const string_view two = s.substr(i, 2);
            if (s.substr(i, 3) == "->>") {
                emit(Tok::Op, start, i + 3);
            } else if (std::find(twoChar.begin(), twoChar.end(), two) != twoChar.end()) {
                emit(Tok::Op, start, i + 2);
            } else if (string_view("+-*/%&|^~=<>.").find(c) != npos) {
                emit(Tok::Op, start, i + 1);
            } else {
                const unsigned char uc = static_cast<unsigned char>(c);
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", uc);
                fail(start, uc >= 0x20 && uc < 0x7F ? string("unexpected character '") + c + "'"
                                                     : string("unexpected character ") + hex);
            }
        }
    }
    return out;
}

std::vector<Node> Lexer::buildTree(std::vector<Token> toks) const
{
    std::vector<std::vector<Node>> levels(1);
    std::vector<Token> opens;
    for (Token &t : toks) {
        if (t.kind == Tok::LParen) {
            if (opens.size() >= kMaxNesting)
                fail(t.pos, "parentheses nested too deeply");
            opens.push_back(std::move(t));
            levels.emplace_back();
        } else if (t.kind == Tok::RParen) {
            if (opens.empty())
                fail(t.pos, "unmatched ')'");
            Node g{std::move(opens.back()), true, std::move(levels.back())};
            opens.pop_back();
            levels.pop_back();
            levels.back().push_back(std::move(g));
        } else {
            levels.back().push_back(Node{std::move(t), false, {}});
        }
    }
    if (!opens.empty())
        fail(opens.back().pos, "unmatched '('");
    return std::move(levels.front());
}

ShapeInfo shapeInfoOf(string_view tsql)
{
    if (tsql.size() > kMaxStatementBytes)
        throw DialectError("statement longer than " + std::to_string(kMaxStatementBytes) + " bytes");
    ShapeInfo info;
    std::vector<string> words;
    for (const Token &t : Lexer(tsql, false).tokenize()) {
        switch (t.kind) {
        case Tok::Space:
        case Tok::Comment:
            continue;
        case Tok::String: // without its quotes
        case Tok::Number:
            info.longestLiteral =
                std::max(info.longestLiteral, t.kind == Tok::String ? t.text.size() - 2 : t.text.size());
            words.emplace_back("?");
            info.values.push_back(
                {{ShapeValue{false, t.kind == Tok::String ? unquoted(t.text) : t.text, t.kind == Tok::Number}}});
            break;
        case Tok::Param:
            words.emplace_back("?");
            info.values.push_back({{ShapeValue{true, t.text}}});
            break;
        case Tok::Word: {
            string w = upper(t.text);
            // The archive tables of the years are one family.
            if (w.size() == 10 && w.compare(0, 6, "MZHZXX") == 0 &&
                std::all_of(w.begin() + 6, w.end(), [](char c) { return isDigit(c); }))
                w = "MZHZXX####";
            words.push_back(std::move(w));
            break;
        }
        case Tok::Ident: {
            // A quoted name stays one quoted token: whatever it spells, it
            // is a name to the database, never keywords or markers.
            string w = "\"";
            for (char c : upper(t.text.substr(1, t.text.size() - 2))) {
                if (c == '"')
                    w += "\"\"";
                else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    w += '?';
                else
                    w += c;
            }
            words.push_back(w + "\"");
            break;
        }
        default:
            words.push_back(t.text);
            break;
        }
        // A list of values is one value, however long: "?, ?, ?" and
        // the rows "(?), (?)" of a many-row insert (counted).
        auto endsWith = [&](std::initializer_list<const char *> tail) {
            if (words.size() < tail.size())
                return false;
            size_t k = words.size() - tail.size();
            for (const char *w : tail)
                if (words[k++] != w)
                    return false;
            return true;
        };
        for (bool again = true; again;) {
            again = false;
            // The values of the last two "?" become the values of one.
            auto merge = [&](bool asRows) {
                auto right = std::move(info.values.back());
                info.values.pop_back();
                auto &left = info.values.back();
                if (asRows) {
                    for (auto &row : right)
                        left.push_back(std::move(row));
                } else {
                    for (auto &row : right)
                        for (auto &v : row)
                            left.back().push_back(std::move(v));
                }
            };
            if (endsWith({"?", ",", "?"})) {
                words.resize(words.size() - 2);
                merge(false);
                again = true;
            } else if (endsWith({"(", "?", ")", ",", "(", "?", ")"})) {
                words.resize(words.size() - 4);
                ++info.rows;
                merge(true);
                again = true;
            }
        }
    }
    for (const string &w : words) {
        if (!info.shape.empty())
            info.shape += ' ';
        info.shape += w;
    }
    return info;
}

string shapeOf(string_view tsql)
{
    return shapeInfoOf(tsql).shape;
}

} // namespace vvs::sqllex
