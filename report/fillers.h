#pragma once
// The prints of the client, filled from the values the pages hold: the
// settlement slip after posting, its reprint, the formal invoice and the
// statistics report. Each loads its template afresh (so no print sees boxes
// filled by an earlier one), checks that every box of its contract is
// there before filling any, and returns the job ready to be prepared.
//
// Every failure is a ReportError whose message says what cannot be printed
// and why: a missing or damaged template, a missing box, an invoice date or
// amount that cannot be read.

#include "common/money.h"
#include "report/datasource.h"
#include "report/template.h"

#include <string>
#include <utility>
#include <vector>

namespace vv {
class Dataset;
}

namespace report {

inline constexpr const char *kSlipTemplate = "mzjsd.fr3";
inline constexpr const char *kInvoiceTemplate = "mzfp.fr3";
inline constexpr const char *kStatisticsTemplate = "mztjd.fr3";
inline constexpr const char *kSlipLines = "frxDBDataset1";
inline constexpr const char *kQueryItems = "frxDBDataset2";

/// A template filled and bound, with what names its print.
struct ReportJob {
    Template report;
    Bindings bindings;
    std::string kind;   ///< "slip", "reprint", "invoice", "statistics"; names archived PDFs
    std::string number; ///< slip number, where the print has one
    std::string title;  ///< caption of the preview window
};

/// Values of the slip printed right after posting.
struct SlipValues {
    std::string institutionName;
    std::string serverDate;
    std::string slipNumber;
    std::string name, sex, certificateNumber, personalNumber;
    common::Money slipTotal;
    common::Money slipAccountPayment;
    common::Money accountBalance; ///< printed as 0 when below 0
    common::Money yearAccountPaid;
};

/// Values of a reprinted slip, from the stored slip summary.
struct ReprintValues {
    std::string institutionName;
    std::string sfrq, sfid, xm, xb, nhzh, grxh;
    std::string grndlj, jtndlj; ///< printed as stored
    common::Money ypzje, ypbcje;
    std::string printedAt; ///< local date and time, "yyyy-MM-dd HH:mm:ss"
};

/// The current row of the institution's fee list (its text fields "2" to
/// "8") and the institution.
struct InvoiceValues {
    std::string institutionName;
    std::string certificateNumber; ///< field "2"
    std::string name;              ///< field "3"
    std::string slipNumber;        ///< field "4"
    std::string chargeDate;        ///< field "5", yyyy-MM-dd
    std::string amount;            ///< field "6"
    std::string compensation;      ///< field "7"
    std::string sex;               ///< field "8"
};

/// The figures of the last fee query.
struct StatisticsValues {
    std::string heading; ///< box "memo2"
    std::string startDate, endDate;
    std::string kindTitle; ///< box "memo5"
    long long visitCount = 0;
    common::Money feeTotal, compensationTotal;
    std::string institutionName; ///< box "memo46"
};

/// The box texts of each contract, in the contract's order.
using BoxTexts = std::vector<std::pair<std::string, std::string>>;
BoxTexts slipBoxes(const SlipValues &v);
BoxTexts reprintBoxes(const ReprintValues &v);
BoxTexts invoiceBoxes(const InvoiceValues &v); ///< throws for a bad date or amount
BoxTexts statisticsBoxes(const StatisticsValues &v);

/// "12.50元" forms and "零元整" / "壹拾贰元伍角(12.50元)" of the slip.
std::string yuan(common::Money amount);
std::string paymentInCapitals(common::Money payment);

/// Loads templatePath and fills the boxes; what names the print in
/// messages ("结算单"). Throws ReportError.
Template loadAndFill(const std::string &templatePath, const BoxTexts &boxes, const std::string &what);

/// The slip's line list offered to templates as frxDBDataset1: 编码, 名称,
/// 单价, 数量, 金额, 补偿金额 (from 药品编码, 药品名称 and the fields of the
/// same names).
std::shared_ptr<DataSource> slipLinesSource(const vv::Dataset &lines);

ReportJob settlementSlip(const std::string &templatePath, const SlipValues &v, const vv::Dataset &lines);
ReportJob reprintSlip(const std::string &templatePath, const ReprintValues &v, const vv::Dataset &lines);
ReportJob formalInvoice(const std::string &templatePath, const InvoiceValues &v);
/// items: the fee query's item list, offered as frxDBDataset2 (名称, 数量,
/// 金额); may be null.
ReportJob statisticsReport(const std::string &templatePath, const StatisticsValues &v, const vv::Dataset *items);

} // namespace report
