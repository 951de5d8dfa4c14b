/*
 * Builds the text of every SQL statement the client sends, each as a Statement whose lines text()
 * joins. Where one statement comes in several variants, functions take flags or modes, and only
 * those choices change the text. Values supplied at run time travel as :name parameters; the one
 * name pasted into the text, a scheme-query table, is checked first. everyStatement enumerates
 * every variant together with the roles that may send it and the parameters that must carry the
 * sender's own code. shapeListText turns that list into the server's list of shapes, so a new or
 * changed statement needs its entry there for the list to stay complete.
 */
#include "client/statements/statements.h"

#include <algorithm>
#include <stdexcept>

namespace qlnb::sql {

std::string Statement::text() const
{
    std::string t;
    // Every line, including the last, ends in CR LF, so lines "a" and "b" give "a\r\nb\r\n". The
    // server's shapes are taken from this text, so changing how lines are joined changes every
    // shape.
    for (const std::string &l : lines) {
        t += l;
        t += "\r\n";
    }
    return t;
}

Statement settingsRow()
{
    return {{"select * from xtsz"}};
}

Statement serverDate()
{
    // CONVERT with style 120 writes the date as yyyy-mm-dd, and varchar(10) cuts off the time.
    return {{"select CONVERT(varchar(10), getdate(), 120) as datetime"}};
}

Statement familyMembers()
{
    return {{"select nhzh as 农合证号,grbh as 个人编号,xm as 姓名,xb as 性别,jtgx as 家庭关系,jtbh as 家庭编号,kyxbj from chgrxx",
             "where jtbh=:jtdm"}};
}

// --- Login and password --------------------------------------------------------

namespace login {

Statement institution()
{
    return {{"select dlmm,ddmc,ssc,qt1,ddlx,kyxbj from czyxx where czybm=:bm"}};
}

Statement proof()
{
    // Returns a row only when the code and the proof value match the same row.
    return {{"select czybm from czyxx where czybm=:bm and dlmm=:proof"}};
}

} // namespace login

namespace password {

Statement institution()
{
    // Selects every column. PasswordWindow reads only dlmm from the result.
    return {{"select * from czyxx where czybm=:bm"}};
}

Statement change()
{
    // The space after czyxx is part of the text and therefore of the statement's shape.
    return {{"update czyxx ", "set dlmm=:mm where czybm=:bm"}};
}

} // namespace password

// --- Settlement and posting ----------------------------------------------------

namespace settlement {

Statement institutionState()
{
    return {{"select qt4,kyxbj from czyxx where czybm=:bm"}};
}

Statement familyOfCard()
{
    return {{"select jtxh from ckdzxx where ckbh=:ckbh"}};
}

Statement familyAccount()
{
    return {{"select * from chfyjzxx", "where jtbh=:jtbh"}};
}

Statement catalogueSearch(bool essentialListOnly)
{
    // The flag only adds djbm=1. In both variants t1, t2 and t3 are matched against bm, py and
    // mc1, and grouping by every selected column folds identical rows into one.
    return {{"select bm as  药品编码,mc1 as 药品名称,gg as 药品规格,dw as 药品单位,jx as 药品剂型,py as 药品拼音码,xj as 价格 from ypml",
             essentialListOnly ? "where djbm=1 and (bm like :t1 or py like :t2 or mc1 like :t3) group by bm,py,mc1,gg,dw,xj,jx"
                               : "where bm like :t1 or py like :t2 or mc1 like :t3  group by bm,py,mc1,gg,dw,xj,jx",
             "order by bm"}};
}

Statement townshipOfVillage()
{
    return {{"select ssz from qhcun", "where qhdm=:dm"}};
}

Statement slipStored()
{
    return {{"select count(*) as n from mzhzxx", "where sfid=:sfid and czybm=:czybm"}};
}

Statement raiseSlipCounter()
{
    // There is no where clause, so sfid is raised on every row of xtsz.
    return {{"update xtsz", "set sfid=sfid+1"}};
}

Statement slipCounter()
{
    return {{"select sfid from xtsz"}};
}

Statement insertSlipLines(std::size_t rows)
{
    // Row counts outside 1 to kMaxLinesPerInsert throw before any text is built, so zero rows can
    // never yield an insert without values.
    if (rows < 1 || rows > kMaxLinesPerInsert)
        throw std::invalid_argument("a slip-line insert takes 1 to " + std::to_string(kMaxLinesPerInsert) + " rows, not " +
                                    std::to_string(rows));
    Statement s;
    s.lines.emplace_back("insert into mzsfxx");
    std::string columns = "(";
    for (std::size_t c = 0; c < kSlipLineColumns.size(); ++c)
        columns += (c ? "," : "") + std::string(kSlipLineColumns[c]);
    s.lines.push_back(columns + ")");
    for (std::size_t i = 0; i < rows; ++i) {
        std::string row = i == 0 ? "values(" : ",(";
        for (std::size_t c = 0; c < kSlipLineColumns.size(); ++c)
            row += (c ? ",:" : ":") + std::string(kSlipLineColumns[c]) + std::to_string(i);
        s.lines.push_back(row + ")");
    }
    return s;
}

Statement insertSlipSummary()
{
    // The column list and the values list name the same 17 fields in the same order.
    return {{"insert into mzhzxx", "(sfid,nhzh,jtxh,ypzje,ypbcje,sfrq,czybm,tfbj,grxh,sscbm,sszbm,qt1,qt3,xm,xb,jtndlj,grndlj)",
             "values(:sfid,:nhzh,:jtxh,:ypzje,:ypbcje,:sfrq,:czybm,:tfbj,:grxh,:sscbm,:sszbm,:qt1,:qt3,:xm,:xb,:jtndlj,:grndlj)"}};
}

Statement addAccountPayment()
{
    // Rounded to the fen in the database, so a float column cannot gather
    // residues over a year of postings.
    return {{"update chfyjzxx", "set bndzfy=round(isnull(bndzfy,0)+:je,2)", "where jtbh=:jtbh"}};
}

} // namespace settlement

// --- Refund and reprint --------------------------------------------------------

namespace refund {

Statement slipSummary(Mode mode)
{
    Statement s{{"select sfid,nhzh,sfrq,czybm,grxh,xm,xb,grndlj,jtndlj,ypzje,ypbcje from mzhzxx",
                 "where nhzh=:nhzh  and sfid=:sfid and czybm=:czybm and tfbj=:tfbj"}};
    // Only Mode::Refund adds the sfrq condition. Any other mode matches the slip on nhzh, sfid,
    // czybm and tfbj alone.
    if (mode == Mode::Refund)
        s.lines.emplace_back("and sfrq =:sfrq");
    // The group by comes after the optional condition in every mode. Because it names every
    // selected column, identical summary rows merge into one.
    s.lines.emplace_back("group by sfid,nhzh,sfrq,czybm,grxh,xm,xb,grndlj,jtndlj,ypzje,ypbcje");
    return s;
}

Statement slipLines(Mode mode)
{
    Statement s{{"select ypbm as 编码,ypmc as 名称,ypsl as 数量,ypdj as 单价,ypzje as 金额,ypbcje as 补偿金额,ypgg as 规格,ypjl as 剂量,ypdw as 单位 from mzsfxx",
                 "where nhzh=:nhzh and sfid=:sfid and czybm=:czybm and tfbj=:tfbj"}};
    if (mode == Mode::Refund)
        s.lines.emplace_back("and sfrq =:sfrq");
    return s;
}

Statement slipToRefund()
{
    return {{"select * from mzhzxx", "where nhzh=:nhzh and sfid=:sfid and sfrq=:sfrq and czybm=:czybm and tfbj=:tfbj"}};
}

Statement markRefunded()
{
    // Because of tfbj=0, a slip that is already marked is not changed again, and the update then
    // reports no rows.
    return {{"update mzhzxx", "set tfbj=:tfbj", "where sfid=:sfid and czybm=:czybm and tfbj=0"}};
}

Statement takeBackAccountPayment()
{
    // Mirrors addAccountPayment with the sign reversed, and rounds to two places in the same way.
    return {{"update chfyjzxx", "set bndzfy=round(isnull(bndzfy,0)-:je,2)", "where jtbh=:jtbh"}};
}

} // namespace refund

// --- Card mapping --------------------------------------------------------------

namespace cards {

Statement headsOfFamilies()
{
    // Joins the card table to the members on qt2 = jtbh and keeps the members whose jtgx equals
    // the bound value.
    return {{"select jtxh as 家庭编号,ckbh as 磁卡编号,xm as 姓名 from ckdzxx a , chgrxx b ",
             "where a.qt2=b.jtbh and b.jtgx=:jtgx order by jtxh"}};
}

Statement families(Listed listed)
{
    // Mapped lists the families whose card number differs from :bh. Any other value lists those
    // whose number equals it.
    return {{"select jtxh as 家庭编号,ckbh as 磁卡编号 from ckdzxx",
             listed == Listed::Mapped ? "where not ckbh=:bh order by jtxh" : "where ckbh=:bh order by jtxh"}};
}

Statement cardInUse()
{
    return {{"select ckbh from ckdzxx where ckbh=:ckbh"}};
}

Statement mapCard()
{
    return {{"update ckdzxx", "set ckbh=:ckbh", "where jtxh=:jtxh"}};
}

} // namespace cards

// --- Drug delivery -------------------------------------------------------------

namespace delivery {

Statement catalogueSearch(bool essentialListOnly)
{
    // Unlike settlement::catalogueSearch, this has no group by, so repeated catalogue rows come
    // back as they are. Its xj column also has an alias of its own.
    return {{"select  bm as  药品编码,mc1 as 药品名称,gg as 药品规格,dw as 药品单位,jx as 药品剂型,py as 药品拼音码,xj as 限价 from ypml",
             essentialListOnly ? "where djbm=1 and (bm like :t1 or py like :t2 or mc1 like :t3)"
                               : "where bm like :t1 or py like :t2 or mc1 like :t3",
             "order by bm"}};
}

Statement lockDeliveryCounter()
{
    // Sets psdh to itself, so no value changes. Within a transaction, such a write holds the rows
    // until the transaction ends, ahead of the read and store that use the counter.
    return {{"update xtsz set psdh=psdh"}};
}

Statement deliveryCounter()
{
    return {{"select psdh from xtsz"}};
}

Statement storeDeliveryCounter()
{
    // There is no where clause, so every row of xtsz gets the new psdh.
    return {{"update xtsz", "set psdh=:psdh"}};
}

Statement insertRequestLine()
{
    // The column list and the values list name the same 14 fields in the same order.
    return {{"insert into ypps", "(psdh,ypmc,ypbm,ypgg,ypdw,ypsl,ypje,ypdj,yppym,sqrq,sqsj,jgdm,shbj,qt1)",
             "values(:psdh,:ypmc,:ypbm,:ypgg,:ypdw,:ypsl,:ypje,:ypdj,:yppym,:sqrq,:sqsj,:jgdm,:shbj,:qt1)"}};
}

Statement requestStored()
{
    // Counts the lines stored under one request number for one institution. everyStatement binds
    // jgdm to the sender's own code.
    return {{"select count(*) as n from ypps", "where psdh=:psdh and jgdm=:jgdm"}};
}

Statement openRequests()
{
    // Only lines with shbj=0 are read. distinct leaves one row per request number and institution.
    return {{"select distinct psdh as 配送单号,jgdm as 机构代码,ddmc as 定点机构名称 from ypps,czyxx ",
             "where ypps.jgdm=czyxx.czybm and shbj=0 order by psdh"}};
}

Statement requestItems()
{
    // Lines of one drug within a request are summed into one row.
    return {{"select ypbm as 药品编码,ypmc as 药品名称,ypgg as 药品规格,ypdw as 药品单位,sum(ypsl)as 申请数量 from ypps",
             "where psdh=:psdh and shbj=:bj group by ypbm,ypmc,ypgg,ypdw"}};
}

Statement approve()
{
    // The shbj=0 guard means a second approval changes nothing and the first approval's date and
    // time are kept.
    return {{"update ypps", "set shbj=1,shrq=:shrq,shsj=:shsj", "where psdh=:psdh and shbj=0"}};
}

Statement approvedRequest()
{
    return {{"select distinct psdh as 配送单号,jgdm as 机构代码,ddmc as 定点机构名称 from ypps,czyxx ",
             "where ypps.jgdm=czyxx.czybm and shbj=1 and psdh=:psdh"}};
}

Statement deliveryList(State state, bool byNumber, bool byInstitution, bool byDrug)
{
    Statement s{{"select psdh as 配送单号,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,ypsl as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from ypps,czyxx "}};
    // Delivered adds shbj=1 and NotDelivered adds shbj=0. Any other state adds no condition and
    // lists both.
    const char *shbj = state == State::Delivered ? " and shbj=1" : state == State::NotDelivered ? " and shbj=0" : "";
    // The date floor and the join are always present. Each flag adds one condition with its own
    // parameter, so every state has eight distinct texts, and everyStatement lists all of them.
    s.lines.push_back(std::string(" where sqrq >=:since and ypps.jgdm=czyxx.czybm") + shbj);
    if (byNumber)
        s.lines.emplace_back("and psdh=:psdh");
    if (byInstitution)
        s.lines.emplace_back("and jgdm=:jgdm");
    if (byDrug)
        s.lines.emplace_back("and ypbm=:ypbm");
    s.lines.emplace_back(" order by psdh");
    return s;
}

Statement consumption(Consumption kind, bool byInstitution, bool byDrug)
{
    const bool delivered = kind == Consumption::Delivered;
    Statement s;
    if (delivered) {
        s.lines.emplace_back("select jgdm as 机构编码,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,sum(ypsl) as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from ypps,czyxx ");
        // Delivered use is read from approved request lines and dated by shrq.
        s.lines.emplace_back(" where shrq between :date1 and :date2 and ypps.jgdm=czyxx.czybm and shbj=1");
        if (byInstitution)
            s.lines.emplace_back("and jgdm=:jg");
    } else {
        s.lines.emplace_back("select mzsfxx.czybm as 机构编码,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,sum(ypsl) as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from mzsfxx,czyxx ");
        // Other use is read from charge lines with tfbj=0 and dated by sfrq.
        s.lines.emplace_back(" where sfrq between :date1 and :date2 and mzsfxx.czybm=czyxx.czybm and tfbj=0");
        if (byInstitution)
            s.lines.emplace_back("and mzsfxx.czybm=:jg");
    }
    // Both kinds use the parameter names :jg and :bm, so a caller binds the same names whatever
    // the kind.
    if (byDrug)
        s.lines.emplace_back("and ypbm=:bm");
    s.lines.emplace_back(delivered ? "group by jgdm,ddmc,ypbm,ypmc,ypgg,ypdw order by jgdm"
                                   : "group by mzsfxx.czybm,ddmc,ypbm,ypmc,ypgg,ypdw order by mzsfxx.czybm");
    return s;
}

} // namespace delivery

// --- The institution's fee query ------------------------------------------------

namespace institutionQuery {

namespace {

// The mode's filter after "where sfrq between ...", shared by the visits
// and the sums.
std::string filter(Mode mode)
{
    // Each filter repeats the conditions that list() puts on mzhzxx for that mode, so the visits
    // and sums cover the same slips as the listed rows.
    switch (mode) {
    case Mode::All: return "and czybm=:czybm and tfbj=:tfbj";
    case Mode::Person: return "and tfbj=:tfbj and nhzh=:nhzh";
    case Mode::Family: return "and tfbj=:tfbj and jtxh=:jtxh";
    case Mode::Township: return "and tfbj=:tfbj and sszbm=:sszbm";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    throw std::invalid_argument("unknown mode of the institution's fee query");
}

} // namespace

Statement institutionUsable()
{
    return {{"select kyxbj from czyxx where czybm=:bm"}};
}

Statement townshipOfVillage()
{
    return {{"select ssz from qhcun where qhdm=:sscbm"}};
}

Statement list(Mode mode)
{
    switch (mode) {
    case Mode::All:
        return {{"select nhzh as 农合证号,xm as 姓名,xb as 性别,sfid as 收据号,sfrq as 收费日期,ypzje as 药品金额,ypbcje as 药品补偿金额 from mzhzxx ",
                 "where sfrq between :date1 and :date2 and czybm=:czybm and tfbj=:tfbj order by sfid"}};
    case Mode::Person:
    case Mode::Family:
        // The certificate number comes along (not shown): the items, the
        // hand-over and the invoice of a row need it.
        return {{"select ddmc as 机构名称,xm as 姓名,xb as 性别,sfid as 收据号,sfrq as 收费日期,ypzje as 药品金额,ypbcje as 药品补偿金额,nhzh as 证号 from mzhzxx a,czyxx b",
                 mode == Mode::Person
                     ? "where sfrq between :date1 and :date2 and a.czybm=b.czybm and tfbj=:tfbj and nhzh=:nhzh order by sfid"
                     : "where sfrq between :date1 and :date2 and a.czybm=b.czybm and tfbj=:tfbj and jtxh=:jtxh order by sfid"}};
    case Mode::Township:
        // Gives one row per institution of the township, with its qt5, the two sums and the count
        // of distinct mzhzxx.qt3.
        return {{"select ddmc as 机构名称,czyxx.qt5 as 银行卡号,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT mzhzxx.qt3) as 补偿人次 from mzhzxx,czyxx",
                 "where sfrq between :date1 and :date2 and tfbj=:tfbj and sszbm=:sszbm and mzhzxx.czybm=czyxx.czybm",
                 "group by ddmc,czyxx.qt5"}};
    }
    throw std::invalid_argument("unknown mode of the institution's fee query");
}

Statement visits(Mode mode)
{
    // For Mode::Person the condition reads "where sfrq between :date1 and :date2 and tfbj=:tfbj
    // and nhzh=:nhzh".
    return {{"select count(DISTINCT qt3) as n from mzhzxx ", "where sfrq between :date1 and :date2 " + filter(mode)}};
}

Statement sums(Mode mode)
{
    return {{"select sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 from mzhzxx ",
             "where sfrq between :date1 and :date2 " + filter(mode)}};
}

Statement slipItems()
{
    // The slip is matched on nhzh and sfid only, so rows with that pair from any institution come
    // back.
    return {{"select ypmc,ypsl,ypzje from mzsfxx", "where nhzh=:nhzh and sfid=:sfid"}};
}

} // namespace institutionQuery

// --- The institution's item and request query ------------------------------------

namespace itemQuery {

Statement result(Mode mode)
{
    // Requests reads ypps, grouped by request number. Every other mode reads mzsfxx.
    if (mode == Mode::Requests)
        return {{"select psdh as 配送单号,sqrq as 申请日期,shbj as 是否审核 from ypps ",
                 "where jgdm=:czybm  and sqrq between :date1 and :date2", "group by psdh,sqrq,shbj order by psdh"}};
    return {{"select ypbm as 编码,ypmc as 名称,ypgg as 规格,sum(ypsl) as 使用数量 from mzsfxx ",
             mode == Mode::AllItems ? "where czybm=:czybm and tfbj=:tfbj and sfrq between :date1 and :date2"
                                    : "where sfrq between :date1 and :date2 and czybm=:czybm and ypbm=:bm and tfbj=:tfbj",
             "group by ypbm,ypmc,ypgg order by ypbm"}};
}

Statement deliveries(Mode shown)
{
    Statement s{{"select ypmc as 名称,ypgg as 规格,ypdw as 单位,sum(ypsl) as 配送数量 from ypps"}};
    // Under Requests the items of one request number are shown. Under other modes the deliveries
    // of one drug are shown for the institution bound to jgdm.
    s.lines.emplace_back(shown == Mode::Requests ? "where psdh=:psdh" : "where ypbm=:bm and shbj=:bj and jgdm=:jgdm ");
    s.lines.emplace_back("group by ypmc,ypgg,ypdw order by ypmc");
    return s;
}

} // namespace itemQuery

// --- The scheme office's query ---------------------------------------------------

namespace schemeQuery {

namespace {

bool isArchiveYear(std::string_view year)
{
    // Exactly four ASCII digits pass: "2025" passes, while "25" and "202a" fail.
    return year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The table's name goes into the text: only this year's table or an
// archive's.
std::string checkedTable(std::string_view table)
{
    // Accepts kCurrentTable itself, or kCurrentTable followed by four digits such as kCurrentTable
    // + "2025". Any other name throws, because the name is pasted into the text rather than bound.
    if (table == kCurrentTable ||
        (table.size() == kCurrentTable.size() + 4 && table.substr(0, kCurrentTable.size()) == kCurrentTable &&
         isArchiveYear(table.substr(kCurrentTable.size()))))
        return std::string(table);
    throw std::invalid_argument("not a table of slip summaries: " + std::string(table));
}

} // namespace

std::string archiveTable(std::string_view year)
{
    // Throws for any year other than four digits, so "25" never yields a table name.
    if (!isArchiveYear(year))
        throw std::invalid_argument("an archive year has four digits, not \"" + std::string(year) + "\"");
    return std::string(kCurrentTable) + std::string(year);
}

Statement list(Mode m, std::string_view tableName)
{
    // The table is checked before any text is built, so a bad name throws before a statement
    // exists.
    const std::string table = checkedTable(tableName);
    const std::string joined = "from " + table + " a,czyxx b";
    const std::string range = "where  sfrq between :date1 and :date2 and tfbj=:tfbj";
    std::string select, from, where, group;
    const std::string detail = "select a.czybm as 机构代码,ddmc as 机构名称,nhzh as 农合证号,sfid as 收据号,sfrq as 收费日期,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 ";
    const std::string perInstitution = "select ddmc as 机构名称,b.qt5 as 银行卡号,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT a.qt3) as 补偿人次 ";
    switch (m) {
    case Mode::All:
        select = detail, from = joined, where = range + " and a.czybm=b.czybm";
        break;
    case Mode::Person:
        select = detail, from = joined, where = range + " and a.czybm=b.czybm and nhzh=:nhzh";
        break;
    case Mode::Family:
        select = detail, from = joined, where = range + " and a.czybm=b.czybm and jtxh=:jtxh";
        break;
    case Mode::Township:
        select = detail, from = joined, where = range + " and a.czybm=b.czybm and sszbm=:sszbm";
        break;
    case Mode::Institution:
        select = detail, from = joined, where = "where sfrq between :date1 and :date2 and a.czybm=:czybm and a.czybm=b.czybm and tfbj=:tfbj";
        break;
    case Mode::TownshipLevel:
    case Mode::VillageLevel: {
        // TownshipLevel keeps institutions with b.qt1=1, and VillageLevel keeps those with
        // b.qt1=0.
        const std::string level = m == Mode::TownshipLevel ? "1" : "0";
        select = perInstitution, from = joined, where = range + " and a.czybm=b.czybm and b.qt1=" + level;
        break;
    }
    case Mode::AllStatistics:
        select = perInstitution, from = joined, where = range + " and a.czybm=b.czybm";
        break;
    case Mode::PerTownship:
        select = "select mc as 卫生院名称,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT a.qt3) as 补偿人次 ";
        // This is the only mode that joins qhzhen on sszbm instead of czyxx, and it reports one
        // row per township name.
        from = "from " + table + " a,qhzhen b";
        where = range + " and a.sszbm=b.dm";
        break;
    }
    // Comparing against detail picks the detail grouping for the five modes that select it.
    // PerTownship groups by mc, and the remaining modes group per institution and qt5.
    group = select == detail ? "group by ddmc,a.czybm,nhzh,sfid,sfrq"
            : m == Mode::PerTownship ? "group by mc"
                                     : "group by ddmc,b.qt5";
    return {{select, from, where, group}};
}

Statement figures(Mode m, std::string_view tableName)
{
    const std::string table = checkedTable(tableName);
    // All, AllStatistics and PerTownship keep the bare range. Each of the other modes adds the
    // same narrowing that list() applies for it.
    std::string countFrom = "from " + table + " a", countWhere = "where a.sfrq between :date1 and :date2 and a.tfbj=:tfbj";
    switch (m) {
    case Mode::All:
    case Mode::AllStatistics:
    case Mode::PerTownship:
        break;
    case Mode::Person: countWhere += " and a.nhzh=:nhzh"; break;
    case Mode::Family: countWhere += " and a.jtxh=:jtxh"; break;
    case Mode::Township: countWhere += " and a.sszbm=:sszbm"; break;
    case Mode::Institution: countWhere += " and a.czybm=:czybm"; break;
    case Mode::TownshipLevel:
    case Mode::VillageLevel:
        countFrom = "from " + table + " a,czyxx b";
        // Only the level modes need czyxx, to read qt1.
        countWhere += std::string(" and a.czybm=b.czybm and b.qt1=") + (m == Mode::TownshipLevel ? "1" : "0");
        break;
    }
    // The persons are those of the whole range in every mode, and so are
    // the families when one participant is asked for; the visits, the other
    // families and the sums follow the mode's filter.
    const std::string range = " where r.sfrq between :date1 and :date2 and r.tfbj=:tfbj)";
    // Under Mode::Person the families are counted over the whole range by a subquery. In every
    // other mode count(DISTINCT a.jtxh) follows the mode's filter.
    const std::string families = m == Mode::Person ? "(select count(DISTINCT r.jtxh) from " + table + " r" + range
                                                   : std::string("count(DISTINCT a.jtxh)");
    return {{"select count(DISTINCT a.qt3) as visits, " + families + " as families,",
             " (select count(DISTINCT r.nhzh) from " + table + " r" + range + " as persons,",
             " sum(a.ypzje) as 药品金额, sum(a.ypbcje) as 药品补偿金额 ", countFrom, countWhere}};
}

Statement archiveProbe(std::string_view table)
{
    // where 1=0 returns no rows; the query succeeds only when the table exists and fails
    // otherwise.
    return {{"select count(*) as n from " + checkedTable(table) + " where 1=0"}};
}

Statement slipItems()
{
    // The items are matched on sfid alone, with no institution condition.
    return {{"select ypmc as 药品名称,ypsl as 药品数量,ypdj as 药品单价,ypzje as 药品金额,ypbcje as 药品补偿金额,ypgg as 药品规格,ypjl as 药品剂量,ypdw as 药品单位 from mzsfxx",
             "where sfid=:sfid"}};
}

Statement slipItemSums()
{
    return {{"select sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 from mzsfxx", "where sfid=:sfid"}};
}

} // namespace schemeQuery

// --- Search-as-you-type boxes ----------------------------------------------------

namespace lookup {

Statement search(Kind kind)
{
    struct Search {
        const char *select;
        std::vector<const char *> searched;
        const char *order;
    };
    // The lambda yields the kind's columns; a value outside the enumerators throws before any text
    // is built.
    const Search s = [kind]() -> Search {
        switch (kind) {
        case Kind::Drug: return {"select bm,mc1,gg,dw from ypml", {"bm", "py", "mc1"}, "order by bm"};
        case Kind::Institution:
            return {"select czybm,ddmc,czypym from czyxx", {"czybm", "czypym", "ddmc"}, "order by czybm"};
        case Kind::SchemeTownship: return {"select dm,mc,py from qhzhen", {"dm", "mc", "py"}, "order by dm"};
        case Kind::SchemeInstitution:
            return {"select czybm,ddmc,czypym from czyxx", {"czybm", "ddmc", "czypym"}, "order by czybm"};
        }
        throw std::invalid_argument("unknown lookup");
    }();
    std::string where = "where ";
    // Each searched column gets its own parameter numbered from t1. Drug gives "where bm like :t1
    // or py like :t2 or mc1 like :t3". Institution and SchemeInstitution differ only in that
    // order, so their t2 and t3 bind to different columns.
    for (std::size_t i = 0; i < s.searched.size(); ++i)
        where += (i ? " or " : "") + std::string(s.searched[i]) + " like :t" + std::to_string(i + 1);
    return {{s.select, where, s.order}};
}

} // namespace lookup

// --- The whole list --------------------------------------------------------------

std::vector<ListedStatement> everyStatement()
{
    std::vector<ListedStatement> all;
    // Who sends what: the pages each role reaches (the login's statements
    // are anyone's; the server decides what a login may do).
    const std::string anyone, everyRole = "0123", clinics = "12", townships = "1", office = "0", deliveryCentre = "3",
                              officeAndDelivery = "03";
    auto add = [&all](std::string what, Statement s, std::string roles, std::vector<std::string> own = {}) {
        all.push_back({std::move(what), std::move(s), Rights{std::move(roles), std::move(own)}});
    };
    // Lets the loops below list both variants of every flag.
    constexpr bool kBoth[] = {false, true};

    add("settings row", settingsRow(), anyone);
    add("server date", serverDate(), anyone);
    add("family members", familyMembers(), clinics);

    add("login institution", login::institution(), anyone);
    add("login proof", login::proof(), anyone);
    // The fourth argument names the parameters that must carry the sender's own institution code.
    // shapeListText throws when a named parameter is not in the statement.
    add("password institution", password::institution(), everyRole, {"bm"});
    add("password change", password::change(), everyRole, {"bm"});

    add("settlement institution state", settlement::institutionState(), clinics, {"bm"});
    add("settlement family of card", settlement::familyOfCard(), clinics);
    add("settlement family account", settlement::familyAccount(), clinics);
    for (bool essential : kBoth)
        add("settlement catalogue", settlement::catalogueSearch(essential), clinics);
    add("settlement township of village", settlement::townshipOfVillage(), clinics);
    add("settlement slip stored", settlement::slipStored(), clinics, {"czybm"});
    add("posting raise counter", settlement::raiseSlipCounter(), clinics);
    add("posting counter", settlement::slipCounter(), clinics);
    // Each row count from 1 up to the limit is listed. shapeListText keeps the largest count for
    // the shape.
    for (std::size_t rows = 1; rows <= settlement::kMaxLinesPerInsert; ++rows)
        add("posting slip lines", settlement::insertSlipLines(rows), clinics, {"czybm"});
    add("posting slip summary", settlement::insertSlipSummary(), clinics, {"czybm"});
    add("posting account payment", settlement::addAccountPayment(), clinics);

    for (refund::Mode m : refund::kAllModes) {
        add("refund slip summary", refund::slipSummary(m), clinics, {"czybm"});
        add("refund slip lines", refund::slipLines(m), clinics, {"czybm"});
    }
    add("refund slip to refund", refund::slipToRefund(), clinics, {"czybm"});
    add("refund mark", refund::markRefunded(), clinics, {"czybm"});
    add("refund account payment", refund::takeBackAccountPayment(), clinics);

    add("cards heads of families", cards::headsOfFamilies(), townships);
    for (cards::Listed l : cards::kAllListed)
        add("cards families", cards::families(l), townships);
    add("cards card in use", cards::cardInUse(), townships);
    add("cards map card", cards::mapCard(), townships);

    for (bool essential : kBoth)
        add("delivery request catalogue", delivery::catalogueSearch(essential), clinics);
    add("delivery lock counter", delivery::lockDeliveryCounter(), clinics);
    add("delivery counter", delivery::deliveryCounter(), clinics);
    add("delivery store counter", delivery::storeDeliveryCounter(), clinics);
    add("delivery request line", delivery::insertRequestLine(), clinics, {"jgdm"});
    add("delivery request stored", delivery::requestStored(), clinics, {"jgdm"});
    add("delivery open requests", delivery::openRequests(), deliveryCentre);
    add("delivery request items", delivery::requestItems(), deliveryCentre);
    add("delivery approve", delivery::approve(), deliveryCentre);
    add("delivery approved request", delivery::approvedRequest(), deliveryCentre);
    for (delivery::State st : delivery::kAllStates)
        for (bool byNumber : kBoth)
            for (bool byInstitution : kBoth)
                for (bool byDrug : kBoth)
                    add("delivery list", delivery::deliveryList(st, byNumber, byInstitution, byDrug), deliveryCentre);
    for (delivery::Consumption c : delivery::kAllConsumptions)
        for (bool byInstitution : kBoth)
            for (bool byDrug : kBoth)
                add("delivery consumption", delivery::consumption(c, byInstitution, byDrug), officeAndDelivery);

    add("institution query usable", institutionQuery::institutionUsable(), clinics, {"bm"});
    add("institution query township of village", institutionQuery::townshipOfVillage(), clinics);
    // The own list is rebuilt on each pass, so only Mode::All gets czybm.
    for (institutionQuery::Mode m : institutionQuery::kAllModes) {
        // Only the institution's own list is bound to its code; the other
        // modes follow a participant, a family or a township wherever
        // they were treated.
        std::vector<std::string> own;
        if (m == institutionQuery::Mode::All)
            own = {"czybm"};
        add("institution query list", institutionQuery::list(m), clinics, own);
        add("institution query visits", institutionQuery::visits(m), clinics, own);
        add("institution query sums", institutionQuery::sums(m), clinics, own);
    }
    add("institution query slip items", institutionQuery::slipItems(), clinics);

    for (itemQuery::Mode m : itemQuery::kAllModes) {
        add("item query result", itemQuery::result(m), clinics, {"czybm"});
        // The Requests variant is keyed by request number alone, so no value of it is tied to the
        // sender.
        add("item query deliveries", itemQuery::deliveries(m), clinics,
            m == itemQuery::Mode::Requests ? std::vector<std::string>{} : std::vector<std::string>{"jgdm"});
    }

    // One archive year stands for all: their tables share a shape.
    const std::string tables[] = {std::string(schemeQuery::kCurrentTable), schemeQuery::archiveTable("2025")};
    for (const std::string &table : tables)
        for (schemeQuery::Mode m : schemeQuery::kAllModes) {
            add("scheme query list", schemeQuery::list(m, table), office);
            add("scheme query figures", schemeQuery::figures(m, table), office);
        }
    add("scheme query archive probe", schemeQuery::archiveProbe(tables[1]), office);
    add("scheme query slip items", schemeQuery::slipItems(), office);
    add("scheme query slip item sums", schemeQuery::slipItemSums(), office);

    // The drug box: the item query (clinics), the delivery list (delivery
    // management) and the consumption page (scheme office and delivery
    // management); the institution box: the consumption page.
    add("lookup drug", lookup::search(lookup::Kind::Drug), everyRole);
    add("lookup institution", lookup::search(lookup::Kind::Institution), officeAndDelivery);
    add("lookup scheme township", lookup::search(lookup::Kind::SchemeTownship), office);
    add("lookup scheme institution", lookup::search(lookup::Kind::SchemeInstitution), office);
    // A fifth lookup kind fails this check at compile time until it is given an entry here.
    static_assert(std::size(lookup::kAllKinds) == 4, "every lookup has its rights above");
    return all;
}

std::vector<std::string> everyStatementText()
{
    std::vector<std::string> texts;
    // The texts come in the same order as everyStatement lists the statements, with one text per
    // listed variant.
    for (const ListedStatement &s : everyStatement())
        texts.push_back(s.statement.text());
    return texts;
}

} // namespace qlnb::sql
