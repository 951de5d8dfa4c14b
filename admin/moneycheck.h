#pragma once
// Checking the money of a scheme database: every family's yearly account
// usage (chfyjzxx.bndzfy) against the payments of its slips this year that
// were not refunded, and stored amounts that are not whole fen (residues of
// floating-point sums, such as -9.99999999999999 for -10). The residues can
// be rounded to the fen; differences of accounts are only reported, as they
// need a person to find out which side is right.

#include "admin/db.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vvadmin {

struct AccountDifference {
    std::string family;
    std::optional<std::string> stored; ///< bndzfy as stored; nothing for NULL or no account row
    bool accountMissing = false;       ///< slips, but no chfyjzxx row
    std::string slipsPaid;             ///< the exact sum of the slips' payments
    long long slips = 0;
};

struct Residue {
    std::string table, column;
    std::string key;     ///< what names the row for people ("family 4399…", "slip 0101…")
    std::string stored;  ///< the value as stored
    std::string rounded; ///< the value to the fen
    bool repaired = false;
};

struct MoneyCheck {
    int year = 0;
    long long families = 0, slips = 0;
    std::vector<AccountDifference> differences;
    std::vector<Residue> residues;
    long long changedMeanwhile = 0; ///< residues a writer changed before the repair reached them
};

/// Checks the database for the year (sfrq beginning with it); with repair,
/// rounds every residue to the fen, each row only if it still holds the
/// value read, so a server may keep serving meanwhile.
/// beforeRepair runs between reading and writing (for tests).
MoneyCheck checkMoney(Database &db, int year, bool repair, const std::function<void()> &beforeRepair = {});

/// Writes what the check found, one line per finding, and a summary.
void printMoneyCheck(const MoneyCheck &check, bool repair, std::ostream &out);

} // namespace vvadmin
