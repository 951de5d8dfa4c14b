#pragma once
// The server's list of the statements the clinic client sends, made from
// the client's statement module: each shape once, in byte order, with the
// most rows a many-row insert of that shape carries ("\trows=N") where it
// is more than one. Used by qlnb-shapes and by the test that keeps the
// committed list in step.

#include "client/statements/statements.h"
#include "server/sqldialect.h"

#include <algorithm>
#include <map>
#include <string>

namespace qlnb::sql {

/// The list file's text. Throws vvs::DialectError for a statement that
/// does not tokenize.
inline std::string shapeListText()
{
    std::map<std::string, std::size_t> rows; // byte order, as LC_ALL=C sort
    for (const std::string &text : everyStatementText()) {
        const vvs::ShapeInfo info = vvs::statementShapeInfo(text);
        std::size_t &most = rows[info.shape];
        most = std::max(most, info.rows);
    }
    std::string list = "# The statement shapes the clinic program sends (vvserver --shapes, or\n"
                       "# [statements] policy=shapes). Made by scripts/record-shapes.sh; one shape a line.\n";
    for (const auto &[shape, n] : rows)
        list += shape + (n > 1 ? "\trows=" + std::to_string(n) : std::string()) + "\n";
    return list;
}

} // namespace qlnb::sql
