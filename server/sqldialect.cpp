// SQL Server to SQLite translation.
//
// The statement is tokenized, the tokens are grouped by parentheses into a
// tree, and every parenthesis level is translated on its own, bottom up:
//
//   1. tokens become pieces; function calls (a name followed by a group) are
//      translated into one "primary" piece each, parenthesised groups into
//      another, so a level only ever sees its own operators;
//   2. statement fixes on the level: TOP n (moved to a LIMIT at the end of
//      its SELECT), INSERT without INTO, DELETE without FROM, "alias = expr"
//      in a select list;
//   3. "+" between texts becomes "||", parenthesised where SQLite's
//      precedence differs (|| binds tighter than * and &);
//   4. LIKE patterns with bracket escapes ("[%]") become ESCAPE patterns;
//   5. aliases that SQLite reserves as keywords are quoted; LIMITs appended.
//
// Rewrites change the text of pieces, empty them or add text around them;
// pieces never move, so whitespace and comments stay where the client wrote
// them. The tokens and the tree are sqllex's; the pieces and operand chains
// sqlpieces'.

#include "server/sqldialect.h"

#include "server/datestyles.h"
#include "server/sqllex.h"
#include "server/sqlpieces.h"

#include "common/codepage.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace vvs {

namespace {

using namespace sqllex;
using std::string;
using std::string_view;

// A translation longer than kMaxGrowth times the statement, plus the
// allowance, is refused (see translate).
constexpr std::size_t kMaxGrowth = 8, kGrowthAllowance = 4096;
// The server's local clock as "yyyy-MM-dd HH:mm:ss".
constexpr string_view kLocalNow = "datetime('now','localtime')";
constexpr string_view kPgLocalNow = "to_char(localtimestamp, 'YYYY-MM-DD HH24:MI:SS')";

// ---------------------------------------------------------------------------
// CONVERT and CAST

struct TargetType {
    string name;               // lower case
    std::vector<string> args;  // "10", "max", "2"
    size_t pos = 0;
};

// ---------------------------------------------------------------------------

class Translator {
public:
    explicit Translator(string_view src, bool postgres = false) : src_(src), lex_(src, postgres), pg_(postgres) {}

    // Rejects statements longer than kMaxStatementBytes before any lexing, builds the parenthesis
    // tree, translates its outer level (which recurses into every group) and hands back the text
    // together with the parameter names. params_ is moved out at the end, so each Translator
    // serves one run.
    Translation run()
    {
        if (src_.size() > kMaxStatementBytes)
            throw DialectError("statement longer than " + std::to_string(kMaxStatementBytes) + " bytes");
        std::vector<Node> tree = lex_.buildTree(lex_.tokenize());
        Translation t;
        // Only the text of the outermost level is kept; its type only matters to the levels that
        // contain a group.
        t.sql = level(tree).text;
        t.parameters = std::move(params_);
        return t;
    }

private:
    string_view src_;
    Lexer lex_;
    // Chooses PostgreSQL's spellings instead of SQLite's; the same flag also goes to the lexer, so
    // quoteName follows it.
    bool pg_ = false; // PostgreSQL's spellings instead of SQLite's
    // Parameter names as the client first wrote them, one entry per canonical name, in order of
    // first appearance; entry k is PostgreSQL's $(k+1).
    std::vector<string> params_;
    // Lets a parameter that appears again reuse its first number instead of adding a second entry
    // to params_.
    std::unordered_map<string, size_t> seenParams_; // canonical name -> its number

    string localNow() const { return string(pg_ ? kPgLocalNow : kLocalNow); }
    // Declared noreturn, so callers such as variable and datePartName may end on it without
    // returning a value.
    [[noreturn]] void fail(size_t pos, const string &what) const { lex_.fail(pos, what); }
    string quoteName(string_view name) const { return lex_.quoteName(name); }

    // --- one parenthesis level ----------------------------------------------

    Expr level(Nodes nodes)
    {
        // Groups and function calls are translated inside pieces() before any pass below runs, so
        // each pass sees only this level's own operators and keywords.
        std::vector<Piece> ps = pieces(nodes);
        // Must come before concatenation, which relies on the CASE-to-END indexes recorded here to
        // recurse into CASE bodies.
        matchCases(ps);
        // Runs before selectListAliases: it empties "TOP n", so the first select-list item no
        // longer starts with TOP and its "alias =" form can be found.
        statementFixes(ps);
        selectListAliases(ps);
        // The type is that of the whole level only when the level is one expression; the enclosing
        // level uses it to type the "( ... )" piece.
        const VT type = concatenation(ps, 0, ps.size());
        // Runs after concatenation so that a LIKE pattern built with "+" already uses "||" when it
        // is wrapped.
        likePatterns(ps);
        quoteAliases(ps);
        // Runs last, so that a LIMIT is added to the tail after any " AS alias" that
        // selectListAliases put on the same piece.
        appendLimits(ps);
        string out;
        // Decorations are emitted around a piece in a fixed order: prefix, text, suffix, then
        // tail. Each part goes through append, so a rewrite never glues two tokens together.
        for (const Piece &p : ps) {
            if (!p.decor) {
                append(out, p.text);
                continue;
            }
            append(out, p.decor->prefix);
            append(out, p.text);
            append(out, p.decor->suffix);
            append(out, p.decor->tail);
        }
        return {std::move(out), type};
    }

    // Wraps translated text as one operand that later passes treat as a unit, carrying the value
    // type for the "+" rewrite.
    static Piece primary(string text, VT type, size_t pos)
    {
        Piece p{PK::Primary, std::move(text), pos};
        p.type = type;
        return p;
    }

    // The marker of a parameter: ":" and its canonical name, or for
    // PostgreSQL "$" and its number in the order of first appearance.
    string addParam(const string &name)
    {
        // Names that differ only in ASCII case get the same canonical form, so "Id" and "ID" share
        // one marker and one entry in params_.
        string canonical = canonicalParamName(name);
        // emplace never overwrites: the number is fixed at the first appearance, and
        // params_.size() + 1 is the next 1-based number.
        auto [it, added] = seenParams_.emplace(canonical, params_.size() + 1);
        if (added)
            params_.push_back(name);
        return pg_ ? "$" + std::to_string(it->second) : ":" + canonical;
    }

    // Appends a piece of the translation. Pieces that were separate tokens
    // stay separate to the database: where a dropped piece or an added one
    // would join two of them into one token (two words, two literals, a
    // word and a literal, two operators, "--" or "/*"), a blank goes between.
    static void append(string &out, const string &chunk)
    {
        // Only the last character already written and the first character of the chunk are
        // compared; empty chunks, such as removed pieces, add nothing and never add a blank.
        if (!out.empty() && !chunk.empty() && wouldJoin(out.back(), chunk.front()))
            out += ' ';
        out += chunk;
    }
    static bool wouldJoin(char a, char b)
    {
        // '@' and '#' are excluded here even though isWordChar accepts them, so a word followed by
        // "@x" gets no blank of its own.
        auto word = [](char c) { return isWordChar(c) && c != '@' && c != '#'; };
        auto quote = [](char c) { return c == '\'' || c == '"' || c == '`'; };
        auto op = [](char c) { return c != '\0' && string_view("<>=!|-*/&+%^~").find(c) != npos; };
        return (word(a) && (word(b) || quote(b))) || (quote(a) && quote(b)) || (op(a) && op(b));
    }

    // Comments do not reach the databases: SQLite ends a line comment at
    // LF only, PostgreSQL at CR too, and neither nests block comments as
    // SQL Server does; text that one of them read as a comment and another
    // as statement could carry more than the statement's shape shows.
    static string sanitizeComment(const string &)
    {
        // Every comment becomes a single blank, which still separates the tokens on either side of
        // it.
        return " ";
    }

    // True only when the group holds at least one significant node and every significant node is a
    // comma or a table-hint word; "()" and any nested group give false.
    static bool isTableHint(const std::vector<Node> &inner)
    {
        bool any = false;
        for (const Node &n : inner) {
            if (isTrivia(n) || (!n.group && n.tok.kind == Tok::Comma))
                continue;
            if (n.group || n.tok.kind != Tok::Word || !isTableHintWord(upper(n.tok.text)))
                return false;
            any = true;
        }
        return any;
    }

    // Converts one level's nodes into pieces in source order. Groups become one Primary each, a
    // function name together with its group becomes one Primary, and table hints are dropped.
    std::vector<Piece> pieces(Nodes nodes)
    {
        std::vector<Piece> ps;
        ps.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Node &nd = nodes[i];
            if (nd.group) {
                if (isTableHint(nd.inner)) {
                    // "WITH (NOLOCK)": drop the WITH and the blank after the hint
                    size_t w = prevSig(ps, ps.size());
                    if (w != npos && isWord(ps[w], "WITH"))
                        ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(w), ps.end());
                    // Skips the blank after the hint when a blank already precedes it, so "FROM t
                    // WITH (NOLOCK) WHERE" becomes "FROM t WHERE" with one space.
                    if (!ps.empty() && ps.back().kind == PK::Trivia && i + 1 < nodes.size() &&
                        !nodes[i + 1].group && nodes[i + 1].tok.kind == Tok::Space)
                        ++i;
                    continue;
                }
                // The group's type travels with the "( ... )" piece, so "('a' + b) + c" still
                // knows that its left operand is text.
                Expr e = level(nd.inner);
                ps.push_back(primary("(" + e.text + ")", e.type, nd.tok.pos));
                continue;
            }
            const Token &t = nd.tok;
            Piece p{PK::Trivia, t.text, t.pos};
            switch (t.kind) {
            case Tok::Space:
                break;
            case Tok::Comment:
                p.text = sanitizeComment(t.text);
                break;
            case Tok::String:
                // String literals are the only tokens typed as text directly; other text types
                // come from calls and conversions.
                p.kind = PK::Literal;
                p.type = VT::Text;
                break;
            case Tok::Number:
                p.kind = PK::Number;
                break;
            case Tok::Ident:
                p.kind = PK::Ident;
                break;
            case Tok::Param:
                p.kind = PK::Param;
                // The client's parameter spelling is replaced by its marker (":canonical" or
                // "$n"); the original name is recorded in params_.
                p.text = addParam(t.text);
                break;
            case Tok::Variable:
                p = variable(t);
                break;
            case Tok::Comma:
                p.kind = PK::Comma;
                break;
            case Tok::Semicolon:
                p.kind = PK::Semicolon;
                break;
            case Tok::Op:
                p.kind = PK::Op;
                // "!<" means "not less than" and "!>" means "not greater than"; neither SQLite nor
                // PostgreSQL has these spellings.
                if (t.text == "!<")
                    p.text = ">=";
                else if (t.text == "!>")
                    p.text = "<=";
                break;
            case Tok::Word: {
                string key = upper(t.text);
                // A word counts as a call when only trivia separates it from a following group and
                // isCallName accepts it; the trivia text is kept as gap for functions passed
                // through unchanged.
                size_t j = i + 1;
                while (j < nodes.size() && isTrivia(nodes[j]))
                    ++j;
                if (j < nodes.size() && nodes[j].group && isCallName(key)) {
                    string gap;
                    for (size_t k = i + 1; k < j; ++k)
                        gap += nodes[k].tok.text;
                    p = call(t, key, gap, nodes[j]);
                    // The group is consumed with the name, so the loop continues after the closing
                    // parenthesis.
                    i = j;
                    break;
                }
                // CURRENT_TIMESTAMP takes no parentheses, so it cannot be caught by the call
                // branch above.
                if (key == "CURRENT_TIMESTAMP") {
                    p = primary(localNow(), VT::Date, t.pos);
                    break;
                }
                // key holds the upper-cased text for case-insensitive comparisons in later passes;
                // text keeps the client's spelling.
                p.kind = PK::Word;
                p.key = std::move(key);
                break;
            }
            case Tok::LParen:
            case Tok::RParen:
                break; // groups are nodes of their own
            }
            ps.push_back(std::move(p));
        }
        return ps;
    }

    // Only @@IDENTITY (for both back ends) and @@ROWCOUNT (for SQLite only) are translated; any
    // other variable, and @@ROWCOUNT under PostgreSQL, fails with the variable's name.
    Piece variable(const Token &t) const
    {
        const string key = upper(t.text);
        if (key == "@@IDENTITY")
            return primary(pg_ ? "lastval()" : "last_insert_rowid()", VT::Number, t.pos);
        if (key == "@@ROWCOUNT" && !pg_)
            return primary("changes()", VT::Number, t.pos);
        fail(t.pos, "variables such as " + t.text + " are not supported");
    }

    // --- function calls -----------------------------------------------------

    static bool isTranslatedFunction(string_view key)
    {
        // Functions that call rewrites in its own branches; isCallName accepts these even when
        // they are T-SQL keywords, such as LEFT and RIGHT.
        static const std::unordered_set<string_view> names = {
            "GETDATE", "GETUTCDATE", "SYSDATETIME", "SCOPE_IDENTITY", "CONVERT", "CAST", "ISNULL",
            "LEN", "SUBSTRING", "LEFT", "RIGHT", "CHARINDEX", "YEAR", "MONTH", "DAY", "DATEPART",
            "DATEDIFF", "DATEADD", "SPACE", "REPLICATE", "NCHAR",
        };
        return names.count(key) != 0;
    }

    // Functions SQLite knows under the same name that yield text.
    static bool isTextFunction(string_view key)
    {
        // Typing these calls as text lets a "+" next to them become "||", for example UPPER(a) +
        // 'x'.
        static const std::unordered_set<string_view> names = {
            "UPPER", "LOWER", "LTRIM", "RTRIM", "TRIM", "REPLACE", "SUBSTR", "CHAR",
        };
        return names.count(key) != 0;
    }

    // Functions SQLite knows under the same name that yield numbers.
    static bool isNumberFunction(string_view key)
    {
        // A number-typed operand anywhere in a leading "+" run keeps that run as addition.
        static const std::unordered_set<string_view> names = {
            "COUNT", "SUM", "AVG", "ABS", "ROUND", "FLOOR", "CEILING", "POWER", "SQRT", "LENGTH", "INSTR", "UNICODE",
        };
        return names.count(key) != 0;
    }

    static bool isCallName(string_view key)
    {
        // Any other T-SQL keyword that is followed by a group stays a plain word, and its group is
        // translated as an ordinary parenthesised level.
        return isTranslatedFunction(key) || isCallableKeyword(key) || !isTsqlKeyword(key);
    }

    // Splits at top-level commas only, because a nested group is a single node here. A group with
    // only trivia gives zero arguments, while "f(a,)" gives two, the second one empty.
    static std::vector<Nodes> splitArgs(const Node &group)
    {
        std::vector<Nodes> args;
        const std::vector<Node> &in = group.inner;
        bool any = std::any_of(in.begin(), in.end(), [](const Node &n) { return !isTrivia(n); });
        if (!any)
            return args;
        size_t start = 0;
        for (size_t k = 0; k <= in.size(); ++k) {
            if (k == in.size() || (!in[k].group && in[k].tok.kind == Tok::Comma)) {
                // The spans point into group.inner, so they stay valid only while the tree is
                // alive, which is for the whole run.
                args.push_back(Nodes(in).subspan(start, k - start));
                start = k + 1;
            }
        }
        return args;
    }

    static string trimmed(const string &s)
    {
        size_t b = 0, e = s.size();
        while (b < e && isBlank(s[b]))
            ++b;
        while (e > b && isBlank(s[e - 1]))
            --e;
        return s.substr(b, e - b);
    }

    // Translates one argument as a level of its own and trims it, so "LEFT( x , 3)" becomes
    // "substr(x, 1, 3)".
    Expr arg(Nodes nodes)
    {
        Expr e = level(nodes);
        e.text = trimmed(e.text);
        return e;
    }

    // Builds the message from the bounds. For example, LEFT with three arguments gives "LEFT takes
    // 2 arguments, not 3", and a range gives "ROUND takes 1 to 2 arguments, not 3".
    void arity(const Token &name, size_t got, size_t min, size_t max) const
    {
        if (got >= min && got <= max)
            return;
        string want = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
        fail(name.pos, upper(name.text) + " takes " + want + (max == 1 ? " argument" : " arguments") + ", not " +
                           std::to_string(got));
    }

    // The significant nodes of an argument.
    static std::vector<const Node *> significant(Nodes nodes)
    {
        std::vector<const Node *> r;
        for (const Node &n : nodes)
            if (!isTrivia(n))
                r.push_back(&n);
        return r;
    }

    // Each translated function checks its argument count, translates its arguments as separate
    // levels and returns one Primary. Any other name keeps its spelling and the translation of its
    // group.
    Piece call(const Token &name, const string &key, const string &gap, const Node &group)
    {
        const std::vector<Nodes> args = splitArgs(group);
        auto result = [&](string text, VT type = VT::Unknown) { return primary(std::move(text), type, name.pos); };
        // The arity check comes before any argument is translated, so a wrong count is reported
        // even when an argument would fail too.
        auto exprs = [&](size_t min, size_t max) {
            arity(name, args.size(), min, max);
            std::vector<Expr> r;
            for (Nodes a : args)
                r.push_back(arg(a));
            return r;
        };

        if (key == "GETDATE") {
            // Called only for its check that there are no arguments.
            exprs(0, 0);
            return result(localNow(), VT::Date);
        }
        if (key == "GETUTCDATE") {
            exprs(0, 0);
            return result(pg_ ? "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')" : "datetime('now')",
                          VT::Date);
        }
        if (key == "SYSDATETIME") {
            exprs(0, 0);
            return result(pg_ ? "to_char(localtimestamp, 'YYYY-MM-DD HH24:MI:SS.MS')"
                              : "strftime('%Y-%m-%d %H:%M:%f','now','localtime')",
                          VT::Date);
        }
        if (key == "SCOPE_IDENTITY") {
            exprs(0, 0);
            return result(pg_ ? "lastval()" : "last_insert_rowid()", VT::Number);
        }
        if (key == "ISNULL") {
            auto a = exprs(2, 2);
            // ISNULL is text when either side is text; otherwise it takes the first argument's
            // type, so ISNULL(n, 0) keeps n's type.
            VT t = a[0].type == VT::Text || a[1].type == VT::Text ? VT::Text : a[0].type;
            return result(string(pg_ ? "coalesce(" : "ifnull(") + a[0].text + ", " + a[1].text + ")", t);
        }
        if (key == "LEN") {
            // LEN does not count trailing blanks
            auto a = exprs(1, 1);
            return result("length(rtrim(" + a[0].text + "))", VT::Number);
        }
        if (key == "SUBSTRING") {
            auto a = exprs(3, 3);
            return result("substr(" + a[0].text + ", " + a[1].text + ", " + a[2].text + ")", VT::Text);
        }
        if (key == "LEFT") {
            auto a = exprs(2, 2);
            // LEFT(s, n) becomes substr(s, 1, n); for example, LEFT(name, 3) gives substr(name, 1,
            // 3).
            return result("substr(" + a[0].text + ", 1, " + a[1].text + ")", VT::Text);
        }
        if (key == "RIGHT") {
            auto a = exprs(2, 2);
            return result(string(pg_ ? "right(" : "vv_right(") + a[0].text + ", " + a[1].text + ")", VT::Text);
        }
        if (key == "CHARINDEX") {
            // Checked before exprs so that the three-argument form gets its own message instead of
            // an arity error.
            if (args.size() == 3)
                fail(name.pos, "CHARINDEX with a start position is not supported");
            auto a = exprs(2, 2);
            // The argument order is swapped: CHARINDEX('b', 'abc') becomes instr('abc', 'b')
            // (strpos for PostgreSQL), which is 2.
            return result(string(pg_ ? "strpos(" : "instr(") + a[1].text + ", " + a[0].text + ")", VT::Number);
        }
        if (key == "SPACE") {
            auto a = exprs(1, 1);
            return result(string(pg_ ? "repeat(' ', " : "vv_space(") + a[0].text + ")", VT::Text);
        }
        if (key == "REPLICATE") {
            auto a = exprs(2, 2);
            return result(string(pg_ ? "repeat(" : "vv_replicate(") + a[0].text + ", " + a[1].text + ")", VT::Text);
        }
        if (key == "NCHAR") {
            auto a = exprs(1, 1);
            return result(string(pg_ ? "chr(" : "char(") + a[0].text + ")", VT::Text);
        }
        if (key == "YEAR" || key == "MONTH" || key == "DAY") {
            auto a = exprs(1, 1);
            // YEAR(d), MONTH(d) and DAY(d) produce the same text as DATEPART with the matching
            // part.
            return result(datePart(name, string(key == "YEAR" ? "year" : key == "MONTH" ? "month" : "day"), a[0].text),
                          VT::Number);
        }
        if (key == "DATEPART") {
            arity(name, args.size(), 2, 2);
            // The date part is a bare word read by datePartName and is never translated as an
            // expression; only the date operands go through arg.
            string part = datePartName(name, args[0]);
            return result(datePart(name, part, arg(args[1]).text), VT::Number);
        }
        if (key == "DATEDIFF") {
            arity(name, args.size(), 3, 3);
            string part = datePartName(name, args[0]);
            return result(dateDiff(name, part, arg(args[1]).text, arg(args[2]).text), VT::Number);
        }
        if (key == "DATEADD") {
            arity(name, args.size(), 3, 3);
            string part = datePartName(name, args[0]);
            return result(dateAdd(name, part, arg(args[1]).text, arg(args[2]).text), VT::Date);
        }
        if (key == "CONVERT") {
            arity(name, args.size(), 2, 3);
            // CONVERT puts the type first, CONVERT(type, expr[, style]); the style is read as a
            // literal number, never as an expression.
            TargetType type = parseType(args[0], name.pos);
            std::optional<int> style;
            if (args.size() == 3)
                style = styleNumber(args[2], name.pos);
            Expr e = convertTo(type, arg(args[1]), style);
            return result(e.text, e.type);
        }
        if (key == "CAST") {
            arity(name, args.size(), 1, 1);
            // CAST(expr AS type): split at the last AS of the level
            size_t as = npos;
            for (size_t k = 0; k < args[0].size(); ++k) {
                const Node &n = args[0][k];
                if (!n.group && n.tok.kind == Tok::Word && upper(n.tok.text) == "AS")
                    as = k;
            }
            if (as == npos)
                fail(name.pos, "CAST needs AS and a data type");
            Expr e = arg(args[0].subspan(0, as));
            // Everything after the AS must be the type, with optional arguments; parseType rejects
            // anything else.
            TargetType type = parseType(args[0].subspan(as + 1), name.pos);
            Expr r = convertTo(type, e, std::nullopt);
            return result(r.text, r.type);
        }

        if (key == "ROUND" && pg_) {
            // PostgreSQL rounds to decimals only on numeric, and then half
            // away from zero as SQL Server does; a float operand is cast.
            auto a = exprs(1, 2);
            // For example, ROUND(x, 2) becomes round(CAST(x AS numeric), CAST(2 AS integer)).
            return result("round(CAST(" + a[0].text + " AS numeric)" +
                              (a.size() > 1 ? ", CAST(" + a[1].text + " AS integer)" : "") + ")",
                          VT::Number);
        }

        // Any other function: SQLite's own, or unknown to both (then SQLite
        // reports it). Old-style table hints "t (NOLOCK)" are dropped.
        if (isTableHint(group.inner)) {
            Piece p{PK::Word, name.text, name.pos};
            p.key = key;
            return p;
        }
        Expr inner = level(group.inner);
        // The name keeps the client's spelling and the gap before its parenthesis, and the type
        // comes from the name lists. For example, upper(a) is Text, sum(a) is Number and anything
        // else is Unknown.
        return result(name.text + gap + "(" + inner.text + ")",
                      isTextFunction(key) ? VT::Text : isNumberFunction(key) ? VT::Number : VT::Unknown);
    }

    // --- dates ----------------------------------------------------------------

    string datePartName(const Token &fn, Nodes nodes) const
    {
        // Maps SQL Server's date-part names and abbreviations to one canonical lower-case name,
        // which datePart, dateDiff and dateAdd all receive.
        static const std::unordered_map<string_view, string_view> parts = {
            {"YEAR", "year"},   {"YY", "year"},        {"YYYY", "year"},     {"QUARTER", "quarter"},
            {"QQ", "quarter"},  {"Q", "quarter"},      {"MONTH", "month"},   {"MM", "month"},
            {"M", "month"},     {"DAYOFYEAR", "dayofyear"}, {"DY", "dayofyear"}, {"Y", "dayofyear"},
            {"DAY", "day"},     {"DD", "day"},         {"D", "day"},         {"WEEK", "week"},
            {"WK", "week"},     {"WW", "week"},        {"WEEKDAY", "weekday"}, {"DW", "weekday"},
            {"W", "weekday"},   {"HOUR", "hour"},      {"HH", "hour"},       {"MINUTE", "minute"},
            {"MI", "minute"},   {"N", "minute"},       {"SECOND", "second"}, {"SS", "second"},
            {"S", "second"},
        };
        auto sig = significant(nodes);
        // The part must be exactly one bare word, so a quoted name, a literal or an expression
        // fails. For example, DATEPART(mm, d) gives "month".
        if (sig.size() == 1 && !sig[0]->group && sig[0]->tok.kind == Tok::Word) {
            auto it = parts.find(upper(sig[0]->tok.text));
            if (it != parts.end())
                return string(it->second);
        }
        fail(fn.pos, upper(fn.text) + " needs a date part such as day, month or year");
    }

    string datePart(const Token &fn, const string &part, const string &d) const
    {
        if (pg_) {
            // There is no entry for week, so DATEPART(week, ...) fails under PostgreSQL.
            static const std::unordered_map<string_view, string_view> fields = {
                {"year", "year"}, {"quarter", "quarter"}, {"month", "month"},   {"dayofyear", "doy"},
                {"day", "day"},   {"weekday", "dow"},     {"hour", "hour"},     {"minute", "minute"},
                {"second", "second"},
            };
            auto it = fields.find(part);
            if (it == fields.end())
                fail(fn.pos, upper(fn.text) + " of " + part + " is not supported");
            // extract can return fractional seconds; floor and the integer cast make
            // DATEPART(second) a whole number, as in SQLite's %S.
            const string v = "CAST(floor(extract(" + string(it->second) + " FROM CAST(" + d + " AS timestamp))) AS integer)";
            // PostgreSQL's dow counts Sunday as 0, so adding 1 makes Sunday 1, matching SQL
            // Server's default.
            return part == "weekday" ? "(" + v + " + 1)" : v; // Sunday is 1
        }
        // strftime returns text such as "03"; the cast turns it into the integer 3.
        auto field = [&](const char *f) { return "CAST(strftime('" + string(f) + "', " + d + ") AS INTEGER)"; };
        if (part == "year")
            return field("%Y");
        if (part == "quarter")
            return "((" + field("%m") + " + 2) / 3)";
        if (part == "month")
            return field("%m");
        if (part == "dayofyear")
            return field("%j");
        if (part == "day")
            return field("%d");
        // SQLite's %w is 0 for Sunday; adding 1 gives SQL Server's numbering, with Sunday as 1.
        if (part == "weekday")
            return "(" + field("%w") + " + 1)"; // Sunday is 1
        if (part == "hour")
            return field("%H");
        if (part == "minute")
            return field("%M");
        if (part == "second")
            return field("%S");
        // Reached for week, which has no strftime field here.
        fail(fn.pos, upper(fn.text) + " of " + part + " is not supported");
    }

    // DATEDIFF counts the boundaries of the part crossed between a and b;
    // DATEADD keeps the form of its date and ends on the last day of a
    // shorter month, as SQL Server does. Both are functions registered on
    // the connection (dialectfunctions.h), which take each operand once.
    string dateDiff(const Token &fn, const string &part, const string &a, const string &b) const
    {
        // Refused before any text is emitted, for both back ends.
        if (part == "week" || part == "weekday")
            fail(fn.pos, "DATEDIFF of " + part + " is not supported");
        // The part goes in as a quoted literal, for example vv_datediff('day', a, b). Under
        // PostgreSQL the pg_temp. prefix names the function in the session's temporary schema.
        return string(pg_ ? "pg_temp." : "") + "vv_datediff('" + part + "', " + a + ", " + b + ")";
    }

    string dateAdd(const Token &, const string &part, const string &n, const string &d) const
    {
        return string(pg_ ? "pg_temp." : "") + "vv_dateadd('" + part + "', " + n + ", " + d + ")";
    }

    // --- types ------------------------------------------------------------------

    TargetType parseType(Nodes nodes, size_t fnPos) const
    {
        // Accepts a name (a word or a bracketed identifier), an optional PRECISION after "double"
        // and at most one group of arguments; any further significant node fails.
        auto sig = significant(nodes);
        TargetType t;
        // Falls back to the function's position when the type is missing, so the error still
        // points near the call.
        t.pos = sig.empty() ? fnPos : sig[0]->tok.pos;
        size_t k = 0;
        if (k < sig.size() && !sig[k]->group && (sig[k]->tok.kind == Tok::Word || sig[k]->tok.kind == Tok::Ident)) {
            string name = sig[k]->tok.text;
            if (sig[k]->tok.kind == Tok::Ident)
                name = name.substr(1, name.size() - 2);
            // Only ASCII letters are lowered; other bytes stay as they are.
            for (char &c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            t.name = name;
            ++k;
            // "double precision" is read as "double", which the real types include.
            if (t.name == "double" && k < sig.size() && !sig[k]->group && upper(sig[k]->tok.text) == "PRECISION")
                ++k;
        } else {
            fail(t.pos, "expected a data type");
        }
        if (k < sig.size() && sig[k]->group) {
            for (const Node *n : significant(sig[k]->inner)) {
                if (n->group)
                    fail(n->tok.pos, "expected a length or precision");
                if (n->tok.kind == Tok::Comma)
                    continue;
                // Each argument is up to six digits or MAX in any case, for example varchar(10)
                // gives {"10"} and decimal(10,2) gives {"10","2"}; signs, nested groups and other
                // words fail.
                if (n->tok.kind == Tok::Number && smallNumber(n->tok.text))
                    t.args.push_back(n->tok.text);
                else if (n->tok.kind == Tok::Word && upper(n->tok.text) == "MAX")
                    t.args.push_back("max");
                else
                    fail(n->tok.pos, "expected a length or precision");
            }
            ++k;
        }
        if (k != sig.size())
            fail(sig[k]->tok.pos, "unexpected text after the data type");
        return t;
    }

    // A length, scale or style: a whole number of at most six digits.
    static std::optional<int> smallNumber(string_view text)
    {
        // At most six digits, so the value is at most 999999 and fits an int; "+5", "-1" and "1.0"
        // give nullopt.
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != npos)
            return std::nullopt;
        int v = 0;
        for (char c : text)
            v = v * 10 + (c - '0');
        return v;
    }

    int styleNumber(Nodes nodes, size_t fnPos) const
    {
        auto sig = significant(nodes);
        std::optional<int> style;
        // Only a single bare number is accepted, so a parameter or expression as the style fails.
        if (sig.size() == 1 && !sig[0]->group && sig[0]->tok.kind == Tok::Number)
            style = smallNumber(sig[0]->tok.text);
        if (!style)
            fail(sig.empty() ? fnPos : sig[0]->tok.pos, "the style of CONVERT must be a whole number");
        return *style;
    }

    Expr convertTo(const TargetType &t, const Expr &e, std::optional<int> style) const
    {
        static const std::unordered_set<string_view> textTypes = {"char", "varchar", "nchar", "nvarchar",
                                                                   "text", "ntext", "sysname"};
        static const std::unordered_set<string_view> intTypes = {"int", "integer", "bigint", "smallint", "tinyint"};
        static const std::unordered_set<string_view> realTypes = {"float", "real", "double"};
        // A style of 0 is accepted as if no style were given; any other style on a non-text target
        // fails.
        auto noStyle = [&] {
            if (style && *style != 0)
                fail(t.pos, "CONVERT to " + t.name + " with style " + std::to_string(*style) + " is not supported");
        };

        if (textTypes.count(t.name)) {
            // SQL Server's default length for CONVERT and CAST is 30
            std::optional<size_t> length = 30;
            if (!t.args.empty())
                length = t.args[0] == "max" ? std::nullopt
                                            : std::optional<size_t>(static_cast<size_t>(*smallNumber(t.args[0])));
            string core;
            // npos means the output length is unknown, so any explicit length, or the default of
            // 30, always cuts. With a style, the cut happens only when the style's output is
            // longer than the length asked for.
            size_t produced = npos;
            if (style && *style != 0) {
                const char *fmt = datestyle::format(*style);
                if (!fmt)
                    fail(t.pos, "CONVERT style " + std::to_string(*style) + " is not supported");
                core = pg_ ? "to_char(CAST(" + e.text + " AS timestamp), '" + datestyle::pgFormat(fmt) + "')"
                           : "strftime('" + string(fmt) + "', " + e.text + ")";
                produced = datestyle::formattedLength(fmt);
            } else {
                // A date without a style fails instead of being given a default text form.
                if (e.type == VT::Date)
                    fail(t.pos, "converting a date to text needs a style, e.g. CONVERT(varchar(10), x, 120)");
                core = "CAST(" + e.text + " AS TEXT)";
            }
            if (length && *length < produced)
                core = "substr(" + core + ", 1, " + std::to_string(*length) + ")";
            return {core, VT::Text};
        }
        // PostgreSQL gets its own casts for the numeric types; text targets were handled above,
        // and date targets are handled below for both back ends.
        if (pg_) {
            // Whole numbers are cut toward zero, as SQL Server converts them.
            if (intTypes.count(t.name)) {
                noStyle();
                // trunc cuts toward zero, so 2.7 gives 2 and -2.7 gives -2.
                return {"CAST(trunc(CAST(" + e.text + " AS numeric)) AS bigint)", VT::Number};
            }
            if (t.name == "bit") {
                noStyle();
                // Any nonzero value gives 1 and zero gives 0; for example, 5 gives 1.
                return {"CAST(CAST(" + e.text + " AS double precision) <> 0 AS integer)", VT::Number};
            }
            if (realTypes.count(t.name)) {
                noStyle();
                return {"CAST(" + e.text + " AS double precision)", VT::Number};
            }
            if (t.name == "money" || t.name == "smallmoney") {
                noStyle();
                // Money keeps four decimals.
                return {"round(CAST(" + e.text + " AS numeric), 4)", VT::Number};
            }
            if (t.name == "decimal" || t.name == "numeric" || t.name == "dec") {
                noStyle();
                // Without a scale, decimal(10) rounds to a whole number and becomes an integer;
                // decimal(10,2) becomes round(CAST(x AS numeric), 2).
                const string scale = t.args.size() > 1 ? t.args[1] : "0";
                if (scale == "0")
                    return {"CAST(round(CAST(" + e.text + " AS numeric)) AS bigint)", VT::Number};
                return {"round(CAST(" + e.text + " AS numeric), " + scale + ")", VT::Number};
            }
        }
        if (intTypes.count(t.name)) {
            noStyle();
            return {"CAST(" + e.text + " AS INTEGER)", VT::Number};
        }
        if (t.name == "bit") {
            noStyle();
            // The comparison yields 0 or 1, so bit turns 5 into 1.
            return {"(CAST(" + e.text + " AS REAL) <> 0)", VT::Number};
        }
        if (realTypes.count(t.name)) {
            noStyle();
            return {"CAST(" + e.text + " AS REAL)", VT::Number};
        }
        if (t.name == "money" || t.name == "smallmoney") {
            noStyle();
            return {"round(CAST(" + e.text + " AS REAL), 4)", VT::Number};
        }
        if (t.name == "decimal" || t.name == "numeric" || t.name == "dec") {
            noStyle();
            const string scale = t.args.size() > 1 ? t.args[1] : "0";
            if (scale == "0")
                return {"CAST(round(CAST(" + e.text + " AS REAL)) AS INTEGER)", VT::Number};
            return {"round(CAST(" + e.text + " AS REAL), " + scale + ")", VT::Number};
        }
        if (t.name == "datetime" || t.name == "smalldatetime" || t.name == "datetime2" || t.name == "date" ||
            t.name == "time") {
            // Only ISO input styles are accepted when converting text to a date.
            if (style && !datestyle::isIsoInput(*style))
                fail(t.pos, "CONVERT to " + t.name + " with style " + std::to_string(*style) + " is not supported");
            if (pg_) {
                const char *fmt = t.name == "date" ? "YYYY-MM-DD" : "YYYY-MM-DD HH24:MI:SS";
                if (t.name == "time")
                    return {"to_char(CAST(" + e.text + " AS time), 'HH24:MI:SS')", VT::Text};
                return {"to_char(CAST(" + e.text + " AS timestamp), '" + fmt + "')", VT::Date};
            }
            const string fn = t.name == "date" ? "date" : t.name == "time" ? "time" : "datetime";
            // For SQLite the target picks date(), time() or datetime(), and smalldatetime and
            // datetime2 both use datetime().
            return {fn + "(" + e.text + ")", t.name == "time" ? VT::Text : VT::Date};
        }
        fail(t.pos, "conversion to " + t.name + " is not supported");
    }

    // --- statement fixes ------------------------------------------------------

    static bool isNameLike(const Piece &p)
    {
        // Used to find the target of INSERT and DELETE. A name, a bracketed identifier or a
        // Primary that is not a parenthesised group counts; a "(...)" group does not.
        return isName(p) || p.kind == PK::Ident || (p.kind == PK::Primary && !p.text.empty() && p.text[0] != '(');
    }

    // Pairs each CASE with its END using a stack, deepest first. An END with no open CASE is
    // ignored, an unclosed CASE keeps its default match, and nesting beyond kMaxNesting fails.
    void matchCases(std::vector<Piece> &ps) const
    {
        std::vector<size_t> open;
        for (size_t i = 0; i < ps.size(); ++i) {
            if (isWord(ps[i], "CASE")) {
                if (open.size() >= kMaxNesting)
                    fail(ps[i].pos, "CASE nested too deeply");
                open.push_back(i);
            } else if (isWord(ps[i], "END") && !open.empty()) {
                ps[open.back()].match = i;
                open.pop_back();
            }
        }
    }

    // The piece stays in place, so indexes held by later passes remain valid. Any decoration it
    // already has is kept and still emitted.
    static void removePiece(Piece &p)
    {
        p.kind = PK::Trivia;
        p.text.clear();
    }

    // One pass over the level: pieces are changed or emptied, never moved,
    // so that the indexes the later passes use stay valid.
    void statementFixes(std::vector<Piece> &ps) const
    {
        // Statement state resets at each ";". TOP becomes a LIMIT on its SELECT piece, INSERT
        // gains INTO and DELETE gains FROM.
        size_t topSelect = npos; // a SELECT with TOP in the current statement
        bool compound = false;   // UNION, EXCEPT or INTERSECT seen in it
        bool deleteFrom = false; // a DELETE given its FROM in it
        for (size_t i = 0; i < ps.size(); ++i) {
            if (ps[i].kind == PK::Semicolon) {
                topSelect = npos;
                compound = deleteFrom = false;
                continue;
            }
            if (ps[i].kind != PK::Word)
                continue;
            const string &key = ps[i].key;
            // Fails if an earlier SELECT of this statement used TOP; a TOP after the UNION fails
            // further down because compound is set.
            if (key == "UNION" || key == "EXCEPT" || key == "INTERSECT") {
                if (topSelect != npos)
                    fail(ps[topSelect].pos, "TOP in a SELECT combined with " + key + " is not supported");
                compound = true;
                continue;
            }
            // After a FROM has been added, a later FROM fails; for example, "DELETE t FROM t JOIN
            // u ..." is refused.
            if (key == "FROM" && deleteFrom)
                fail(ps[i].pos, "DELETE with a second FROM clause is not supported");
            if (key != "SELECT" && key != "INSERT" && key != "UPDATE" && key != "DELETE")
                continue;
            size_t k = nextSig(ps, i + 1);
            if (key != "SELECT") {
                if (k < ps.size() && isWord(ps[k], "TOP"))
                    fail(ps[k].pos, "TOP is only supported in SELECT");
                // For example, "INSERT t VALUES (1)" becomes "INSERT INTO t VALUES (1)"; the
                // keyword is appended to the INSERT piece's text.
                if (key == "INSERT" && k < ps.size() && !isWord(ps[k], "INTO") && isNameLike(ps[k]))
                    ps[i].text += " INTO";
                if (key == "DELETE" && k < ps.size() && !isWord(ps[k], "FROM") && isNameLike(ps[k])) {
                    ps[i].text += " FROM";
                    deleteFrom = true;
                }
                continue;
            }
            // compound stays set until the next ";", so every SELECT after a UNION counts as part
            // of that compound.
            if (!compound)
                topSelect = npos; // a SELECT that is not part of a compound starts a statement
            if (k < ps.size() && (isWord(ps[k], "DISTINCT") || isWord(ps[k], "ALL")))
                k = nextSig(ps, k + 1);
            if (k >= ps.size() || !isWord(ps[k], "TOP"))
                continue;
            if (compound)
                fail(ps[k].pos, "TOP in a SELECT combined with UNION, EXCEPT or INTERSECT is not supported");
            const size_t c = nextSig(ps, k + 1);
            // TOP 5, TOP @n and TOP (5) are accepted; a Primary counts only when it is a
            // parenthesised group, and its text is never empty.
            if (c >= ps.size() || !(ps[c].kind == PK::Number || ps[c].kind == PK::Param ||
                                    (ps[c].kind == PK::Primary && ps[c].text[0] == '(')))
                fail(ps[k].pos, "TOP must be followed by a number, a parameter or an expression in parentheses");
            const size_t after = nextSig(ps, c + 1);
            if (after < ps.size() && isWord(ps[after], "PERCENT"))
                fail(ps[after].pos, "TOP ... PERCENT is not supported");
            if (after < ps.size() && isWord(ps[after], "WITH")) {
                size_t ties = nextSig(ps, after + 1);
                if (ties < ps.size() && isWord(ps[ties], "TIES"))
                    fail(ps[after].pos, "TOP ... WITH TIES is not supported");
            }
            // The count's text (such as "5", "(5)" or a parameter marker) is stored on the SELECT
            // piece for appendLimits.
            ps[i].dec().limit = ps[c].text;
            topSelect = i;
            // remove "TOP n" and the blank after it
            size_t end = c + 1;
            // A single blank-only piece after the count is also emptied, so "SELECT TOP 5 a"
            // becomes "SELECT a" with one space.
            if (end < ps.size() && ps[end].kind == PK::Trivia &&
                std::all_of(ps[end].text.begin(), ps[end].text.end(), isBlank))
                ++end;
            for (size_t m = k; m < end; ++m)
                removePiece(ps[m]);
            // Resumes after the removed pieces; the loop's ++i lands on end.
            i = end - 1;
        }
    }

    // SQL Server's "alias = expression" in a select list becomes
    // "expression AS alias"; SQLite would read it as a comparison.
    static void selectListAliases(std::vector<Piece> &ps)
    {
        // A clause keyword, a comma, a ";" or another SELECT ends an item. The SELECT case lets
        // "SELECT a SELECT b" without a ";" be read as two lists.
        auto endsItem = [](const Piece &p) {
            static const std::unordered_set<string_view> clause = {"FROM",   "INTO",  "WHERE",     "GROUP",
                                                                   "HAVING", "ORDER", "UNION",     "EXCEPT",
                                                                   "INTERSECT", "OPTION", "FOR", "SELECT"};
            return p.kind == PK::Comma || p.kind == PK::Semicolon || (p.kind == PK::Word && clause.count(p.key));
        };
        for (size_t i = 0; i < ps.size(); ++i) {
            if (!isWord(ps[i], "SELECT"))
                continue;
            size_t s = nextSig(ps, i + 1);
            if (s < ps.size() && (isWord(ps[s], "DISTINCT") || isWord(ps[s], "ALL")))
                s = nextSig(ps, s + 1);
            while (s < ps.size()) {
                size_t e = s;
                while (e < ps.size() && !endsItem(ps[e]))
                    ++e;
                aliasItem(ps, s, e);
                if (e >= ps.size() || ps[e].kind != PK::Comma) {
                    // Continues the outer scan at the piece that ended the list. When e is
                    // ps.size(), the loop ends.
                    i = e - 1;
                    break;
                }
                s = nextSig(ps, e + 1);
            }
        }
    }

    // Rewrites one select-list item [s, e).
    static void aliasItem(std::vector<Piece> &ps, size_t s, size_t e)
    {
        // The alias may be a name, a bracketed identifier or a string literal, and it must be
        // followed by "=" and some expression inside the item.
        if (s >= e || !(isName(ps[s]) || ps[s].kind == PK::Ident || ps[s].kind == PK::Literal))
            return;
        const size_t eq = nextSig(ps, s + 1);
        if (eq >= e || !isOp(ps[eq], "="))
            return;
        const size_t x = nextSig(ps, eq + 1);
        if (x >= e)
            return;
        string alias = ps[s].text;
        if (ps[s].kind == PK::Literal)
            alias = quoteIdentifier(literalContent(alias));
        else if (ps[s].kind == PK::Word && isSqliteKeyword(alias))
            alias = quoteIdentifier(alias);
        // Empties the alias, the "=" and the trivia up to the expression, so "SELECT n = count(*)
        // FROM t" becomes "SELECT count(*) AS n FROM t".
        for (size_t m = s; m < x; ++m)
            removePiece(ps[m]);
        // The alias goes on the tail of the item's last significant piece, after any suffix a
        // later pass adds there.
        ps[prevSig(ps, e)].dec().tail += " AS " + alias;
    }

    // --- "+" between texts ----------------------------------------------------

    // Rewrites the chains of pieces [from, to), the insides of CASE ... END
    // included; returns what the range yields when it is one expression.
    VT concatenation(std::vector<Piece> &ps, size_t from, size_t to) const
    {
        // Walks the significant pieces of the range. Each piece that can start an operand, or is a
        // sign, begins a chain that is parsed and rewritten; any other piece is skipped.
        VT type = VT::Unknown;
        bool first = true;
        size_t i = nextSig(ps, from);
        while (i < to) {
            std::optional<Chain> chain;
            if (primaryEnd(ps, i) != npos || isSign(ps[i]))
                chain = parseChain(ps, i);
            if (!chain) {
                first = false;
                i = nextSig(ps, i + 1);
                continue;
            }
            const VT t = rewriteChain(ps, *chain);
            // A CASE inside the chain is rewritten only through its body, from CASE to its END,
            // and then skipped; an unmatched CASE stops the scan of this chain.
            for (size_t k = i; k < chain->end; ++k) {
                if (!isWord(ps[k], "CASE"))
                    continue;
                const size_t end = ps[k].match;
                if (end == npos)
                    break;
                concatenation(ps, k + 1, end);
                k = end;
            }
            const size_t after = nextSig(ps, chain->end);
            // The range has a type only when its first chain runs to the end, for example a level
            // that is just "'a' + 'b'" gives Text.
            if (first && after >= to)
                type = t;
            first = false;
            i = after;
        }
        return type;
    }

    // SQL Server concatenates with "+" when both sides are strings and adds
    // when one is a number ('1' + 2 is 3). Column types are not known here,
    // so the leading run of "+" becomes "||" when one of its operands is
    // known to be text and none is known to be a number.
    VT rewriteChain(std::vector<Piece> &ps, const Chain &c) const
    {
        // A single term has no operator and keeps its own type.
        if (c.ops.empty())
            return c.terms[0].type;
        bool addSub = false, bitwise = false, anyDate = false;
        for (size_t op : c.ops) {
            if (isOp(ps[op], "^"))
                fail(ps[op].pos, "the ^ operator is not supported");
            addSub = addSub || isOp(ps[op], "+") || isOp(ps[op], "-");
            bitwise = bitwise || isOp(ps[op], "&") || isOp(ps[op], "|");
        }
        for (const Term &t : c.terms)
            anyDate = anyDate || t.type == VT::Date;
        // For example, GETDATE() + 1 fails here, since either back end would do text or number
        // arithmetic on the date.
        if (anyDate && addSub)
            fail(ps[c.ops[0]].pos, "date arithmetic with + or - is not supported; use DATEADD or DATEDIFF");

        // Only the leading run of "+" can become "||"; the operands of that run are terms 0 to
        // run.
        size_t run = 0; // ops [0, run) are "+"
        while (run < c.ops.size() && isOp(ps[c.ops[run]], "+"))
            ++run;
        bool text = false, number = false;
        for (size_t j = 0; j <= run && run > 0; ++j) {
            text = text || c.terms[j].type == VT::Text;
            number = number || c.terms[j].type == VT::Number;
        }
        // For example, 'a' + name + 'b' has run 2, two text terms and no number, so it becomes 'a'
        // || name || 'b'. In '1' + 2 the number keeps addition.
        const bool concat = run > 0 && text && !number;
        // SQLite binds + and - tighter than & and |, SQL Server reads them
        // left to right.
        const bool bitMix = bitwise && addSub;
        if (!concat && !bitMix)
            return VT::Unknown;

        // Each term that is not simple is wrapped before operators change, so it stays one operand
        // after "||" is introduced.
        for (const Term &t : c.terms)
            if (!t.simple)
                wrap(ps, t.start, prevSig(ps, t.end));
        if (concat)
            for (size_t j = 0; j < run; ++j)
                ps[c.ops[j]].text = "||";
        // Parenthesise the running result before every operator that follows
        // (|| binds tighter than anything after it in SQLite).
        const size_t firstWrapped = concat ? run : 1;
        if (firstWrapped < c.ops.size()) {
            ps[c.terms[0].start].dec().prefix.insert(0, c.ops.size() - firstWrapped, '(');
            for (size_t j = firstWrapped; j < c.ops.size(); ++j)
                ps[prevSig(ps, c.terms[j].end)].dec().suffix += ')';
        }
        // The chain is text only when every operator became "||"; a mixed chain gives Unknown.
        return concat && run == c.ops.size() ? VT::Text : VT::Unknown;
    }

    // --- LIKE -------------------------------------------------------------------

    // SQL Server patterns escape a wildcard by a one-character class ("[%]",
    // "[_]", "[[]"); SQLite needs an ESCAPE character for that.
    std::optional<string> likeLiteral(const Piece &lit) const
    {
        // Returns nullopt when there is no "[", leaving the literal and its escaping untouched.
        const string content = literalContent(lit.text);
        if (content.find('[') == npos)
            return std::nullopt;
        string out;
        for (size_t k = 0; k < content.size();) {
            const char ch = content[k];
            if (ch == '[') {
                size_t close = content.find(']', k + 1);
                if (close == npos)
                    fail(lit.pos, "unclosed '[' in a LIKE pattern");
                string_view cls = string_view(content).substr(k + 1, close - k - 1);
                // A class must be exactly one UTF-8 character, judged by the length its first byte
                // announces; "[]", "[a-z]" and "[ab]" fail.
                if (cls.empty() ||
                    cls.size() != static_cast<size_t>(common::utf8SequenceLength(static_cast<unsigned char>(cls[0]))))
                    fail(lit.pos, "LIKE character classes such as [a-z] are not supported");
                // For example, '50[%]' becomes '50\%' and '[[]' becomes '['; other one-character
                // classes such as '[a]' become the bare character.
                if (cls == "%" || cls == "_" || cls == "\\")
                    out += '\\';
                out += cls;
                k = close + 1;
            } else {
                // Backslashes already in the pattern are doubled, because the backslash becomes
                // the ESCAPE character.
                if (ch == '\\')
                    out += '\\';
                out += ch;
                ++k;
            }
        }
        return makeLiteral(out);
    }

    void likePatterns(std::vector<Piece> &ps) const
    {
        for (size_t i = 0; i < ps.size(); ++i) {
            if (!isWord(ps[i], "LIKE"))
                continue;
            // PostgreSQL's LIKE is case-sensitive, so ILIKE keeps the case-insensitive matching of
            // the other two.
            if (pg_) // SQL Server and SQLite match letters in either case
                ps[i].text = "ILIKE";
            const size_t s = nextSig(ps, i + 1);
            auto chain = s < ps.size() ? parseChain(ps, s) : std::nullopt;
            if (!chain)
                continue;
            const size_t after = nextSig(ps, chain->end);
            // A pattern with its own ESCAPE clause is left as written, brackets included.
            if (after < ps.size() && isWord(ps[after], "ESCAPE"))
                continue; // the client chose its own escape
            const size_t last = prevSig(ps, chain->end);
            if (chain->ops.empty() && chain->terms[0].simple && ps[s].kind == PK::Literal) {
                if (auto converted = likeLiteral(ps[s])) {
                    ps[s].text = *converted;
                    ps[last].dec().suffix += " ESCAPE '\\'";
                } else if (pg_) {
                    // An empty ESCAPE turns off PostgreSQL's default backslash escape, so a
                    // literal backslash in the pattern matches itself.
                    ps[last].dec().suffix += " ESCAPE ''"; // PostgreSQL would read a backslash as one
                }
                continue;
            }
            // A pattern computed at run time: convert the escapes there.
            wrap(ps, s, last, "replace(replace(replace(replace(",
                 ", '\\', '\\\\'), '[%]', '\\%'), '[_]', '\\_'), '[[]', '[') ESCAPE '\\'");
        }
    }

    // --- aliases and LIMIT --------------------------------------------------------

    static void quoteAliases(std::vector<Piece> &ps)
    {
        // Only a name directly after AS is checked; it is marked as an Ident so later checks treat
        // it as already quoted.
        for (size_t i = 0; i < ps.size(); ++i) {
            if (!isWord(ps[i], "AS"))
                continue;
            const size_t k = nextSig(ps, i + 1);
            if (k < ps.size() && isName(ps[k]) && isSqliteKeyword(ps[k].text)) {
                ps[k].kind = PK::Ident;
                ps[k].text = quoteIdentifier(ps[k].text);
            }
        }
    }

    // A LIMIT goes after the last piece of its SELECT's statement: before a
    // ";", or before a SELECT that starts the next statement.
    static void appendLimits(std::vector<Piece> &ps)
    {
        // last is the last significant piece seen so far; flush puts " LIMIT n" on its tail and
        // then forgets the pending count.
        string pending;
        size_t last = npos;
        auto flush = [&] {
            if (!pending.empty() && last != npos)
                ps[last].dec().tail += " LIMIT " + pending;
            pending.clear();
        };
        for (size_t i = 0; i < ps.size(); ++i) {
            if (ps[i].kind == PK::Semicolon) {
                // Any SELECT ends the previous SELECT's statement, so "SELECT TOP 3 a FROM t;
                // SELECT b FROM u" gives "SELECT a FROM t LIMIT 3; SELECT b FROM u".
                flush();
            } else if (isWord(ps[i], "SELECT") && !ps[i].limit().empty()) {
                flush();
                pending = ps[i].limit();
            } else if (isWord(ps[i], "SELECT")) {
                flush();
            }
            // last is updated after the flush, so a flush triggered by a SELECT lands on the piece
            // before that SELECT, not on the SELECT itself.
            if (isSig(ps[i]))
                last = i;
        }
        // A LIMIT still pending at the end of the level goes on its last significant piece.
        flush();
    }
};

} // namespace

namespace {

Translation translate(std::string_view tsql, bool postgres)
{
    Translation t = Translator(tsql, postgres).run();
    // No rewrite copies an operand, so the text grows by a bounded factor;
    // this guards that promise against a rule that would break it.
    if (t.sql.size() > kMaxGrowth * tsql.size() + kGrowthAllowance)
        throw DialectError("the statement becomes too long in translation (" + std::to_string(tsql.size()) + " bytes in, " +
                           std::to_string(t.sql.size()) + " out)");
    return t;
}

} // namespace

Translation translateToSqlite(std::string_view tsql)
{
    return translate(tsql, false);
}

Translation translateToPostgres(std::string_view tsql)
{
    return translate(tsql, true);
}

std::string statementShape(std::string_view tsql)
{
    return sqllex::shapeOf(tsql);
}

ShapeInfo statementShapeInfo(std::string_view tsql)
{
    return sqllex::shapeInfoOf(tsql);
}

std::string canonicalParamName(std::string_view name)
{
    // Maps each name to a form that compares equal regardless of ASCII case. Bytes other than
    // ASCII letters, digits, '_' and bytes of 0x80 and above become '$' followed by two upper-case
    // hex digits.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char uc = static_cast<unsigned char>(c);
        // ASCII upper-case letters are lowered first, so "ID" and "id" give the same canonical
        // name.
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (uc >= 0x80 || isAsciiAlpha(c) || isDigit(c) || c == '_') {
            out += c;
        } else {
            // '$' itself is escaped too, so different names never map to the same result. For
            // example, "a.b" becomes "a$2Eb", and a literal "a$2Eb" becomes "a$242Eb".
            out += '$';
            out += hex[uc >> 4];
            out += hex[uc & 0xF];
        }
    }
    return out;
}

} // namespace vvs
