#pragma once
// Import of master data from UTF-8 CSV files with a header row naming the
// columns (the database's column names, in any order). Every line is checked
// before anything is written; one bad line aborts the whole import and every
// bad line is reported with its line number. The import is one transaction.

#include "admin/db.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vvadmin {

enum class ImportKind { Townships, Villages, Institutions, Families, Participants, Cards, Catalogue };

/// "families", "participants", ... ; throws AdminError for an unknown kind.
ImportKind parseImportKind(std::string_view name);
std::string_view importKindName(ImportKind kind);
/// The columns a file of the kind may have, required ones first, with a
/// short description; for --help.
std::string importKindHelp(ImportKind kind);
const std::vector<ImportKind> &allImportKinds();

/// The import was refused; lines() holds one "SOURCE:LINE: reason" per problem.
class ImportError : public AdminError {
public:
    ImportError(std::string summary, std::vector<std::string> lines);
    const std::vector<std::string> &lines() const noexcept { return lines_; }

private:
    std::vector<std::string> lines_;
};

struct ImportResult {
    std::int64_t rows = 0;          ///< data lines imported
    std::int64_t cardRowsAdded = 0; ///< families: card-mapping rows created alongside
};

/// Imports the text of a CSV file; sourceName names it in messages. key
/// descrambles the region code, against which family numbers are checked.
ImportResult importCsvText(Database &db, ImportKind kind, std::string_view text, std::string_view sourceName,
                           std::string_view key);

/// Reads the file and imports it.
ImportResult importCsvFile(Database &db, ImportKind kind, const std::string &path, std::string_view key);

} // namespace vvadmin
