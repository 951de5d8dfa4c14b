#pragma once
// Institutions (czyxx) and their login passwords, which are stored as
// salted slow hashes.

#include "admin/db.h"

#include <optional>
#include <string>
#include <string_view>

namespace vvadmin {

/// An institution code is the login code: 1 to 4 digits.
std::optional<std::string> institutionCodeProblem(std::string_view code);

/// A password must be 1 to 64 bytes of UTF-8 without blanks at either end
/// (the client trims what is typed, so such a password could never match).
std::optional<std::string> passwordProblem(std::string_view password);

/// Stores the hash of password for the institution. Throws AdminError for an
/// unknown code or a refused password.
void setInstitutionPassword(Database &db, std::string_view code, std::string_view password);

} // namespace vvadmin
