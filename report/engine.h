#pragma once
// Laying a filled template out on pages and painting them.
//
// Preparing a report places its bands by type: the report title once, the
// page header at the top and the page footer at the bottom of every page,
// headers before the data rows, one data band per row of its dataset (with
// its detail bands after each row), footers after the rows and the summary
// at the end. A band that does not fit above the page footer starts a new
// page; a page with open-ended height grows instead. Text expressions are
// resolved while the bands are placed; the page number and page count
// once every page is known.

#include "report/fillers.h"

#include <QDateTime>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPainter;
class QFont;

namespace report {

/// Anything printed on pages: a prepared report, a grid printout. The
/// output services (preview, printer, PDF) print through this.
class PrintDocument {
public:
    virtual ~PrintDocument() = default;
    virtual int pageCount() const = 0;
    /// Paper size of a page in millimetres (as it stands, landscape pages
    /// wider than high).
    virtual QSizeF pageSizeMm(int page) const = 0;
    /// True when the page goes to the printer turned (the template says
    /// landscape), whatever its shape.
    virtual bool pageLandscape(int page) const { (void)page; return false; }
    /// Paints a page. The painter's unit is the template pixel (1/96 inch)
    /// and its origin the paper's top left corner.
    virtual void paintPage(QPainter &painter, int page) const = 0;
    /// What the print is ("slip", "invoice", "grid" ...) and its number,
    /// naming archived PDFs; the title captions the preview.
    virtual QString kind() const = 0;
    virtual QString number() const { return {}; }
    virtual QString title() const = 0;
};

struct PrepareOptions {
    /// The [Date] and [Time] of the print.
    QDateTime now = QDateTime::currentDateTime();
    /// Values of expressions the engine cannot resolve itself (report
    /// variables, host values such as ["Total"]); receives the text inside
    /// the brackets. Unresolved expressions print empty.
    std::function<std::optional<std::string>(std::string_view)> hostValue;
};

class PreparedReport : public PrintDocument {
public:
    struct Item {
        const ReportObject *object = nullptr;
        QRectF rect; ///< on the paper, template pixels
        QString text; ///< memos: the resolved text (page markers still in)
    };
    struct Page {
        QSizeF sizeMm;
        bool landscape = false;
        std::vector<Item> items;
    };

    int pageCount() const override { return static_cast<int>(pages_.size()); }
    QSizeF pageSizeMm(int page) const override { return pages_.at(static_cast<std::size_t>(page)).sizeMm; }
    bool pageLandscape(int page) const override { return pages_.at(static_cast<std::size_t>(page)).landscape; }
    void paintPage(QPainter &painter, int page) const override;
    QString kind() const override { return QString::fromStdString(job_->kind); }
    QString number() const override { return QString::fromStdString(job_->number); }
    QString title() const override { return QString::fromStdString(job_->title); }

    const std::vector<Page> &pages() const { return pages_; }
    /// The text of every box on a page, with page numbers resolved, in
    /// placing order (for tests and tools).
    QStringList pageTexts(int page) const;
    /// The template's warnings and those of preparing (unbound datasets,
    /// expressions that could not be resolved).
    const std::vector<std::string> &warnings() const { return warnings_; }

private:
    friend class Layouter;
    friend std::unique_ptr<PreparedReport> prepare(ReportJob job, const PrepareOptions &options);
    QString resolvePageMarkers(const QString &text, int page) const;

    std::shared_ptr<const ReportJob> job_;
    std::vector<Page> pages_;
    std::vector<std::string> warnings_;
};

/// Lays the job out. Never fails on a template that loaded: what cannot be
/// drawn is skipped (and named in the warnings).
std::unique_ptr<PreparedReport> prepare(ReportJob job, const PrepareOptions &options = {});

/// The installed font that a template's font name prints with: the named
/// family when installed, else the CJK font installed with the system, so
/// Chinese text always has glyphs.
QFont reportFont(const FontStyle &style);
/// The family that holds the Chinese glyphs of every print.
QString cjkFontFamily();

/// Formats a value by a text box's display format (numeric "%2.2f",
/// "%g", "%2.2n", "#,##0.00"); other values and kinds are kept.
std::string applyDisplayFormat(const std::string &value, const ReportObject &object);

} // namespace report
