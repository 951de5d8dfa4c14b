#pragma once
// The statement text of the SQL Server dialect as tokens and as a tree of
// parenthesis levels, for the translation and for statement shapes.

#include "server/limits.h"
#include "server/sqldialect.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vvs::sqllex {

using std::string;
using std::string_view;

constexpr size_t npos = string::npos;

// Deeper nesting of parentheses or of CASE is refused, and so are longer
// statements: the translation recurses once per level and needs memory in
// proportion to the text, and the databases' parsers and planners recurse
// in turn (server/limits.h).
constexpr size_t kMaxNesting = kMaxStatementNesting;
using vvs::kMaxStatementBytes;

// The blanks SQLite reads as blanks (a vertical tab is not one to it).
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}
inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
inline bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isWordStart(char c)
{
    return isAsciiAlpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
inline bool isWordChar(char c)
{
    return isWordStart(c) || isDigit(c) || c == '$' || c == '@' || c == '#';
}

inline string upper(string_view s)
{
    string r(s);
    for (char &c : r)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return r;
}

inline string replaceAll(string_view s, string_view from, string_view to)
{
    string out;
    out.reserve(s.size());
    size_t i = 0;
    for (size_t p = s.find(from); p != npos; p = s.find(from, i)) {
        out.append(s.substr(i, p - i));
        out.append(to);
        i = p + from.size();
    }
    out.append(s.substr(i));
    return out;
}

inline string quoteIdentifier(string_view name)
{
    return "\"" + replaceAll(string(name), "\"", "\"\"") + "\"";
}

// ---------------------------------------------------------------------------
// Tokens and the parenthesis tree

enum class Tok { Space, Comment, String, Number, Word, Ident, Param, Variable, Op, LParen, RParen, Comma, Semicolon };

struct Token {
    Tok kind;
    string text; // String: the literal without an N prefix; Ident: in double quotes;
                 // Param: the name without the colon
    size_t pos;  // byte offset in the statement
};

struct Node {
    Token tok; // for a group, its "("
    bool group = false;
    std::vector<Node> inner;
};

using Nodes = std::span<const Node>;

inline bool isTrivia(const Node &n)
{
    return !n.group && (n.tok.kind == Tok::Space || n.tok.kind == Tok::Comment);
}

/// Cuts a statement into tokens and groups them by parentheses. Quoted
/// names become "..." (lower-cased for PostgreSQL, which folds plain names
/// to lower case). Errors are DialectError with the line and column.
class Lexer {
public:
    Lexer(string_view src, bool lowerNames) : src_(src), lower_(lowerNames) {}

    std::vector<Token> tokenize() const;
    std::vector<Node> buildTree(std::vector<Token> toks) const;
    string quoteName(string_view name) const;
    [[noreturn]] void fail(size_t pos, const string &what) const;

private:
    size_t quotedEnd(size_t open, char close, const char *what, size_t reportAt = npos) const;
    size_t blockCommentEnd(size_t open) const;

    string_view src_;
    bool lower_;
};

/// The statement with its values abstracted (see statementShape).
string shapeOf(string_view tsql);
ShapeInfo shapeInfoOf(string_view tsql);

} // namespace vvs::sqllex
