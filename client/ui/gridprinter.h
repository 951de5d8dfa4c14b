#pragma once
// Printing a grid as it stands on screen: the visible columns in screen
// order with their screen widths and titles, every row, rule lines round
// the cells, centred header lines above a rule and a centred footer line
// below one on every page ("&[Page]" is the page number). Columns wider
// than the paper continue on further pages.
//
// One GridPrinter serves every print job of the main window and keeps its
// settings from job to job: a job that sets no font or footer prints with
// what an earlier job left.

#include "common/money.h"
#include "report/engine.h"

#include <QDate>
#include <QFont>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QTableView;
class QWidget;

namespace report {
class ReportOutput;
}

namespace qlnb::ui {

/// What a grid shows, taken when the print is prepared.
struct GridSnapshot {
    struct Column {
        QString title;
        double width = 0; ///< screen pixels
        bool alignRight = false;
    };
    std::vector<Column> columns;
    std::vector<QStringList> rows;
    QFont font;

    /// The visible columns in screen order and every row of the view's model.
    static GridSnapshot of(const QTableView &view);
};

/// The printed pages of a grid.
class GridPrintDocument : public report::PrintDocument {
public:
    struct Settings {
        QStringList headerLines;
        QFont headerFont;
        QStringList footerLines;
        QFont footerFont;
        QSizeF paperMm{210, 297};
        double marginMm = 10;
        QString kind = QStringLiteral("grid");
        QString number;
        QString title;
    };
    GridPrintDocument(GridSnapshot grid, Settings settings);

    int pageCount() const override { return static_cast<int>(pages_.size()); }
    QSizeF pageSizeMm(int) const override { return paper_; }
    bool pageLandscape(int) const override { return paper_.width() > paper_.height(); }
    void paintPage(QPainter &painter, int page) const override;
    QString kind() const override { return settings_.kind; }
    QString number() const override { return settings_.number; }
    QString title() const override { return settings_.title; }

    /// The header and footer lines of a page as printed.
    QStringList headerLines(int page) const;
    QStringList footerLines(int page) const;

private:
    struct Page {
        int firstRow = 0, rowCount = 0;
        int firstColumn = 0, columnCount = 0;
    };
    void paginate();
    double lineHeight(const QFont &f) const;
    double headerHeight() const;
    double footerHeight() const;

    GridSnapshot grid_;
    Settings settings_;
    QSizeF paper_;
    double rowHeight_ = 0;
    std::vector<Page> pages_;
};

class GridPrinter {
public:
    /// "MS Sans Serif", 8 points: printed with an installed font that has
    /// Chinese glyphs.
    static QFont defaultFont();
    GridPrinter();

    void setGrid(const QTableView *view) { grid_ = view; }
    QStringList &headerLines() { return headerLines_; }
    QStringList &footerLines() { return footerLines_; }
    void setHeaderFont(const QFont &f) { headerFont_ = f; }
    const QFont &headerFont() const { return headerFont_; }

    /// The pages of the grid with the present settings.
    std::unique_ptr<GridPrintDocument> document(const QString &kind, const QString &number, const QString &title) const;
    /// Opens the print preview through the output.
    void preview(report::ReportOutput &output, QWidget *parent, const QString &kind, const QString &number,
                 const QString &title);

private:
    const QTableView *grid_ = nullptr;
    QStringList headerLines_, footerLines_;
    QFont headerFont_, footerFont_;
};

/// Totals of the last fee query, printed in the list headers.
struct ListTotals {
    common::Money feeTotal;
    common::Money compensationTotal;
    long long visitCount = 0;
};

/// The fee summary list of the institution's fee query ("打印汇总明细信息").
void printFeeSummaryList(GridPrinter &printer, const QTableView *grid, const QString &institutionName,
                         const QString &start, const QString &end, const ListTotals &totals, const QDate &today,
                         report::ReportOutput &output, QWidget *parent);
/// The scheme office's list ("打印明细").
void printSchemeOfficeList(GridPrinter &printer, const QTableView *grid, const QString &institutionName,
                           const QString &start, const QString &end, const ListTotals &totals, const QDate &today,
                           report::ReportOutput &output, QWidget *parent);
/// The dispatch list of an approved delivery request; sets neither font
/// nor footer.
void printDispatchList(GridPrinter &printer, const QTableView *grid, const QString &deliveryNumber,
                       const QString &requestingInstitution, const QString &institutionName, const QDate &today,
                       report::ReportOutput &output, QWidget *parent);

/// The header and footer lines of the three jobs, as printed.
QStringList feeSummaryHeader(const QString &institutionName, const QString &start, const QString &end,
                             const ListTotals &totals);
QStringList schemeOfficeHeader(const QString &start, const QString &end, const ListTotals &totals);
QString listFooter(const QString &institutionName, const QDate &today);
QStringList dispatchHeader(const QString &deliveryNumber, const QString &requestingInstitution,
                           const QString &institutionName, const QDate &today);

} // namespace qlnb::ui
