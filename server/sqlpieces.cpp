/*
 * Helpers that read a level of translated pieces: quoting of text literals, lookups that sort
 * words into SQL Server reserved words, SQLite keywords and table hints, and a small expression
 * reader. The navigation helpers step over trivia pieces, so spaces and comments never break up an
 * operand. primaryEnd finds one operand, parseTerm joins operands by "*", "/" and "%" with any
 * leading signs, and parseChain joins terms by the additive operators, recording where each
 * operator sits. A CASE piece must already carry the index of its END in match before these
 * readers reach it.
 */
#include "server/sqlpieces.h"

#include <sqlite3.h>

#include <unordered_set>

namespace vvs::sqllex {

// The content of a '...' literal, '' unescaped.
string literalContent(string_view literal)
{
    // Drops the outer quotes and halves each doubled quote, e.g. 'it''s' gives it's.
    return replaceAll(string(literal.substr(1, literal.size() - 2)), "''", "'");
}

string makeLiteral(string_view content)
{
    // The inverse of literalContent: it's becomes 'it''s'.
    return "'" + replaceAll(string(content), "'", "''") + "'";
}

// SQL Server's reserved words, plus the few unreserved words that only ever
// appear as syntax in what clients send. A reserved word is never an
// identifier, never the start of an operand and not a function name.
bool isTsqlKeyword(string_view upperWord)
{
    // The lookup is exact, so the caller must pass the word already upper-cased: "select" is not
    // found, "SELECT" is.
    static const std::unordered_set<string_view> words = {
        "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN",
        "BETWEEN", "BREAK", "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT",
        "CLOSE", "CLUSTERED", "COALESCE", "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT",
        "CONTAINS", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE",
        "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE", "DEALLOCATE",
        "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISTINCT", "DISTRIBUTED", "DOUBLE",
        "DROP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "EXIT",
        "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT", "FROM", "FULL",
        "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "HOLDLOCK", "IDENTITY", "IF", "IN",
        "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT",
        "LIKE", "LINENO", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL",
        "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPTION", "OR", "ORDER", "OUTER", "OVER",
        "PERCENT", "PIVOT", "PLAN", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC",
        "RAISERROR", "READ", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT", "RETURN",
        "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "RULE", "SAVE", "SCHEMA", "SELECT",
        "SESSION_USER", "SET", "SETUSER", "SHUTDOWN", "SOME", "STATISTICS", "SYSTEM_USER",
        "TABLE", "TEXTSIZE", "THEN", "TO", "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE",
        "UNION", "UNIQUE", "UNPIVOT", "UPDATE", "USE", "USER", "VALUES", "VARYING", "VIEW",
        "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH",
        // unreserved, but syntax
        "APPLY", "FIRST", "NEXT", "OFFSET", "ONLY", "PARTITION", "ROWS", "TIES",
    };
    return words.count(upperWord) != 0;
}

// Reserved words that are nevertheless called like functions.
bool isCallableKeyword(string_view upperWord)
{
    return upperWord == "COALESCE" || upperWord == "NULLIF" || upperWord == "CONVERT" ||
           upperWord == "LEFT" || upperWord == "RIGHT";
}

bool isSqliteKeyword(string_view word)
{
    // The length is passed, so the word need not be NUL-terminated.
    return sqlite3_keyword_check(word.data(), static_cast<int>(word.size())) != 0;
}

// Table hints that SQLite has no use for: "WITH (NOLOCK)" or "t (NOLOCK)".
bool isTableHintWord(string_view upperWord)
{
    static const std::unordered_set<string_view> words = {
        "NOLOCK", "READUNCOMMITTED", "READCOMMITTED", "REPEATABLEREAD", "SERIALIZABLE",
        "ROWLOCK", "PAGLOCK", "TABLOCK", "TABLOCKX", "UPDLOCK", "XLOCK", "HOLDLOCK",
        "READPAST", "NOWAIT",
    };
    return words.count(upperWord) != 0;
}

bool isSig(const Piece &p)
{
    // Trivia pieces are the spaces and comments; every other kind counts as significant.
    return p.kind != PK::Trivia;
}

bool isWord(const Piece &p, string_view key)
{
    return p.kind == PK::Word && p.key == key;
}

bool isOp(const Piece &p, string_view op)
{
    return p.kind == PK::Op && p.text == op;
}

// An identifier word: not a reserved word.
bool isName(const Piece &p)
{
    return p.kind == PK::Word && !isTsqlKeyword(p.key);
}

// Returns ps.size(), not npos, when no significant piece follows, so callers test with ">=
// ps.size()".
size_t nextSig(const std::vector<Piece> &ps, size_t i)
{
    while (i < ps.size() && !isSig(ps[i]))
        ++i;
    return i;
}

// The last significant index below i, or npos.
size_t prevSig(const std::vector<Piece> &ps, size_t i)
{
    while (i > 0) {
        --i;
        if (isSig(ps[i]))
            return i;
    }
    return npos;
}

void wrap(std::vector<Piece> &ps, size_t first, size_t last, string_view open, string_view close)
{
    // The opening text goes in front of any earlier prefix and the closing text after any earlier
    // suffix, so repeated wraps nest: wrapping the same span twice gives "((" ... "))".
    ps[first].dec().prefix.insert(0, open);
    ps[last].dec().suffix += close;
}

// The end (exclusive) of the primary starting at i, or npos.
size_t primaryEnd(const std::vector<Piece> &ps, size_t i)
{
    if (i >= ps.size())
        return npos;
    const Piece &p = ps[i];
    switch (p.kind) {
    case PK::Literal:
    case PK::Number:
    case PK::Param:
    case PK::Primary:
        return i + 1;
    case PK::Word:
        // NULL is reserved but still stands as an operand by itself.
        if (p.key == "NULL")
            return i + 1;
        if (p.key == "CASE")
            return p.match == npos ? npos : p.match + 1;
        if (isTsqlKeyword(p.key))
            return npos;
        // A word that is not reserved is read as a name, just like a quoted identifier.
        [[fallthrough]];
    case PK::Ident: {
        // a name, possibly qualified: a.b, a.b.c, a.*
        size_t end = i + 1;
        // Extends over ".part" steps with trivia skipped, so "t . x" is one primary; it stops
        // before a dot whose next piece is not a name, a quoted name or "*".
        for (;;) {
            size_t dot = nextSig(ps, end);
            if (dot >= ps.size() || !isOp(ps[dot], "."))
                break;
            size_t part = nextSig(ps, dot + 1);
            if (part >= ps.size() || !(isName(ps[part]) || ps[part].kind == PK::Ident || isOp(ps[part], "*")))
                break;
            end = part + 1;
        }
        return end;
    }
    default:
        return npos;
    }
}

bool isSign(const Piece &p)
{
    return isOp(p, "+") || isOp(p, "-") || isOp(p, "~");
}

std::optional<Term> parseTerm(const std::vector<Piece> &ps, size_t i)
{
    Term t;
    t.start = i;
    bool signed_ = false;
    // Any run of "+", "-" or "~" may lead, as in "- -1"; it makes the term signed.
    while (i < ps.size() && isSign(ps[i])) {
        signed_ = true;
        i = nextSig(ps, i + 1);
    }
    size_t end = primaryEnd(ps, i);
    if (end == npos)
        return std::nullopt;
    const Piece &first = ps[i];
    int primaries = 1;
    for (;;) {
        size_t op = nextSig(ps, end);
        // When no primary follows a "*", "/" or "%", the loop stops before that operator and
        // leaves it unconsumed.
        if (op >= ps.size() || !(isOp(ps[op], "*") || isOp(ps[op], "/") || isOp(ps[op], "%")))
            break;
        size_t k = nextSig(ps, op + 1);
        while (k < ps.size() && isSign(ps[k]))
            k = nextSig(ps, k + 1);
        size_t e = primaryEnd(ps, k);
        if (e == npos)
            break;
        end = e;
        ++primaries;
    }
    t.end = end;
    // Only an unsigned single primary keeps its own type; "-x" or "a * b" is arithmetic and counts
    // as a number.
    t.simple = !signed_ && primaries == 1;
    if (!t.simple)
        t.type = VT::Number; // arithmetic
    else if (first.kind == PK::Literal)
        t.type = VT::Text;
    else if (first.kind == PK::Number)
        t.type = VT::Number;
    else
        t.type = first.type;
    return t;
}

bool isAdditiveOp(const Piece &p)
{
    return isOp(p, "+") || isOp(p, "-") || isOp(p, "&") || isOp(p, "|") || isOp(p, "^");
}

std::optional<Chain> parseChain(const std::vector<Piece> &ps, size_t i)
{
    auto t = parseTerm(ps, i);
    if (!t)
        return std::nullopt;
    Chain c;
    c.terms.push_back(*t);
    for (;;) {
        // The chain ends at the first piece that is not an additive operator or at an operand that
        // does not parse. Each operator's index is kept: "a + 'b' - 1" gives three terms and two
        // ops.
        size_t op = nextSig(ps, c.terms.back().end);
        if (op >= ps.size() || !isAdditiveOp(ps[op]))
            break;
        auto next = parseTerm(ps, nextSig(ps, op + 1));
        if (!next)
            break;
        c.ops.push_back(op);
        c.terms.push_back(*next);
    }
    c.end = c.terms.back().end;
    return c;
}

} // namespace vvs::sqllex
