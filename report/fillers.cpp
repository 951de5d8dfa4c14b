/*
 * Builds the client's print jobs. Each job maker turns its values into an ordered list of box name
 * and text pairs. loadAndFill then loads the template and writes those texts into its memo boxes.
 * The finished job gets a kind, a number and a title. Slips and the statistics report also get a
 * dataset, copied row by row into a TableSource and bound under the template's dataset name. Money
 * is shown through yuan and paymentInCapitals, and every failure surfaces as a ReportError that
 * names the print.
 */
#include "report/fillers.h"

#include "common/format.h"
#include "report/capitals.h"

#include <algorithm>
#include <filesystem>

namespace report {

std::string yuan(common::Money amount)
{
    return amount.fixed2() + "元";
}

std::string paymentInCapitals(common::Money payment)
{
    // A zero payment prints the fixed phrase alone. Any other amount prints its capitals followed
    // by the figure in parentheses, e.g. 12.5 gives the capitals and then "(12.50元)".
    if (payment == common::Money{})
        return "零元整";
    return amountInCapitals(payment.toDouble()) + "(" + yuan(payment) + ")";
}

BoxTexts slipBoxes(const SlipValues &v)
{
    return {
        {"memo2", v.institutionName},
        {"memo11", v.serverDate},
        {"memo13", v.slipNumber},
        {"memo15", v.name},
        {"memo17", v.sex},
        {"memo19", v.certificateNumber},
        {"memo21", v.personalNumber},
        {"memo29", yuan(v.slipTotal)},
        {"memo31", yuan(v.slipTotal - v.slipAccountPayment)},
        {"memo42", yuan(std::max(v.accountBalance, common::Money{}))},
        {"memo33", yuan(v.slipAccountPayment + v.yearAccountPaid)},
        {"memo35", paymentInCapitals(v.slipAccountPayment)},
        {"memo46", v.institutionName},
        {"memo44", v.serverDate},
    };
}

BoxTexts reprintBoxes(const ReprintValues &v)
{
    return {
        {"memo2", v.institutionName},
        {"memo11", v.sfrq},
        {"memo13", v.sfid},
        {"memo15", v.xm},
        {"memo17", v.xb},
        {"memo19", v.nhzh},
        {"memo21", v.grxh},
        {"memo29", yuan(v.ypzje)},
        {"memo31", yuan(v.ypzje - v.ypbcje)},
        {"memo42", v.grndlj},
        {"memo33", v.jtndlj},
        {"memo35", paymentInCapitals(v.ypbcje)},
        {"memo46", v.institutionName},
        {"memo44", v.printedAt},
    };
}

BoxTexts invoiceBoxes(const InvoiceValues &v)
{
    // The date is trimmed before parsing. A date that parses but fails isValidDate is rejected
    // too, and all these checks throw before any template is loaded.
    auto dt = common::parseDateTime(common::trimmed(v.chargeDate));
    if (!dt || !common::isValidDate(dt->date))
        throw ReportError("这张收费单的收费日期“" + v.chargeDate + "”不是有效的日期（应为 yyyy-MM-dd），无法打印正式发票。");
    const auto amount = common::Money::parse(v.amount);
    if (!amount)
        throw ReportError("这张收费单的费用金额“" + v.amount + "”不是有效的数字，无法打印正式发票。");
    const auto compensation = common::Money::parse(v.compensation);
    if (!compensation)
        throw ReportError("这张收费单的补偿金额“" + v.compensation + "”不是有效的数字，无法打印正式发票。");
    // Zero-padded to four digits, so year 987 prints "0987". Month and day below print without
    // padding (3, not 03).
    char year[8];
    std::snprintf(year, sizeof year, "%04d", dt->date.year);
    return {
        {"memo1", amountInCapitals(amount->toDouble())},
        {"memo4", v.institutionName},
        {"memo5", amount->general() + "元"},
        {"memo6", v.institutionName},
        {"memo7", ""},
        {"memo9", v.slipNumber},
        {"memo10", v.name},
        {"memo11", v.sex},
        {"memo12", "农合"},
        {"memo13", v.certificateNumber},
        {"memo14", ""},
        {"memo15", year},
        {"memo16", std::to_string(dt->date.month)},
        {"memo17", std::to_string(dt->date.day)},
        {"memo19", compensation->general()},
        {"memo20", (*amount - *compensation).general()},
    };
}

BoxTexts statisticsBoxes(const StatisticsValues &v)
{
    return {
        {"memo2", v.heading},
        {"memo11", v.startDate},
        {"memo13", v.endDate},
        {"memo5", v.kindTitle},
        {"memo15", std::to_string(v.visitCount)},
        {"memo19", yuan(v.feeTotal)},
        {"memo21", yuan(v.compensationTotal)},
        {"memo46", v.institutionName},
    };
}

Template loadAndFill(const std::string &templatePath, const BoxTexts &boxes, const std::string &what)
{
    // A load failure is rethrown with the print's name appended. For a relative path it also names
    // the current folder the path was resolved against. current_path takes an error code, so a
    // failure there only drops that hint.
    Template t = [&] {
        try {
            return Template::load(templatePath);
        } catch (const ReportError &e) {
            std::string where;
            std::filesystem::path p(templatePath);
            if (p.is_relative()) {
                std::error_code ec;
                auto cwd = std::filesystem::current_path(ec);
                if (!ec)
                    where = "（程序的当前文件夹是 " + cwd.string() + "）";
            }
            throw ReportError(std::string(e.what()) + where + "无法打印" + what + "。");
        }
    }();
    // Every box is checked before any text is set. All boxes that are absent or not memos are
    // named together, joined by "、".
    std::string missing;
    for (const auto &[box, text] : boxes) {
        (void)text;
        const ReportObject *o = t.find(box);
        if (!o || o->kind != ObjectKind::Memo)
            missing += (missing.empty() ? "" : "、") + box;
    }
    if (!missing.empty())
        throw ReportError("报表模板“" + templatePath + "”中缺少文本框 " + missing + "，无法打印" + what +
                          "。请在模板中补上这些文本框。");
    for (const auto &[box, text] : boxes)
        t.setText(box, text);
    return t;
}

namespace {

// The rows as they stand now: a job keeps its data, whatever happens to
// the page's table afterwards.
std::shared_ptr<DataSource> snapshot(const vv::Dataset &dataset, const std::vector<DatasetSource::Offer> &offered)
{
    // Only offered columns that give a value for the first row are kept. Later rows fill a missing
    // cell with an empty string, so the copy is rectangular and holds no tie to the live dataset.
    DatasetSource live(dataset, offered);
    std::vector<std::string> names;
    for (const auto &o : offered)
        if (live.value(0, o.reportName))
            names.push_back(o.reportName);
    auto table = std::make_shared<TableSource>(names);
    for (int r = 0; r < live.rowCount(); ++r) {
        std::vector<std::string> row;
        for (const auto &n : names)
            row.push_back(live.value(r, n).value_or(""));
        table->addRow(std::move(row));
    }
    return table;
}

} // namespace

std::shared_ptr<DataSource> slipLinesSource(const vv::Dataset &lines)
{
    return snapshot(lines, {
                               {"编码", "药品编码"},
                               {"名称", "药品名称"},
                               {"单价", "单价"},
                               {"数量", "数量"},
                               {"金额", "金额"},
                               {"补偿金额", "补偿金额"},
                           });
}

ReportJob settlementSlip(const std::string &templatePath, const SlipValues &v, const vv::Dataset &lines)
{
    // Bindings start empty. The slip's lines are bound under the template's dataset name once the
    // template has loaded and been filled.
    ReportJob job{loadAndFill(templatePath, slipBoxes(v), "结算单"), {}, "slip", v.slipNumber, "结算单 " + v.slipNumber};
    job.bindings.bind(kSlipLines, slipLinesSource(lines));
    return job;
}

ReportJob reprintSlip(const std::string &templatePath, const ReprintValues &v, const vv::Dataset &lines)
{
    ReportJob job{loadAndFill(templatePath, reprintBoxes(v), "结算单"), {}, "reprint", v.sfid, "补打结算单 " + v.sfid};
    job.bindings.bind(kSlipLines, slipLinesSource(lines));
    return job;
}

ReportJob formalInvoice(const std::string &templatePath, const InvoiceValues &v)
{
    // The invoice values are checked first, so a bad date or amount is reported even when the
    // template is also missing.
    BoxTexts boxes = invoiceBoxes(v);
    return ReportJob{loadAndFill(templatePath, boxes, "正式发票"), {}, "invoice", v.slipNumber, "正式发票 " + v.slipNumber};
}

ReportJob statisticsReport(const std::string &templatePath, const StatisticsValues &v, const vv::Dataset *items)
{
    ReportJob job{loadAndFill(templatePath, statisticsBoxes(v), "统计报表"), {}, "statistics", "", "门诊费用统计报表"};
    // With no item list, nothing is bound under kQueryItems.
    if (items)
        job.bindings.bind(kQueryItems, snapshot(*items, {{"名称", "名称"}, {"数量", "数量"}, {"金额", "金额"}}));
    return job;
}

} // namespace report
