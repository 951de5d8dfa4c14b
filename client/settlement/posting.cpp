#include "client/settlement/posting.h"

#include "client/ui/query.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace qlnb::settlement {

std::string slipNumberOf(const std::string &institutionCode, long long counter)
{
    char seq[32];
    std::snprintf(seq, sizeof seq, "%.7lld", counter);
    return institutionCode + seq;
}

namespace {

void run(ui::Query &q, const sql::Statement &statement)
{
    q.Close();
    ui::setStatement(q, statement);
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
        run(q, sql::settlement::raiseSlipCounter());
        q.ExecSQL();
        run(q, sql::settlement::slipCounter());
        q.Open();
        const std::string slipNumber = slipNumberOf(in.institutionCode, static_cast<long long>(q.FieldByName("sfid").AsFloat()));
        const std::string visitKey = in.institutionCode + slipNumber;
        q.Close();

        auto shared = [&](vv::TVereriVedQuery &x, const std::string &n) {
            auto set = [&](const char *name, const vv::Variant &v) { x.ParamByName(name + n).setValue(v); };
            set("sfid", vv::Variant(slipNumber));
            set("nhzh", vv::Variant(in.certificate));
            set("jtxh", vv::Variant(in.family));
            set("grxh", vv::Variant(in.person));
            set("sfrq", vv::Variant(in.serverDate));
            set("czybm", vv::Variant(in.institutionCode));
            set("tfbj", vv::Variant(0));
            set("sscbm", vv::Variant(in.villageCode));
            set("sszbm", vv::Variant(in.townshipCode));
            set("xm", vv::Variant(in.name));
            set("xb", vv::Variant(in.sex));
            set("grndlj", vv::Variant(in.balanceLeft));
            set("jtndlj", vv::Variant(in.yearPaidText));
            set("qt1", vv::Variant(in.institutionLevel));
            set("qt3", vv::Variant(visitKey));
        };
        // The lines go in a few statements of many rows each rather than one
        // exchange per line: a slip posts in a handful of round trips.
        constexpr std::size_t kLinesPerStatement = sql::settlement::kMaxLinesPerInsert;
        for (std::size_t first = 0; first < in.lines.size(); first += kLinesPerStatement) {
            const std::size_t count = std::min(kLinesPerStatement, in.lines.size() - first);
            run(q, sql::settlement::insertSlipLines(count)); // one parse of the statement, however many rows
            // The parameters stand in the order of the text: row by row,
            // column by column.
            for (std::size_t i = 0; i < count; ++i) {
                const PostingLine &l = in.lines[first + i];
                const vv::Variant values[] = {
                    vv::Variant(slipNumber), vv::Variant(in.certificate), vv::Variant(in.family),
                    vv::Variant(l.name), vv::Variant(l.code), vv::Variant(l.packSize), vv::Variant(l.quantity),
                    vv::Variant(l.unit), vv::Variant(l.amount.toDouble()), vv::Variant(l.payment.toDouble()), vv::Variant(l.price),
                    vv::Variant(in.serverDate), vv::Variant(in.institutionCode), vv::Variant(in.serverDate.substr(0, 4)),
                    vv::Variant(0), vv::Variant(in.person), vv::Variant(in.villageCode), vv::Variant(in.townshipCode),
                    vv::Variant(in.name), vv::Variant(in.sex), vv::Variant(in.balanceLeft), vv::Variant(in.yearPaidText),
                    vv::Variant(in.institutionLevel), vv::Variant(visitKey)};
                static_assert(std::size(values) == sql::settlement::kSlipLineColumns.size());
                for (std::size_t c = 0; c < std::size(values); ++c)
                    q.Parameters.Items(static_cast<int>(i * std::size(values) + c)).setValue(values[c]);
            }
            q.ExecSQL();
        }
        run(q, sql::settlement::insertSlipSummary());
        shared(q, "");
        q.ParamByName("ypzje").setValue(vv::Variant(in.slipTotal.toDouble()));
        q.ParamByName("ypbcje").setValue(vv::Variant(in.slipPayment.toDouble()));
        q.ExecSQL();
        // The payment is added to the account as it stands in the database,
        // so a payment posted meanwhile by another desk is kept.
        run(q, sql::settlement::addAccountPayment());
        q.ParamByName("je").setValue(vv::Variant(in.slipPayment.toDouble()));
        q.ParamByName("jtbh").setValue(vv::Variant(in.family));
        // Exactly the family's one account: without it the slip is not kept.
        if (q.ExecSQL() != 1)
            throw std::runtime_error("没有找到该家庭的账户（家庭编号" + in.family + "），本次结算没有保存。");
        try {
            conn.CommitTrans();
        } catch (const std::exception &e) {
            throw CommitUnconfirmed(e.what(), slipNumber);
        }
        return slipNumber;
    } catch (...) {
        ui::rollbackAfterFailure(conn);
        throw;
    }
}

RefundResult refundSlip(vv::TVereriVedConnection &conn, const RefundInput &in)
{
    ui::Query q("ADOQuery3");
    q.Connection = &conn;
    run(q, sql::refund::slipToRefund());
    q.ParamByName("nhzh").setValue(vv::Variant(in.certificate));
    q.ParamByName("sfid").setValue(vv::Variant(in.slipNumber));
    q.ParamByName("sfrq").setValue(vv::Variant(in.serverDate));
    q.ParamByName("czybm").setValue(vv::Variant(in.institutionCode));
    q.ParamByName("tfbj").setValue(vv::Variant(0));
    q.Open();
    if (q.RecordCount() == 0)
        return RefundResult::NoSuchSlip;
    const std::string family = q.FieldByName("jtxh").AsString();
    const common::Money payment = ui::storedMoney(q.FieldByName("ypbcje"));
    conn.BeginTrans();
    try {
        // Marked only while not yet refunded: of two desks refunding the
        // same slip, one changes the row and the other is told.
        run(q, sql::refund::markRefunded());
        q.ParamByName("tfbj").setValue(vv::Variant(1));
        q.ParamByName("sfid").setValue(vv::Variant(in.slipNumber));
        q.ParamByName("czybm").setValue(vv::Variant(in.institutionCode));
        if (q.ExecSQL() == 0) {
            conn.RollbackTrans();
            return RefundResult::AlreadyRefunded;
        }
        // The payment goes back from the account as it stands now. An
        // account without a payment recorded has nothing to take back
        // from: the refund is not made.
        run(q, sql::settlement::familyAccount());
        q.ParamByName("jtbh").setValue(vv::Variant(family));
        q.Open();
        const bool noAccount = q.RecordCount() == 0;
        const bool nothingPaid = !noAccount && q.FieldByName("bndzfy").IsNull();
        if (noAccount || nothingPaid) {
            conn.RollbackTrans();
            return noAccount ? RefundResult::NoAccount : RefundResult::NothingPaid;
        }
        run(q, sql::refund::takeBackAccountPayment());
        q.ParamByName("je").setValue(vv::Variant(payment.toDouble()));
        q.ParamByName("jtbh").setValue(vv::Variant(family));
        if (q.ExecSQL() != 1)
            throw std::runtime_error("没有找到该家庭的账户，退费没有保存。");
        conn.CommitTrans();
        return RefundResult::Refunded;
    } catch (...) {
        ui::rollbackAfterFailure(conn);
        throw;
    }
}

} // namespace qlnb::settlement
