/*
 * Turns a table view into printed pages. GridSnapshot::of copies the visible columns, titles,
 * widths and display text once, and the GridPrintDocument constructor paginates that copy into
 * pages, each holding a run of rows and a group of columns that fits the sheet width. paintPage
 * then draws the header lines, footer lines and ruled cells of one page. GridPrinter keeps its
 * header and footer lines and fonts between jobs and builds a fresh document from its current view
 * on each preview. The three print functions at the end fill those settings for one list each and
 * open the preview.
 */
#include "client/ui/gridprinter.h"

#include "common/format.h"
#include "report/output.h"

#include <QAbstractItemModel>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>

#include <algorithm>
#include <cmath>

namespace qlnb::ui {

namespace {

// Page geometry is kept in millimetres while drawing is in report pixels; every position below
// converts through this factor.
constexpr double kPxPerMm = report::kPxPerMm;
constexpr double kCellPad = 3; // text inset from the cell rules

// A font as the grid printer names it, printed with an installed font
// (Chinese glyphs included) of the same size at 96 dpi.
QFont printable(const QFont &f)
{
    report::FontStyle style;
    style.name = f.family().toStdString();
    // A font sized in pixels keeps that size; a point-sized one is converted at 96 dpi, so 8
    // points gives about 10.7 pixels.
    style.heightPx = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 96.0 / 72.0;
    // Value 1 marks bold and 2 italic, so a bold italic font gives 3.
    style.style = (f.bold() ? 1 : 0) | (f.italic() ? 2 : 0);
    return report::reportFont(style);
}

QString number(common::Money v)
{
    return QString::fromStdString(v.general());
}

QString withPage(QString line, int page)
{
    // Every "&[Page]" in the line becomes the one-based page number, so page index 0 prints 1.
    return line.replace(QLatin1String("&[Page]"), QString::number(page + 1));
}

} // namespace

GridSnapshot GridSnapshot::of(const QTableView &view)
{
    GridSnapshot g;
    g.font = view.font();
    const QAbstractItemModel *model = view.model();
    if (!model)
        return g;
    const QHeaderView *header = view.horizontalHeader();
    std::vector<int> logical;
    // Walks the header sections in visual order, so a column dragged on screen prints in its
    // screen position; logicalIndex maps each one back to its model column, and hidden columns are
    // dropped.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int col = header->logicalIndex(visual);
        if (col >= 0 && !view.isColumnHidden(col))
            logical.push_back(col);
    }
    for (int col : logical) {
        Column c;
        c.title = model->headerData(col, Qt::Horizontal, Qt::DisplayRole).toString();
        // The width is floored at 8 pixels, so a column shrunk to nothing still prints as a narrow
        // cell.
        c.width = std::max(8, view.columnWidth(col));
        g.columns.push_back(c);
    }
    const int rows = model->rowCount();
    g.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        QStringList cells;
        for (std::size_t i = 0; i < logical.size(); ++i) {
            const QModelIndex idx = model->index(r, logical[i]);
            cells << model->data(idx, Qt::DisplayRole).toString();
            // Alignment is read from the first row only and applied to the whole column; with no
            // rows, every column stays left-aligned.
            if (r == 0) {
                const QVariant align = model->data(idx, Qt::TextAlignmentRole);
                g.columns[i].alignRight = align.isValid() && (align.toInt() & Qt::AlignRight);
            }
        }
        g.rows.push_back(std::move(cells));
    }
    return g;
}

GridPrintDocument::GridPrintDocument(GridSnapshot grid, Settings settings)
    : grid_(std::move(grid)), settings_(std::move(settings)), paper_(settings_.paperMm)
{
    // Pages are fixed here, and paginate may turn paper_ to landscape; pageCount and paintPage
    // only read the result afterwards.
    paginate();
}

double GridPrintDocument::lineHeight(const QFont &f) const
{
    return QFontMetricsF(printable(f)).lineSpacing();
}

double GridPrintDocument::headerHeight() const
{
    // Line count times the font's line spacing, plus 8 pixels for the rule and its gaps; with no
    // lines this is still 8.
    return settings_.headerLines.size() * lineHeight(settings_.headerFont) + 8;
}

double GridPrintDocument::footerHeight() const
{
    return settings_.footerLines.size() * lineHeight(settings_.footerFont) + 8;
}

void GridPrintDocument::paginate()
{
    double total = 0;
    for (const auto &c : grid_.columns)
        total += c.width;
    const double margin = settings_.marginMm * kPxPerMm;
    // A grid wider than the portrait sheet is printed across it.
    if (total > paper_.width() * kPxPerMm - 2 * margin && paper_.height() > paper_.width())
        paper_ = paper_.transposed();
    // Recomputed after any turn: on A4 with 10 mm margins it is 190 mm worth of pixels in
    // portrait, or 277 mm in landscape.
    const double printableWidth = paper_.width() * kPxPerMm - 2 * margin;
    // A single column wider than the sheet is narrowed to it (its text is cut).
    for (auto &c : grid_.columns)
        c.width = std::min(c.width, printableWidth);

    // Column groups that fit the width; each goes on pages of its own.
    std::vector<std::pair<int, int>> groups;
    int first = 0;
    double width = 0;
    for (int i = 0; i < static_cast<int>(grid_.columns.size()); ++i) {
        const double w = grid_.columns[static_cast<std::size_t>(i)].width;
        // A column starts a new group when it would overflow the width, unless it is the group's
        // first, so every group holds at least one column. For example, widths 100, 90 and 120
        // against 200 give the groups (0,2) and (2,1).
        if (i > first && width + w > printableWidth) {
            groups.emplace_back(first, i - first);
            first = i;
            width = 0;
        }
        width += w;
    }
    // The last group is added after the loop; with no columns it is (0,0).
    groups.emplace_back(first, static_cast<int>(grid_.columns.size()) - first);

    // Four pixels of padding over the font's line spacing.
    rowHeight_ = lineHeight(grid_.font) + 4;
    const double body = paper_.height() * kPxPerMm - 2 * margin - headerHeight() - footerHeight();
    // One row height is kept back for the title row printed on every page, and at least one data
    // row goes on each page. For example, a 1000-pixel body with 20-pixel rows holds 49 data rows.
    const int perPage = std::max(1, static_cast<int>(std::floor((body - rowHeight_) / rowHeight_)));
    const int rows = static_cast<int>(grid_.rows.size());
    // Row bands are the outer loop and column groups the inner one, so every group of one band
    // prints before the next band. The r == 0 test gives an empty grid one page per group, each
    // with rowCount 0.
    for (int r = 0; r == 0 || r < rows; r += perPage)
        for (const auto &[c0, cn] : groups)
            pages_.push_back({r, std::min(perPage, rows - r), c0, cn});
}

QStringList GridPrintDocument::headerLines(int page) const
{
    QStringList out;
    for (const QString &l : settings_.headerLines)
        out << withPage(l, page);
    return out;
}

QStringList GridPrintDocument::footerLines(int page) const
{
    QStringList out;
    for (const QString &l : settings_.footerLines)
        out << withPage(l, page);
    return out;
}

void GridPrintDocument::paintPage(QPainter &p, int pageIndex) const
{
    // at() rejects an index outside the paginated pages by throwing std::out_of_range.
    const Page &page = pages_.at(static_cast<std::size_t>(pageIndex));
    const double margin = settings_.marginMm * kPxPerMm;
    const double left = margin, right = paper_.width() * kPxPerMm - margin;
    const double top = margin, bottom = paper_.height() * kPxPerMm - margin;
    QPen rule(Qt::black);
    rule.setWidthF(1);

    // Header lines, centred, over a rule.
    double y = top;
    const QFont headerFont = printable(settings_.headerFont);
    const double hl = lineHeight(settings_.headerFont);
    p.setFont(headerFont);
    p.setPen(Qt::black);
    for (const QString &line : headerLines(pageIndex)) {
        // A line wider than the page (a long institution name) is set
        // smaller until it fits, never cut at the edges.
        QFont fitted = headerFont;
        // Measured against the painter's device, so the fit uses the metrics of the printer or
        // preview rather than the screen's.
        const double wide = QFontMetricsF(headerFont, p.device()).horizontalAdvance(line);
        if (wide > right - left && wide > 0) {
            const double scale = (right - left) / wide * 0.98;
            if (headerFont.pixelSize() > 0)
                fitted.setPixelSize(std::max(1, static_cast<int>(headerFont.pixelSize() * scale)));
            else
                fitted.setPointSizeF(std::max(1.0, headerFont.pointSizeF() * scale));
        }
        p.setFont(fitted);
        p.drawText(QRectF(left, y, right - left, hl), Qt::AlignHCenter | Qt::AlignVCenter, line);
        y += hl;
    }
    // The unshrunk font is put back after the last header line.
    p.setFont(headerFont);
    // The 2 and 6 pixels around the rule add up to the 8 that headerHeight reserves.
    if (!settings_.headerLines.isEmpty()) {
        y += 2;
        p.setPen(rule);
        p.drawLine(QPointF(left, y), QPointF(right, y));
        y += 6;
    }

    // Footer line, centred, under a rule.
    const double fl = lineHeight(settings_.footerFont);
    // Footer lines are stacked upward from the bottom margin, with the rule 2 pixels above the
    // first of them.
    double fy = bottom - settings_.footerLines.size() * fl;
    if (!settings_.footerLines.isEmpty()) {
        p.setPen(rule);
        p.drawLine(QPointF(left, fy - 2), QPointF(right, fy - 2));
        p.setFont(printable(settings_.footerFont));
        p.setPen(Qt::black);
        for (const QString &line : footerLines(pageIndex)) {
            p.drawText(QRectF(left, fy, right - left, fl), Qt::AlignHCenter | Qt::AlignVCenter, line);
            fy += fl;
        }
    }

    // The grid: titles, then the page's rows, each cell ruled.
    const QFont body = printable(grid_.font);
    QFont titleFont = body;
    titleFont.setBold(true);
    // Each drawRow call, the title row included, moves the shared y down by one row height.
    auto drawRow = [&](const QStringList &cells, bool title) {
        double x = left;
        p.setFont(title ? titleFont : body);
        for (int i = 0; i < page.columnCount; ++i) {
            const auto &col = grid_.columns[static_cast<std::size_t>(page.firstColumn + i)];
            const QRectF cell(x, y, col.width, rowHeight_);
            p.setPen(rule);
            p.drawRect(cell);
            p.setPen(Qt::black);
            // Titles are centred; data cells follow the alignment the snapshot took for their
            // column.
            const int align = Qt::AlignVCenter | (title ? Qt::AlignHCenter : col.alignRight ? Qt::AlignRight : Qt::AlignLeft);
            p.save();
            // Clipping to the cell cuts text longer than the column instead of letting it run into
            // the next cell; save and restore keep the clip from reaching later cells.
            p.setClipRect(cell);
            // Cells are indexed by column position in the snapshot; value gives an empty string
            // for a missing index, so a short row prints blank cells.
            p.drawText(cell.adjusted(kCellPad, 0, -kCellPad, 0), align, cells.value(page.firstColumn + i));
            p.restore();
            x += col.width;
        }
        y += rowHeight_;
    };
    QStringList titles;
    // Titles of every column are collected, and drawRow picks the page's group out of them through
    // firstColumn.
    for (const auto &c : grid_.columns)
        titles << c.title;
    drawRow(titles, true);
    for (int r = 0; r < page.rowCount; ++r)
        drawRow(grid_.rows[static_cast<std::size_t>(page.firstRow + r)], false);
}

QFont GridPrinter::defaultFont()
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSizeF(8);
    return f;
}

GridPrinter::GridPrinter() : headerFont_(defaultFont()), footerFont_(defaultFont()) {}

std::unique_ptr<GridPrintDocument> GridPrinter::document(const QString &kind, const QString &number,
                                                         const QString &title) const
{
    // With no grid set, the empty snapshot still paginates to one page that holds only the header
    // and footer.
    GridSnapshot snapshot = grid_ ? GridSnapshot::of(*grid_) : GridSnapshot{};
    GridPrintDocument::Settings s;
    s.headerLines = headerLines_;
    s.headerFont = headerFont_;
    s.footerLines = footerLines_;
    s.footerFont = footerFont_;
    s.kind = kind;
    s.number = number;
    s.title = title;
    return std::make_unique<GridPrintDocument>(std::move(snapshot), std::move(s));
}

void GridPrinter::preview(report::ReportOutput &output, QWidget *parent, const QString &kind, const QString &number,
                          const QString &title)
{
    // The document is destroyed when this function returns, so it lives only as long as
    // output.preview runs.
    auto doc = document(kind, number, title);
    output.preview(*doc, parent);
}

QStringList feeSummaryHeader(const QString &institutionName, const QString &start, const QString &end,
                             const ListTotals &t)
{
    // The third line carries the totals; schemeOfficeHeader takes it from here by index 2.
    return {QStringLiteral("柘岭县新型农村合作医疗门诊补偿统计汇总明细报表"),
            QStringLiteral("定点机构名称： ") + institutionName + QStringLiteral("    数据日期：") + start +
                QStringLiteral(" 至 ") + end + QString(11, QLatin1Char(' ')),
            QStringLiteral(" 总金额：") + number(t.feeTotal) + QStringLiteral("元") + QStringLiteral("  补偿总金额： ") +
                number(t.compensationTotal) + QStringLiteral("元") + QStringLiteral("  补偿总人次： ") +
                QString::number(t.visitCount) + QStringLiteral("人") + QString(12, QLatin1Char(' '))};
}

QStringList schemeOfficeHeader(const QString &start, const QString &end, const ListTotals &t)
{
    QStringList lines{QStringLiteral("柘岭县新型农村合作医疗门诊统筹补偿统计汇总明细报表"),
                      QStringLiteral(" 数据日期：") + start + QStringLiteral(" 至 ") + end,
                      feeSummaryHeader({}, {}, {}, t).at(2)};
    lines[2].chop(1); // eleven spaces at the end, not twelve
    return lines;
}

QString listFooter(const QString &institutionName, const QDate &today)
{
    // "&[Page]" is kept literally, for withPage to fill on each page.
    return QStringLiteral("制表人：") + institutionName + QStringLiteral("      制表日期：") +
           today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("    第&[Page]页");
}

QStringList dispatchHeader(const QString &deliveryNumber, const QString &requestingInstitution,
                           const QString &institutionName, const QDate &today)
{
    // The empty second line prints as a blank line and still counts in headerHeight.
    return {QStringLiteral("药品配送清单"), QString(),
            QStringLiteral("配送单号：") + deliveryNumber + QStringLiteral("   定点机构名称：") + requestingInstitution +
                QStringLiteral("   打印：") + institutionName + QStringLiteral("   打印日期：") +
                today.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("   第&[Page]页")};
}

namespace {

QFont listHeaderFont()
{
    QFont f(QStringLiteral("宋体"));
    f.setPointSizeF(12);
    f.setBold(true);
    return f;
}

} // namespace

void printFeeSummaryList(GridPrinter &printer, const QTableView *grid, const QString &institutionName,
                         const QString &start, const QString &end, const ListTotals &totals, const QDate &today,
                         report::ReportOutput &output, QWidget *parent)
{
    // This job sets the grid, the header lines, the header font and the footer, replacing what an
    // earlier job left.
    printer.setGrid(grid);
    printer.headerLines() = feeSummaryHeader(institutionName, start, end, totals);
    printer.setHeaderFont(listHeaderFont());
    printer.footerLines() = QStringList{listFooter(institutionName, today)};
    printer.preview(output, parent, QStringLiteral("feelist"), {}, QStringLiteral("汇总明细报表"));
}

void printSchemeOfficeList(GridPrinter &printer, const QTableView *grid, const QString &institutionName,
                           const QString &start, const QString &end, const ListTotals &totals, const QDate &today,
                           report::ReportOutput &output, QWidget *parent)
{
    printer.setGrid(grid);
    printer.headerLines() = schemeOfficeHeader(start, end, totals);
    printer.setHeaderFont(listHeaderFont());
    printer.footerLines() = QStringList{listFooter(institutionName, today)};
    printer.preview(output, parent, QStringLiteral("schemelist"), {}, QStringLiteral("统筹补偿汇总明细报表"));
}

void printDispatchList(GridPrinter &printer, const QTableView *grid, const QString &deliveryNumber,
                       const QString &requestingInstitution, const QString &institutionName, const QDate &today,
                       report::ReportOutput &output, QWidget *parent)
{
    printer.setGrid(grid);
    printer.headerLines() = dispatchHeader(deliveryNumber, requestingInstitution, institutionName, today);
    printer.footerLines() = QStringList{}; // its own, empty: not what an earlier list left
    printer.preview(output, parent, QStringLiteral("dispatch"), deliveryNumber, QStringLiteral("药品配送清单 ") + deliveryNumber);
}

} // namespace qlnb::ui
