/*
 * Picks the catalogue statement for the role, binds one pattern built from the trimmed text, and
 * opens the query; a role other than the two named ones runs nothing.
 */
#include "client/settlement/catalogue.h"

#include "client/shell/session.h"
#include "common/format.h"

namespace qlnb::settlement {

bool searchCatalogue(ui::Query &q, vv::TVereriVedConnection &connection, std::string_view roleType,
                     std::string_view text)
{
    const bool clinic = roleType == shell::role::VillageClinic;
    if (!clinic && roleType != shell::role::TownshipHospital)
        return false;
    q.Connection = &connection;
    q.Close();
    ui::setStatement(q, sql::settlement::catalogueSearch(clinic));
    const std::string pattern = ui::likePrefix(common::trimmed(text));
    // The same pattern goes to each of t1, t2 and t3.
    for (const char *p : {"t1", "t2", "t3"})
        q.ParamByName(p).setValue(vv::Variant(pattern));
    q.Open();
    return true;
}

} // namespace qlnb::settlement
