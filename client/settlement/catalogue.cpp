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
    q.SQL.Clear();
    q.SQL.Add("select bm as  药品编码,mc1 as 药品名称,gg as 药品规格,dw as 药品单位,jx as 药品剂型,py as 药品拼音码,xj as 价格 from ypml");
    if (clinic)
        q.SQL.Add("where djbm=1 and (bm like :t1 or py like :t2 or mc1 like :t3) group by bm,py,mc1,gg,dw,xj,jx");
    else
        q.SQL.Add("where bm like :t1 or py like :t2 or mc1 like :t3  group by bm,py,mc1,gg,dw,xj,jx");
    q.SQL.Add("order by bm");
    const std::string pattern = ui::likePrefix(common::trimmed(text));
    for (const char *p : {"t1", "t2", "t3"})
        q.ParamByName(p).setValue(vv::Variant(pattern));
    q.Open();
    return true;
}

} // namespace qlnb::settlement
