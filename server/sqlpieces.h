#pragma once
// The translated items of one parenthesis level ("pieces"), the words of
// the SQL Server dialect, and the operand chains of "+" and "-".

#include "server/sqllex.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvs::sqllex {

// The content of a '...' literal, '' unescaped.
string literalContent(string_view literal);

string makeLiteral(string_view content);

// SQL Server's reserved words, plus the few unreserved words that only ever
// appear as syntax in what clients send. A reserved word is never an
// identifier, never the start of an operand and not a function name.
bool isTsqlKeyword(string_view upperWord);

// Reserved words that are nevertheless called like functions.
bool isCallableKeyword(string_view upperWord);

bool isSqliteKeyword(string_view word);

// Table hints that SQLite has no use for: "WITH (NOLOCK)" or "t (NOLOCK)".
bool isTableHintWord(string_view upperWord);

enum class PK { Trivia, Word, Ident, Literal, Number, Param, Op, Comma, Semicolon, Primary };

// What an expression is known to yield; decides between "+" and "||".
enum class VT { Unknown, Text, Number, Date };

// Text added around a piece; few pieces get any, so it is allocated on use.
struct Decor {
    string prefix, suffix; // parentheses, LIKE escapes
    string tail;           // after the suffix: a moved alias (" AS x"), a LIMIT
    string limit;          // SELECT: the LIMIT that replaces its TOP
};

struct Piece {
    PK kind;
    VT type = VT::Unknown;
    size_t pos = 0;
    size_t match = npos; // CASE: the index of its END
    string text;
    string key; // Word: the upper-cased text
    std::unique_ptr<Decor> decor;

    Piece(PK k, string t, size_t at = 0) : kind(k), pos(at), text(std::move(t)) {}

    Decor &dec()
    {
        if (!decor)
            decor = std::make_unique<Decor>();
        return *decor;
    }
    const string &limit() const
    {
        static const string none;
        return decor ? decor->limit : none;
    }
};

struct Expr {
    string text;
    VT type = VT::Unknown;
};

bool isSig(const Piece &p);
bool isWord(const Piece &p, string_view key);
bool isOp(const Piece &p, string_view op);
// An identifier word: not a reserved word.
bool isName(const Piece &p);

size_t nextSig(const std::vector<Piece> &ps, size_t i);

// The last significant index below i, or npos.
size_t prevSig(const std::vector<Piece> &ps, size_t i);

void wrap(std::vector<Piece> &ps, size_t first, size_t last, string_view open = "(", string_view close = ")");

// One operand of "+" and "-": a primary, or primaries joined by * / %.
struct Term {
    size_t start = 0, end = 0; // pieces [start, end)
    bool simple = false;       // a single primary without a sign
    VT type = VT::Unknown;
};

struct Chain {
    std::vector<Term> terms;
    std::vector<size_t> ops; // indexes of the operators between the terms
    size_t end = 0;
};

// The end (exclusive) of the primary starting at i, or npos.
size_t primaryEnd(const std::vector<Piece> &ps, size_t i);

bool isSign(const Piece &p);

std::optional<Term> parseTerm(const std::vector<Piece> &ps, size_t i);

bool isAdditiveOp(const Piece &p);

std::optional<Chain> parseChain(const std::vector<Piece> &ps, size_t i);

} // namespace vvs::sqllex
