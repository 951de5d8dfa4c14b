#pragma once
// The settings row xtsz: its defaults, changing its columns by name, and the
// region code, which is stored scrambled in qt11.

#include "admin/db.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vvadmin {

/// Region code a new database starts with until "set region=..." changes it.
inline constexpr std::string_view kDefaultRegionCode = "439901";
/// Client version the settings row requires; the client is version 4.3.
inline constexpr std::string_view kClientVersion = "4.3";

/// Inserts the settings row with the defaults of every column when the table
/// is empty. Returns true when it inserted the row.
bool ensureSettingsRow(Database &db, std::string_view regionCode, std::string_view key);

/// Checks a region code: 2 to 12 digits.
std::optional<std::string> regionCodeProblem(std::string_view code);

/// The region code of the database, descrambled with key; nothing when qt11
/// is missing or cannot be descrambled with that key.
std::optional<std::string> readRegionCode(Database &db, std::string_view key);

/// Same, but throws AdminError with a clear message instead of nothing.
std::string requireRegionCode(Database &db, std::string_view key);

/// Applies "column=value" assignments to the settings row in one
/// transaction after checking all of them; "region=CODE" stores CODE
/// scrambled with key in qt11. Throws AdminError listing every refused
/// assignment. Returns warnings (changes that are allowed but risky).
std::vector<std::string> applySettings(Database &db, const std::vector<std::pair<std::string, std::string>> &assignments,
                                       std::string_view key);

/// Every column of the settings row as "name" and value text ("NULL" for a
/// NULL), in table order, followed by "region" with the descrambled code
/// (or a note that it cannot be descrambled with the key).
std::vector<std::pair<std::string, std::string>> showSettings(Database &db, std::string_view key);

} // namespace vvadmin
