#pragma once
// The query of every page of the client: a TVereriVedQuery whose statements
// carry CommandTimeout 0, so the server never cuts off a statement that the
// person at the desk is waiting for (the server bounds its own work).

#include "vererived/connection.h"
#include "vererived/query.h"

#include <string>
#include <string_view>

namespace qlnb::ui {

class Query : public vv::TVereriVedQuery {
public:
    explicit Query(std::string name) : vv::TVereriVedQuery(std::move(name)) { CommandTimeout = 0; }
};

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
