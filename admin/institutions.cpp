/*
 * Checks institution codes and passwords, then stores a password's hash in czyxx.dlmm for an
 * institution that already exists. Both checkers return a message rather than throwing, so callers
 * can show the reason. setInstitutionPassword turns either message into an AdminError before it
 * opens its transaction.
 */
#include "admin/institutions.h"

#include "admin/validate.h"
#include "common/codepage.h"
#include "common/passwordhash.h"

namespace vvadmin {

std::optional<std::string> institutionCodeProblem(std::string_view code)
{
    if (!isDigits(code, 1, 4))
        return "an institution code has 1 to 4 digits";
    return std::nullopt;
}

std::optional<std::string> passwordProblem(std::string_view password)
{
    if (password.empty())
        return "the password is empty";
    if (password.size() > 64)
        return "the password is longer than 64 bytes";
    if (!common::isValidUtf8(password))
        return "the password is not valid UTF-8 text";
    // Only these four characters count as blanks at the ends. A space inside the password is
    // allowed, since the loop below refuses only bytes under 0x20.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (blank(password.front()) || blank(password.back()))
        return "the password starts or ends with a blank, which the client trims away";
    // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would otherwise compare
    // as negative and be refused as control characters.
    for (char c : password)
        if (static_cast<unsigned char>(c) < 0x20)
            return "the password holds a control character";
    return std::nullopt;
}

void setInstitutionPassword(Database &db, std::string_view code, std::string_view password)
{
    if (auto p = institutionCodeProblem(code))
        throw AdminError("institution code \"" + std::string(code) + "\": " + *p);
    if (auto p = passwordProblem(password))
        throw AdminError(*p);
    Transaction tx(db);
    // Looking the code up first makes an unknown code an error, rather than an UPDATE that quietly
    // changes no row.
    auto find = db.prepare("SELECT ddmc FROM czyxx WHERE czybm = ?1");
    find.bind(1, code);
    if (!find.step())
        throw AdminError("no institution with the code " + std::string(code) + " in czyxx");
    auto st = db.prepare("UPDATE czyxx SET dlmm = ?1 WHERE czybm = ?2");
    st.bind(1, common::hashPassword(password)).bind(2, code);
    st.run();
    tx.commit();
}

} // namespace vvadmin
