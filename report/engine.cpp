/*
 * Lays out a report's pages and paints them with Qt. prepare moves the job into a PreparedReport
 * and runs a Layouter. The Layouter walks the bands of each non-subreport page in order of kind,
 * places data bands once per row of their bound DataSource, evaluates the bracketed expressions in
 * memo texts, and records each visible object with its rectangle, starting a new page when a band
 * does not fit. Page-number expressions leave markers that resolvePageMarkers fills in when
 * pageTexts or paintPage reads a page. paintPage draws the recorded items. Fixed limits cap the
 * pages, items and page length, and add a warning when reached.
 */
#include "report/engine.h"

#include "common/format.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace report {

namespace {

// Page numbers are known only when every page is laid out: texts keep a
// marker (a private-use character and a letter) until they are painted.
const QChar kMarker(0xE000);
// fromUtf8 removes the marker character from all template and data text, so the only markers that
// reach resolvePageMarkers are the ones evaluate inserts.
const QString kPageMarker = QString(kMarker) + QLatin1Char('P');
const QString kTotalMarker = QString(kMarker) + QLatin1Char('T');

constexpr std::size_t kMaxPages = 10000;
constexpr std::size_t kMaxItems = 2000000;
constexpr double kMaxPageMm = 5000;

// Rgb holds 0xRRGGBB; for example 0x336699 gives red 0x33, green 0x66 and blue 0x99.
QColor toColor(Rgb rgb)
{
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The order of the BandKind enumerators is the order in which layoutPage sorts and prints bands.
int bandRank(BandKind k)
{
    return static_cast<int>(k);
}

QString fromUtf8(const std::string &s)
{
    QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    q.remove(kMarker);
    return q;
}

int textFlags(const ReportObject &o)
{
    int f = 0;
    switch (o.hAlign) {
    case HAlign::Left: f |= Qt::AlignLeft; break;
    case HAlign::Center: f |= Qt::AlignHCenter; break;
    case HAlign::Right: f |= Qt::AlignRight; break;
    case HAlign::Block: f |= Qt::AlignJustify; break;
    }
    switch (o.vAlign) {
    case VAlign::Top: f |= Qt::AlignTop; break;
    case VAlign::Center: f |= Qt::AlignVCenter; break;
    case VAlign::Bottom: f |= Qt::AlignBottom; break;
    }
    if (o.wordWrap)
        f |= Qt::TextWordWrap;
    return f;
}

QString displayText(QString text)
{
    // Line breaks are CR LF in templates.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // CR LF pairs are replaced first, so "a\r\nb" gets one break rather than two; any lone CR left
    // over then becomes a break.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Style codes 1 to 4 pick dash patterns; any other value draws a solid line.
Qt::PenStyle penStyle(int style)
{
    switch (style) {
    case 1: return Qt::DashLine;
    case 2: return Qt::DotLine;
    case 3: return Qt::DashDotLine;
    case 4: return Qt::DashDotDotLine;
    default: return Qt::SolidLine;
    }
}

} // namespace

QString cjkFontFamily()
{
    // The family is chosen once per process from a fixed preference list of installed fonts. If
    // none of them is installed, the first name is still returned.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char *name : {"WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Serif CJK SC", "AR PL UMing CN",
                                 "Droid Sans Fallback"})
            if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive))
                return QString::fromLatin1(name);
        return QString::fromLatin1("WenQuanYi Zen Hei");
    }();
    return family;
}

QFont reportFont(const FontStyle &style)
{
    // The cache maps each template font name to its resolved family, so the font database is
    // searched only once per name.
    static std::map<std::string, QString> cache;
    auto it = cache.find(style.name);
    if (it == cache.end()) {
        QString wanted = fromUtf8(style.name).trimmed();
        QString family = cjkFontFamily();
        // Windows fonts (宋体, 黑体, Arial, MS Sans Serif ...) are rarely
        // installed here; an installed family of the same name is used.
        if (!wanted.isEmpty() && QFontDatabase::families().contains(wanted, Qt::CaseInsensitive))
            family = wanted;
        it = cache.emplace(style.name, family).first;
    }
    QFont f;
    // The CJK family comes second as a fallback for characters the chosen family lacks.
    f.setFamilies({it->second, cjkFontFamily()});
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(style.heightPx))));
    // Style bits: 1 is bold, 2 italic, 4 underline and 8 strike-out.
    f.setBold(style.style & 1);
    f.setItalic(style.style & 2);
    f.setUnderline(style.style & 4);
    f.setStrikeOut(style.style & 8);
    // neededHeight and drawMemo both build their font here, so measuring and painting use the same
    // settings.
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setKerning(false);
    return f;
}

std::string applyDisplayFormat(const std::string &value, const ReportObject &o)
{
    // Only numeric display kinds that have a format change the text. A value that does not parse
    // as a finite number prints unchanged.
    if (o.displayKind != "fkNumeric" || o.displayFormat.empty())
        return value;
    auto number = common::parseNumber(value);
    if (!number || !std::isfinite(*number))
        return value;
    const std::string &fmt = o.displayFormat;
    int decimals = -1;
    bool thousands = false, general = false;
    // A printf-style format takes its precision after the point and its conversion from the last
    // letter: g is general, d gives no decimals, n adds thousands separators, and f or e give
    // fixed decimals. Any other letter leaves the value alone, and a missing precision means 2.
    // For example, "%.1n" turns 1234.56 into "1,234.6".
    if (fmt[0] == '%') {
        const char conv = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt.back())));
        auto dot = fmt.find('.');
        if (dot != std::string::npos)
            decimals = std::atoi(fmt.c_str() + dot + 1);
        if (conv == 'g')
            general = true;
        else if (conv == 'd')
            decimals = 0;
        else if (conv == 'n')
            thousands = true;
        else if (conv != 'f' && conv != 'e')
            return value;
        if (decimals < 0)
            decimals = 2;
    } else {
        // For a picture format, decimals are the 0 or # characters right after the point, and a
        // comma before the point turns on grouping; "#,##0.00" gives 2 decimals with separators.
        // Without a point, dot is npos, so any comma counts.
        auto dot = fmt.find('.');
        decimals = 0;
        if (dot != std::string::npos)
            for (std::size_t i = dot + 1; i < fmt.size() && (fmt[i] == '0' || fmt[i] == '#'); ++i)
                ++decimals;
        thousands = fmt.find(',') < dot;
    }
    std::string out;
    if (general) {
        out = common::formatGeneral(*number);
    } else {
        decimals = std::clamp(decimals, 0, 15);
        // With at most 15 decimals, %f of the largest finite double needs about 330 characters,
        // which fits in 400.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, *number);
        out = buf;
        if (thousands) {
            std::size_t start = out[0] == '-' ? 1 : 0;
            std::size_t end = out.find('.');
            if (end == std::string::npos)
                end = out.size();
            // Commas are inserted every three digits, leftwards from the point, and never before
            // the sign: "-1234567.50" becomes "-1,234,567.50".
            for (std::size_t i = end; i > start + 3; i -= 3)
                out.insert(i - 3, ",");
        }
    }
    if (o.displayDecimalSeparator != '.') {
        // Only the last point is replaced; after grouping, that is the decimal point.
        if (auto p = out.rfind('.'); p != std::string::npos)
            out[p] = o.displayDecimalSeparator;
    }
    return out;
}

// Holds the layout state of one prepare call. layoutPage resets the per-page fields for each
// template page, and y_ is the running vertical position in pixels on the current output page.
class Layouter {
public:
    Layouter(PreparedReport &out, const ReportJob &job, const PrepareOptions &options)
        : out_(out), job_(job), options_(options)
    {
    }

    void run()
    {
        for (const ReportPage &page : job_.report.pages()) {
            if (page.subreportTarget)
                continue;
            layoutPage(page);
        }
        if (out_.pages_.empty()) {
            // Every page was a subreport target: print an empty first page
            // rather than nothing.
            const ReportPage &p = job_.report.pages().front();
            out_.pages_.push_back({QSizeF(p.paperWidth, p.paperHeight), p.landscape, {}});
        }
    }

private:
    // rows gives the current row of each dataset being iterated; line is the 1-based row number
    // printed by [Line#].
    struct Context {
        std::map<std::string, int> rows; // dataset name (lower case) -> current row
        int line = 0;
    };

    void warn(std::string w)
    {
        // Warnings are deduplicated, so a problem hit once per row is reported only once.
        if (std::find(out_.warnings_.begin(), out_.warnings_.end(), w) == out_.warnings_.end())
            out_.warnings_.push_back(std::move(w));
    }

    void layoutPage(const ReportPage &page)
    {
        page_ = &page;
        left_ = page.leftMargin * kPxPerMm;
        top_ = page.topMargin * kPxPerMm;
        bottom_ = (page.paperHeight - page.bottomMargin) * kPxPerMm;

        std::vector<const Band *> bands;
        for (const Band &b : page.bands)
            bands.push_back(&b);
        // Bands are sorted stably by kind, then by their top, so bands of the same kind print in
        // their designed vertical order.
        std::stable_sort(bands.begin(), bands.end(), [](const Band *a, const Band *b) {
            return bandRank(a->kind) != bandRank(b->kind) ? bandRank(a->kind) < bandRank(b->kind) : a->top < b->top;
        });
        auto ofKind = [&](std::initializer_list<BandKind> kinds) {
            std::vector<const Band *> r;
            for (const Band *b : bands)
                if (std::find(kinds.begin(), kinds.end(), b->kind) != kinds.end())
                    r.push_back(b);
            return r;
        };
        pageHeaders_ = ofKind({BandKind::PageHeader, BandKind::ColumnHeader});
        pageFooters_ = ofKind({BandKind::ColumnFooter, BandKind::PageFooter});
        // The height of the column and page footers is reserved at the bottom of every page of
        // this template page.
        footerSpace_ = 0;
        for (const Band *b : pageFooters_)
            footerSpace_ += b->height;

        Context ctx;
        startPage(ctx);
        for (const Band *b : ofKind({BandKind::ReportTitle}))
            place(*b, ctx);
        for (const Band *b : ofKind({BandKind::Header, BandKind::GroupHeader}))
            place(*b, ctx);
        auto masters = ofKind({BandKind::MasterData});
        auto details = ofKind({BandKind::DetailData, BandKind::SubdetailData});
        if (masters.empty()) {
            // Detail bands without a master print their rows once.
            for (const Band *d : details)
                placeRows(*d, ctx, {});

        }
        // Every row of every detail band is placed after each master row; the detail rows are not
        // narrowed by the master row.
        for (const Band *m : masters)
            placeRows(*m, ctx, details);
        for (const Band *b : ofKind({BandKind::GroupFooter, BandKind::Footer}))
            place(*b, ctx);
        for (const Band *b : ofKind({BandKind::ReportSummary}))
            place(*b, ctx);
        endPage(ctx);
    }

    int rowsOf(const Band &b)
    {
        // A band without a dataset repeats its own rowCount times. A dataset name with no binding
        // gives zero rows and a warning.
        if (b.dataSetName.empty())
            return b.rowCount;
        const DataSource *src = job_.bindings.find(b.dataSetName);
        if (!src) {
            warn("数据带 " + b.name + " 的数据集 " + b.dataSetName + " 没有数据，不打印。");
            return 0;
        }
        return src->rowCount();
    }

    void placeRows(const Band &band, Context &ctx, const std::vector<const Band *> &details)
    {
        const int n = rowsOf(band);
        const std::string key = common::toLowerAscii(band.dataSetName);
        for (int r = 0; r < n && !overBudget(); ++r) {
            // The row is keyed by the lower-cased dataset name, which is how fieldValue looks it
            // up.
            ctx.rows[key] = r;
            ctx.line = r + 1;
            place(band, ctx);
            for (const Band *d : details) {
                const int dn = rowsOf(*d);
                const std::string dkey = common::toLowerAscii(d->dataSetName);
                // A copy is used so that detail rows and line numbers do not change the master's
                // context, while the master's current row stays visible to detail objects.
                Context dctx = ctx;
                for (int dr = 0; dr < dn && !overBudget(); ++dr) {
                    dctx.rows[dkey] = dr;
                    dctx.line = dr + 1;
                    place(*d, dctx);
                }
            }
        }
        // After the rows are placed, later bands print [Line#] as 0.
        ctx.line = 0;
    }

    void startPage(Context &ctx)
    {
        out_.pages_.push_back({QSizeF(page_->paperWidth, page_->paperHeight), page_->landscape, {}});
        y_ = top_;
        bodyOnPage_ = false;
        // Pages from every template page collect in pages_, so first is true only on the very
        // first page of the whole report.
        const bool first = out_.pages_.size() == 1;
        for (const Band *b : pageHeaders_)
            if (!first || b->printOnFirstPage)
                put(*b, ctx, bandHeight(*b, ctx));
        // Page-level objects are repeated on every new page, positioned from the margins.
        for (const ReportObject &o : page_->objects)
            putObject(o, left_, top_, ctx, 0);
    }

    void endPage(Context &ctx)
    {
        // Footers sit at the fixed bottom area, or, on an endless page, directly under the
        // content.
        double y = page_->endlessHeight ? y_ : bottom_ - footerSpace_;
        y_ = y;
        for (const Band *b : pageFooters_)
            put(*b, ctx, b->height);
        if (page_->endlessHeight) {
            // An endless page gets the content height in millimetres plus the bottom margin,
            // capped at kMaxPageMm and at least 10 mm. The negated comparison also caps a NaN
            // height.
            double heightMm = y_ / kPxPerMm + page_->bottomMargin;
            if (!(heightMm <= kMaxPageMm)) {
                heightMm = kMaxPageMm;
                warn("页面长度超过 " + std::to_string(static_cast<int>(kMaxPageMm)) + " 毫米，超出部分不打印。");
            }
            out_.pages_.back().sizeMm.setHeight(std::max(heightMm, 10.0));
        }
    }

    void place(const Band &band, Context &ctx, int depth = 0)
    {
        if (band.kind == BandKind::Other || band.kind == BandKind::Overlay || overBudget())
            return;
        const double h = bandHeight(band, ctx);
        // This is only a warning: the band is still placed, and it is clipped when printed.
        if (!page_->endlessHeight && h > bottom_ - footerSpace_ - top_ - headerSpace())
            warn("数据带 " + band.name + " 比一页还高，超出页面的部分不打印。");
        // A break happens only once body content is on the page, so a band taller than a page goes
        // alone on a fresh page instead of breaking again and again. The 0.01 allows for rounding.
        const bool needBreak = bodyOnPage_ && (band.startNewPage || (!page_->endlessHeight && y_ + h > bottom_ - footerSpace_ + 0.01));
        if (needBreak) {
            endPage(ctx);
            startPage(ctx);
        }
        put(band, ctx, h);
        ++bands_;
        bodyOnPage_ = true;
        // The named child band follows its parent. The depth limit of 16 stops chains that refer
        // back to themselves.
        if (!band.childName.empty() && depth < 16) {
            for (const Band &c : page_->bands)
                if (c.kind == BandKind::Child && common::equalsIgnoreCase(c.name, band.childName)) {
                    place(c, ctx, depth + 1);
                    break;
                }
        }
    }

    // A damaged template (rows within rows, thousands of boxes) must not
    // make a print that never ends: past these sizes the rest is left out.
    bool overBudget()
    {
        // Once a limit is passed, every later call returns true, and the repeated warning is
        // deduplicated.
        if (out_.pages_.size() <= kMaxPages && items_ <= kMaxItems && bands_ <= kMaxItems)
            return false;
        warn("报表超过 " + std::to_string(kMaxPages) + " 页或 " + std::to_string(kMaxItems) + " 个对象，其余部分不打印。");
        return true;
    }

    double headerSpace() const
    {
        double h = 0;
        for (const Band *b : pageHeaders_)
            h += b->height;
        return h;
    }

    void put(const Band &band, const Context &ctx, double height)
    {
        for (const ReportObject &o : band.objects)
            putObject(o, left_, y_, ctx, band.stretched ? height : 0);
        y_ += height;
    }

    void putObject(const ReportObject &o, double x0, double y0, const Context &ctx, double /*bandHeight*/)
    {
        if (!o.visible || o.kind == ObjectKind::Other)
            return;
        PreparedReport::Item item;
        item.object = &o;
        // The rectangle is in page pixels: the band's origin plus the object's offset.
        item.rect = QRectF(x0 + o.left, y0 + o.top, o.width, o.height);
        if (o.kind == ObjectKind::Memo) {
            item.text = evaluate(o, ctx);
            // Stretching memos grow to fit their text but never shrink below the designed height.
            if (o.stretch)
                item.rect.setHeight(std::max(o.height, neededHeight(o, item.text)));
        }
        out_.pages_.back().items.push_back(std::move(item));
        ++items_;
    }

    double bandHeight(const Band &band, const Context &ctx)
    {
        double h = band.height;
        if (!band.stretched)
            return h;
        // Memo texts are evaluated here to size the band and evaluated again when the band is
        // placed; warn keeps any warnings from appearing twice.
        for (const ReportObject &o : band.objects)
            if (o.kind == ObjectKind::Memo && o.stretch && o.visible)
                h = std::max(h, o.top + neededHeight(o, evaluate(o, ctx)));
        return h;
    }

    static double neededHeight(const ReportObject &o, const QString &text)
    {
        // Empty text needs no height, so the designed height is kept.
        if (text.isEmpty())
            return 0;
        QFontMetricsF fm(reportFont(o.font));
        const double w = std::max(1.0, o.width - 2 * o.gapX);
        // The text is measured in a box of near-unlimited height, with vertical alignment removed
        // and the horizontal gaps taken from the width. The result adds both vertical gaps plus 1
        // pixel.
        QRectF r = fm.boundingRect(QRectF(0, 0, w, 1e7), textFlags(o) & ~Qt::AlignVertical_Mask, displayText(text));
        return r.height() + 2 * o.gapY + 1;
    }

    std::string fieldValue(const std::string &dataset, const std::string &field, const Context &ctx)
    {
        const DataSource *src = job_.bindings.find(dataset);
        if (!src) {
            warn("数据集 " + dataset + " 没有数据，[" + dataset + ".\"" + field + "\"] 打印为空。");
            return {};
        }
        auto it = ctx.rows.find(common::toLowerAscii(dataset));
        // A dataset that is not being iterated is read at row 0.
        const int row = it == ctx.rows.end() ? 0 : it->second;
        auto v = src->value(row, field);
        if (!v) {
            warn("数据集 " + dataset + " 中没有字段“" + field + "”，打印为空。");
            return {};
        }
        return *v;
    }

    std::string evaluateExpression(std::string expr, const ReportObject &o, const Context &ctx, bool &pageToken)
    {
        expr = common::trimmed(expr);
        if (expr.size() >= 2 && expr.front() == '<' && expr.back() == '>')
            expr = expr.substr(1, expr.size() - 2);
        const std::string lower = common::toLowerAscii(expr);
        if (lower == "page#" || lower == "page") {
            pageToken = true;
            return kPageMarker.toStdString();
        }
        if (lower == "totalpages#" || lower == "totalpages") {
            pageToken = true;
            return kTotalMarker.toStdString();
        }
        if (lower == "line#" || lower == "line")
            return std::to_string(ctx.line);
        if (lower == "date")
            return options_.now.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
        if (lower == "time")
            return options_.now.toString(QStringLiteral("HH:mm:ss")).toStdString();
        // dataset."field"
        if (auto dot = expr.find(".\""); dot != std::string::npos && expr.back() == '"' && dot > 0 &&
                                          expr.size() > dot + 2) {
            std::string ds = common::trimmed(expr.substr(0, dot));
            std::string field = expr.substr(dot + 2, expr.size() - dot - 3);
            return applyDisplayFormat(fieldValue(ds, field, ctx), o);
        }
        // Any other expression goes to the host's callback, if one is set; otherwise it prints
        // empty with a warning.
        if (options_.hostValue)
            if (auto v = options_.hostValue(expr))
                return applyDisplayFormat(*v, o);
        warn("文本框 " + o.name + " 的表达式 [" + expr + "] 无法计算，打印为空。");
        return {};
    }

    QString evaluate(const ReportObject &o, const Context &ctx)
    {
        // A memo with no text but with a data field prints that field with its display format.
        if (o.text.empty() && !o.dataField.empty())
            return fromUtf8(applyDisplayFormat(fieldValue(o.dataSetName, o.dataField, ctx), o));
        if (!o.allowExpressions)
            return fromUtf8(o.text);
        const std::string &t = o.text;
        std::string out;
        QString result;
        bool pageToken = false;
        std::size_t i = 0;
        while (i < t.size()) {
            std::size_t open = t.find('[', i);
            if (open == std::string::npos) {
                out.append(t, i, std::string::npos);
                break;
            }
            // The matching bracket, allowing brackets inside.
            int depth = 0;
            std::size_t close = std::string::npos;
            for (std::size_t k = open; k < t.size(); ++k) {
                if (t[k] == '[')
                    ++depth;
                else if (t[k] == ']' && --depth == 0) {
                    close = k;
                    break;
                }
            }
            if (close == std::string::npos) {
                out.append(t, i, std::string::npos);
                break;
            }
            out.append(t, i, open - i);
            std::string value = evaluateExpression(t.substr(open + 1, close - open - 1), o, ctx, pageToken);
            // Page markers are added with fromStdString rather than fromUtf8, because fromUtf8
            // would strip the marker character.
            if (pageToken) {
                result += fromUtf8(out);
                out.clear();
                result += QString::fromStdString(value);
                pageToken = false;
            } else {
                out += value;
            }
            i = close + 1;
        }
        result += fromUtf8(out);
        // With hideZeros set, a whole text that parses as zero prints as nothing.
        if (o.hideZeros) {
            auto n = common::parseNumber(result.toStdString());
            if (n && *n == 0)
                return {};
        }
        return result;
    }

    PreparedReport &out_;
    const ReportJob &job_;
    const PrepareOptions &options_;
    const ReportPage *page_ = nullptr;
    std::vector<const Band *> pageHeaders_, pageFooters_;
    double footerSpace_ = 0;
    double left_ = 0, top_ = 0, bottom_ = 0, y_ = 0;
    bool bodyOnPage_ = false;
    std::size_t items_ = 0, bands_ = 0;
};

std::unique_ptr<PreparedReport> prepare(ReportJob job, const PrepareOptions &options)
{
    auto report = std::make_unique<PreparedReport>();
    // The job is owned by the report, so the ReportObject pointers in its items stay valid for as
    // long as the PreparedReport lives. The warnings start with the template's own.
    report->job_ = std::make_shared<const ReportJob>(std::move(job));
    report->warnings_ = report->job_->report.warnings();
    Layouter(*report, *report->job_, options).run();
    return report;
}

// page is 0-based; on page index 2 of 5, the page marker becomes "3" and the total marker becomes
// "5".
QString PreparedReport::resolvePageMarkers(const QString &text, int page) const
{
    if (!text.contains(kMarker))
        return text;
    QString t = text;
    t.replace(kPageMarker, QString::number(page + 1));
    t.replace(kTotalMarker, QString::number(pageCount()));
    t.remove(kMarker);
    return t;
}

QStringList PreparedReport::pageTexts(int page) const
{
    QStringList texts;
    // at() throws for a page index out of range.
    for (const Item &item : pages_.at(static_cast<std::size_t>(page)).items)
        if (item.object->kind == ObjectKind::Memo)
            texts << resolvePageMarkers(item.text, page);
    return texts;
}

namespace {

void drawFrame(QPainter &p, const QRectF &r, const FrameStyle &f)
{
    // Side bits: 1 is left, 2 right, 4 top and 8 bottom. The pen is at least 0.1 wide.
    if (f.sides == 0)
        return;
    QPen pen(toColor(f.color));
    pen.setWidthF(std::max(0.1, f.width));
    pen.setStyle(penStyle(f.style));
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (f.sides & 1) p.drawLine(r.topLeft(), r.bottomLeft());
    if (f.sides & 2) p.drawLine(r.topRight(), r.bottomRight());
    if (f.sides & 4) p.drawLine(r.topLeft(), r.topRight());
    if (f.sides & 8) p.drawLine(r.bottomLeft(), r.bottomRight());
}

void drawMemo(QPainter &p, const ReportObject &o, const QRectF &r, const QString &text)
{
    if (o.fill)
        p.fillRect(r, toColor(*o.fill));
    if (!text.isEmpty()) {
        p.save();
        // The clip is the memo's rectangle plus one pixel. The frame is drawn after restore, so it
        // is not clipped.
        p.setClipRect(r.adjusted(-1, -1, 1, 1));
        p.setFont(reportFont(o.font));
        p.setPen(toColor(o.font.color));
        QRectF inner = r.adjusted(o.gapX, o.gapY, -o.gapX, -o.gapY);
        // Only odd multiples of 90 degrees rotate: the painter turns about the centre and the
        // inner box swaps width and height. Other angles are drawn unrotated.
        if (std::fmod(std::fabs(o.rotation), 180.0) == 90.0) {
            p.translate(r.center());
            p.rotate(-o.rotation);
            inner = QRectF(-r.height() / 2 + o.gapY, -r.width() / 2 + o.gapX, r.height() - 2 * o.gapY, r.width() - 2 * o.gapX);
        }
        p.drawText(inner, textFlags(o), displayText(text));
        p.restore();
    }
    drawFrame(p, r, o.frame);
}

void drawShape(QPainter &p, const ReportObject &o, const QRectF &r)
{
    QPen pen(toColor(o.frame.color));
    pen.setWidthF(std::max(0.1, o.frame.width));
    pen.setStyle(penStyle(o.frame.style));
    p.setPen(pen);
    p.setBrush(o.fill ? QBrush(toColor(*o.fill)) : QBrush(Qt::NoBrush));
    switch (o.shape) {
    case ShapeKind::Rectangle: p.drawRect(r); break;
    case ShapeKind::RoundRectangle: {
        // The corner radius is one eighth of the shorter side.
        double radius = std::min(r.width(), r.height()) / 8;
        p.drawRoundedRect(r, radius, radius);
        break;
    }
    case ShapeKind::Ellipse: p.drawEllipse(r); break;
    case ShapeKind::Triangle:
        p.drawPolygon(QPolygonF({QPointF(r.center().x(), r.top()), r.bottomRight(), r.bottomLeft()}));
        break;
    case ShapeKind::Diamond:
        p.drawPolygon(QPolygonF({QPointF(r.center().x(), r.top()), QPointF(r.right(), r.center().y()),
                                 QPointF(r.center().x(), r.bottom()), QPointF(r.left(), r.center().y())}));
        break;
    case ShapeKind::Diagonal1: p.drawLine(r.bottomLeft(), r.topRight()); break;
    case ShapeKind::Diagonal2: p.drawLine(r.topLeft(), r.bottomRight()); break;
    }
}

void drawPicture(QPainter &p, const ReportObject &o, const QRectF &r)
{
    if (!o.image.empty()) {
        QImage img;
        // An image that QImage cannot decode leaves only the frame.
        if (img.loadFromData(reinterpret_cast<const uchar *>(o.image.data()), static_cast<int>(o.image.size()))) {
            QRectF target = r;
            // An unstretched image keeps its pixel size, at the top-left or centred. A stretched
            // one scales to fit while keeping its aspect ratio when asked, or otherwise fills the
            // rectangle; either way it is clipped to the rectangle.
            if (!o.stretched) {
                target = QRectF(r.topLeft(), QSizeF(img.width(), img.height()));
                if (o.center)
                    target.moveCenter(r.center());
            } else if (o.keepAspectRatio && img.width() > 0 && img.height() > 0) {
                QSizeF s = QSizeF(img.size()).scaled(r.size(), Qt::KeepAspectRatio);
                target = QRectF(r.topLeft(), s);
                if (o.center)
                    target.moveCenter(r.center());
            }
            p.save();
            p.setClipRect(r);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, img);
            p.restore();
        }
    }
    drawFrame(p, r, o.frame);
}

} // namespace

void PreparedReport::paintPage(QPainter &p, int page) const
{
    const Page &pg = pages_.at(static_cast<std::size_t>(page));
    for (const Item &item : pg.items) {
        const ReportObject &o = *item.object;
        switch (o.kind) {
        case ObjectKind::Memo: drawMemo(p, o, item.rect, resolvePageMarkers(item.text, page)); break;
        case ObjectKind::Line: {
            // A line without its own colour uses the frame colour.
            QPen pen(toColor(o.lineColor.value_or(o.frame.color)));
            pen.setWidthF(std::max(0.1, o.frame.width));
            pen.setStyle(penStyle(o.frame.style));
            p.setPen(pen);
            // The line runs from the top-left corner by the object's width and height, so a zero
            // width draws a vertical line.
            p.drawLine(item.rect.topLeft(), QPointF(item.rect.left() + o.width, item.rect.top() + o.height));
            break;
        }
        case ObjectKind::Shape: drawShape(p, o, item.rect); break;
        case ObjectKind::Picture: drawPicture(p, o, item.rect); break;
        case ObjectKind::Other: break;
        }
    }
}

} // namespace report
