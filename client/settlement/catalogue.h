#pragma once
// The catalogue search of the settlement page and its drug picker: items
// whose code, pinyin initials or name begin with the typed text (village
// clinics see only the items of the essential list, djbm = 1).

#include "client/ui/query.h"

#include <string_view>

namespace qlnb::settlement {

/// Runs the search on the query for a role; false (and nothing run) for a
/// role that has no catalogue search.
bool searchCatalogue(ui::Query &query, vv::TVereriVedConnection &connection, std::string_view roleType,
                     std::string_view text);

} // namespace qlnb::settlement
