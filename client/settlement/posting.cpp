#include "client/settlement/posting.h"

#include "client/ui/query.h"

#include <cstdio>

namespace qlnb::settlement {

std::string slipNumberOf(const std::string &institutionCode, long long counter)
{
    char seq[32];
    std::snprintf(seq, sizeof seq, "%.7lld", counter);
    return institutionCode + seq;
}

namespace {

void run(ui::Query &q, std::initializer_list<const char *> lines)
{
    q.Close();
    q.SQL.Clear();
    for (const char *l : lines)
        q.SQL.Add(l);
}

} // namespace

std::string postSlip(vv::TVereriVedConnection &conn, const PostingInput &in)
{
    ui::Query q("ADOQuery6");
    q.Connection = &conn;
    conn.BeginTrans();
    try {
        // The counter is raised and read inside the slip's transaction: the
        // write lock keeps two desks from drawing the same number, and a
        // failed posting leaves no gap.
        run(q, {"update xtsz", "set sfid=sfid+1"});
        q.ExecSQL();
        run(q, {"select sfid from xtsz"});
        q.Open();
        const std::string slipNumber = slipNumberOf(in.institutionCode, static_cast<long long>(q.FieldByName("sfid").AsFloat()));
        const std::string visitKey = in.institutionCode + slipNumber;
        q.Close();

        auto shared = [&](vv::TVereriVedQuery &x) {
            x.ParamByName("sfid").setValue(vv::Variant(slipNumber));
            x.ParamByName("nhzh").setValue(vv::Variant(in.certificate));
            x.ParamByName("jtxh").setValue(vv::Variant(in.family));
            x.ParamByName("grxh").setValue(vv::Variant(in.person));
            x.ParamByName("sfrq").setValue(vv::Variant(in.serverDate));
            x.ParamByName("czybm").setValue(vv::Variant(in.institutionCode));
            x.ParamByName("tfbj").setValue(vv::Variant(0));
            x.ParamByName("sscbm").setValue(vv::Variant(in.villageCode));
            x.ParamByName("sszbm").setValue(vv::Variant(in.townshipCode));
            x.ParamByName("xm").setValue(vv::Variant(in.name));
            x.ParamByName("xb").setValue(vv::Variant(in.sex));
            x.ParamByName("grndlj").setValue(vv::Variant(in.balanceLeft));
            x.ParamByName("jtndlj").setValue(vv::Variant(in.yearPaidText));
            x.ParamByName("qt1").setValue(vv::Variant(in.institutionLevel));
            x.ParamByName("qt3").setValue(vv::Variant(visitKey));
        };
        for (const PostingLine &l : in.lines) {
            run(q, {"insert into mzsfxx",
                    "(sfid,nhzh,jtxh,ypmc,ypbm,ypgg,ypsl,ypdw,ypzje,ypbcje,ypdj,sfrq,czybm,sfnd,tfbj,grxh,sscbm,sszbm,xm,xb,grndlj,jtndlj,qt1,qt3)",
                    "values(:sfid,:nhzh,:jtxh,:ypmc,:ypbm,:ypgg,:ypsl,:ypdw,:ypzje,:ypbcje,:ypdj,:sfrq,:czybm,:sfnd,:tfbj,:grxh,:sscbm,:sszbm,:xm,:xb,:grndlj,:jtndlj,:qt1,:qt3)"});
            shared(q);
            q.ParamByName("ypmc").setValue(vv::Variant(l.name));
            q.ParamByName("ypbm").setValue(vv::Variant(l.code));
            q.ParamByName("ypgg").setValue(vv::Variant(l.spec));
            q.ParamByName("ypdw").setValue(vv::Variant(l.unit));
            q.ParamByName("ypsl").setValue(vv::Variant(l.quantity));
            q.ParamByName("ypzje").setValue(vv::Variant(l.amount));
            q.ParamByName("ypbcje").setValue(vv::Variant(l.payment));
            q.ParamByName("ypdj").setValue(vv::Variant(l.price));
            q.ParamByName("sfnd").setValue(vv::Variant(in.serverDate.substr(0, 4)));
            q.ExecSQL();
        }
        run(q, {"insert into mzhzxx", "(sfid,nhzh,jtxh,ypzje,ypbcje,sfrq,czybm,tfbj,grxh,sscbm,sszbm,qt1,qt3,xm,xb,jtndlj,grndlj)",
                "values(:sfid,:nhzh,:jtxh,:ypzje,:ypbcje,:sfrq,:czybm,:tfbj,:grxh,:sscbm,:sszbm,:qt1,:qt3,:xm,:xb,:jtndlj,:grndlj)"});
        shared(q);
        q.ParamByName("ypzje").setValue(vv::Variant(in.slipTotal));
        q.ParamByName("ypbcje").setValue(vv::Variant(in.slipPayment));
        q.ExecSQL();
        // The payment is added to the account as it stands in the database,
        // so a payment posted meanwhile by another desk is kept.
        run(q, {"update chfyjzxx", "set bndzfy=isnull(bndzfy,0)+:je", "where jtbh=:jtbh"});
        q.ParamByName("je").setValue(vv::Variant(in.slipPayment));
        q.ParamByName("jtbh").setValue(vv::Variant(in.family));
        q.ExecSQL();
        conn.CommitTrans();
        return slipNumber;
    } catch (...) {
        try {
            if (conn.InTransaction())
                conn.RollbackTrans();
        } catch (...) {
        }
        throw;
    }
}

} // namespace qlnb::settlement
