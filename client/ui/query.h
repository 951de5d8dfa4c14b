#pragma once
// The query of every page of the client: a TVereriVedQuery whose statements
// carry CommandTimeout 0, so the server never cuts off a statement that the
// person at the desk is waiting for (the server bounds its own work). Its
// statements come from the client's statement module (setStatement).

#include "client/statements/statements.h"
#include "common/money.h"
#include "vererived/connection.h"
#include "vererived/query.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace qlnb::ui {

class Query : public vv::TVereriVedQuery {
public:
    explicit Query(std::string name) : vv::TVereriVedQuery(std::move(name)) { CommandTimeout = 0; }
};

/// Puts one of the client's statements into the query: the old statement
/// and its parameters go, and the new one's parameters are read once.
inline void setStatement(vv::TVereriVedQuery &query, const sql::Statement &statement)
{
    query.SQL.Clear();
    query.SQL.Assign(statement.lines);
}

/// A money column's value as the amount it stands for (the stored float
/// rounded to the fen); NULL is 0. A value that is no amount (not finite,
/// or past what any account holds) is an error naming the column.
inline common::Money storedMoney(const vv::Field &field)
{
    if (field.IsNull())
        return {};
    const double v = field.AsFloat();
    if (const auto m = common::Money::fromDouble(v))
        return *m;
    throw std::runtime_error("数据库中“" + field.FieldName() + "”的金额" + std::to_string(v) + "无效，请咨询合管办。");
}

/// Rolls back the connection's open transaction after a failure; a failure
/// of the rollback itself adds nothing to the error being reported.
inline void rollbackAfterFailure(vv::TVereriVedConnection &conn) noexcept
{
    try {
        if (conn.InTransaction())
            conn.RollbackTrans();
    } catch (...) {
    }
}

/// A "like" pattern that matches what begins with the typed text, taken
/// literally: the wildcards and brackets of the text are escaped the SQL
/// Server way ("[%]", "[_]", "[[]") and "%" is appended. Bind it as a
/// parameter; never paste it into the statement.
/// The longest search text a box takes, in characters: longer than any
/// code, name or pinyin of the catalogue, and its pattern (each character
/// at most three bytes, or escaped as three) stays within what the server
/// takes of a value.
constexpr int kSearchChars = 40;

inline std::string likePrefix(std::string_view typed)
{
    std::string out;
    out.reserve(typed.size() + 4);
    for (char c : typed) {
        if (c == '%' || c == '_' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out + "%";
}

} // namespace qlnb::ui
