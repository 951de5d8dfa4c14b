/*
 * Draws the next delivery number and stores a request, both inside one transaction. saveRequest
 * first runs a write on the counter, reads the last number, lets nextDeliveryNumber compute the
 * next one, stores it back and inserts one row per line before committing. Any exception,
 * including the RequestUnconfirmed made from a failed commit, passes through rollbackAfterFailure
 * and is rethrown; requestStored later tells whether such a request is stored.
 */
#include "client/delivery/requestsave.h"

#include "client/ui/query.h"
#include "common/format.h"

#include <algorithm>

namespace qlnb::delivery {

std::string nextDeliveryNumber(const std::string &last, const std::string &day)
{
    const std::string base = day + "0001";
    const std::string stored = common::trimmed(last);
    // Twelve digits compare as numbers when compared as texts of one length.
    if (stored.size() != base.size() || stored < base)
        return base;
    // Only today's last number is refused; a number already of a later day is still incremented.
    if (stored.substr(0, 8) == day && stored.substr(8) == "9999")
        throw RequestRefused("今天的药品配送申请已达9999张，不能再存盘，请明天再申请！");
    // stored + 1 within the same day (or a later day already stored)
    std::string next = stored;
    // Adds one with carry from the last digit: each '9' becomes '0' until a smaller digit is
    // raised, so a number ending in "0199" becomes one ending in "0200".
    for (int i = static_cast<int>(next.size()) - 1; i >= 0; --i) {
        if (next[static_cast<std::size_t>(i)] < '9') {
            ++next[static_cast<std::size_t>(i)];
            break;
        }
        next[static_cast<std::size_t>(i)] = '0';
    }
    return next;
}

std::string saveRequest(vv::TVereriVedConnection &conn, const std::string &institutionCode,
                        const std::vector<RequestLine> &lines, const std::string &date, const std::string &time)
{
    if (lines.empty())
        throw RequestRefused("申请列表中没有药品，没有存盘。请先添加药品。");
    ui::Query q("ADOQuery1");
    q.Connection = &conn;
    conn.BeginTrans();
    try {
        // Writing first takes the database's write lock: the number read next
        // is this request's alone until the commit.
        ui::setStatement(q, sql::delivery::lockDeliveryCounter());
        q.ExecSQL();
        q.Close();
        ui::setStatement(q, sql::delivery::deliveryCounter());
        q.Open();
        std::string day = date;
        // "yyyy-MM-dd" becomes "yyyyMMdd", the eight-digit prefix nextDeliveryNumber compares.
        day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
        const std::string number = nextDeliveryNumber(q.FieldByName("psdh").AsString(), day);
        q.Close();
        ui::setStatement(q, sql::delivery::storeDeliveryCounter());
        q.ParamByName("psdh").setValue(vv::Variant(number));
        q.ExecSQL();
        for (const RequestLine &l : lines) {
            q.Close();
            ui::setStatement(q, sql::delivery::insertRequestLine());
            q.ParamByName("psdh").setValue(vv::Variant(number));
            q.ParamByName("ypmc").setValue(vv::Variant(l.name));
            q.ParamByName("ypbm").setValue(vv::Variant(l.code));
            q.ParamByName("ypgg").setValue(vv::Variant(l.packSize));
            q.ParamByName("ypdw").setValue(vv::Variant(l.unit));
            q.ParamByName("ypsl").setValue(vv::Variant(l.quantity));
            // Amount and unit price are stored as 0; shbj 0 marks each line as not yet approved.
            q.ParamByName("ypje").setValue(vv::Variant(0));
            q.ParamByName("ypdj").setValue(vv::Variant(0));
            q.ParamByName("yppym").setValue(vv::Variant(l.pinyin));
            q.ParamByName("sqrq").setValue(vv::Variant(date));
            q.ParamByName("sqsj").setValue(vv::Variant(time));
            q.ParamByName("jgdm").setValue(vv::Variant(institutionCode));
            q.ParamByName("shbj").setValue(vv::Variant(0));
            q.ParamByName("qt1").setValue(vv::Variant(l.form));
            q.ExecSQL();
        }
        try {
            conn.CommitTrans();
        } catch (const std::exception &e) {
            throw RequestUnconfirmed(e.what(), number);
        }
        return number;
    } catch (...) {
        ui::rollbackAfterFailure(conn);
        throw;
    }
}

// True when at least one row carries that number for that institution; a failing query throws to
// the caller.
bool requestStored(vv::TVereriVedConnection &conn, const std::string &number, const std::string &institutionCode)
{
    ui::Query q("ADOQuery1");
    q.Connection = &conn;
    ui::setStatement(q, sql::delivery::requestStored());
    q.ParamByName("psdh").setValue(vv::Variant(number));
    q.ParamByName("jgdm").setValue(vv::Variant(institutionCode));
    q.Open();
    return q.FieldByName("n").AsInteger() > 0;
}

} // namespace qlnb::delivery
