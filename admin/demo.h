#pragma once
// A realistic demo county for trying the system out: townships and villages,
// the institutions of every role with their logins, families with members,
// cards and family accounts, a catalogue of drugs and items, settled slips
// (some refunded) and delivery requests over the past months, and the
// archive table of the previous year's slip summaries.

#include "admin/db.h"
#include "common/format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vvadmin {

struct DemoOptions {
    std::uint32_t seed = 1;                 ///< same seed, same county (passwords excepted)
    std::optional<common::Date> today;      ///< default: the local date
    std::string key;                        ///< region-code key; empty = the built-in default
};

struct DemoLogin {
    std::string roleType;                   ///< "0" to "3" as in czyxx.ddlx
    std::string roleName;
    std::vector<std::string> codes;         ///< institution codes of the role
    std::string password;                   ///< shared by the role's institutions
};

struct DemoSummary {
    std::string regionCode;
    std::vector<DemoLogin> logins;          ///< roles "0", "1", "2", "3" in that order
    int townships = 0, villages = 0, institutions = 0, families = 0, participants = 0, mappedCards = 0;
    int catalogueRows = 0, slips = 0, refundedSlips = 0, chargeLines = 0, deliveryRequests = 0, deliveryLines = 0;
    std::string archiveTable;
    std::int64_t archivedSlips = 0;
};

/// Creates the schema when needed and fills an empty scheme database. Throws
/// AdminError when the database already holds institutions, participants,
/// catalogue rows or slips. The data is written in one transaction.
DemoSummary fillDemo(Database &db, const DemoOptions &options);

/// Adds count further slips of this year (up to today), each with one
/// charge line, spread over the demo's participants and institutions: a
/// county of real size for trying the scheme office's queries. Written in
/// one transaction; the family accounts are not changed. Returns the number
/// of slips added.
std::int64_t addLoadSlips(Database &db, std::int64_t count, std::uint32_t seed,
                          const std::optional<common::Date> &today = std::nullopt);

/// The lines printed after "vvadmin demo": what was created and one login
/// line per role.
std::string describeDemo(const DemoSummary &summary);

} // namespace vvadmin
