/*
 * Print preview: PageView lays every page of a document out in one scrolled vertical column and
 * paints the visible ones from a small cache of rendered page images; PreviewDialog puts a toolbar
 * around it for paging, zoom, printing and saving as PDF. The dialog keeps its page box and zoom
 * box in step with the view through the view's currentPageChanged and zoomChanged signals, and
 * drives the view only through showPage, setZoom and setFit. Printing and saving run printPages
 * and writePdf with a progress window the person can stop, and failures go to reportError instead
 * of being thrown. A zoom of 1 shows template pixels one to one.
 */
#include "report/preview.h"

#include "report/fr3document.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace report {

namespace {

constexpr int kGap = 16;           // around and between pages, in screen pixels
constexpr std::size_t kKept = 10;  // painted pages kept for scrolling back
// setZoom and both fit modes clamp to these bounds, 10% to 500%.
constexpr double kMinZoom = 0.1, kMaxZoom = 5.0;

double templatePixels(double mm)
{
    // Converts paper millimetres to template pixels at 96 per inch: 210 mm gives about 793.7.
    return mm / 25.4 * 96.0;
}

/// The progress window of page-by-page work, which the person can stop;
/// shown when the work takes longer than half a second.
void setUpProgress(QProgressDialog &progress, const QString &title)
{
    progress.setWindowTitle(title);
    // Window-modal: only the preview window is blocked while the work runs.
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
}

/// Follows the work in the window: step is "…第 %1 页，共 %2 页……".
PageProgress following(QProgressDialog &progress, const QString &step)
{
    // The callback holds the dialog by reference, so it must not outlive it; both callers use it
    // only within the dialog's scope. The dialog's maximum is the page count, so setValue(done)
    // fills the bar at the last page.
    return [&progress, step](int done, int total) {
        progress.setLabelText(step.arg(done).arg(total));
        progress.setValue(done);
        return !progress.wasCanceled();
    };
}

} // namespace

// --- PageView -------------------------------------------------------------------

PageView::PageView(const PrintDocument &document, QWidget *parent) : QAbstractScrollArea(parent), document_(document)
{
    setObjectName(QStringLiteral("previewPages"));
    setAccessibleName(QStringLiteral("预览页面"));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Dark);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(40);
    horizontalScrollBar()->setSingleStep(40);
    relayout();
}

QSize PageView::pageSize(int page) const
{
    const QSizeF mm = document_.pageSizeMm(page);
    // Page sizes are rounded to whole screen pixels and never below 1: A4 at zoom 1 is 794 × 1123.
    return QSize(std::max(1, static_cast<int>(std::lround(templatePixels(mm.width()) * zoom_))),
                 std::max(1, static_cast<int>(std::lround(templatePixels(mm.height()) * zoom_))));
}

void PageView::setZoom(double zoom)
{
    // Any fit mode is left even when the zoom asked for is already the current one.
    fit_ = Fit::None;
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (zoom == zoom_)
        return;
    // relayout moves every page top, so the current page is kept and scrolled back to afterwards.
    const int keep = current_;
    zoom_ = zoom;
    relayout();
    showPage(keep);
}

void PageView::setFit(Fit fit)
{
    fit_ = fit;
    const int keep = current_;
    relayout();
    showPage(keep);
}

void PageView::relayout()
{
    const int pages = document_.pageCount();
    const double oldZoom = zoom_;
    // In a fit mode the zoom comes from the current page: viewport 1000 × 700 and A4 give width
    // (1000 − 32 − 4) / 793.7 ≈ 1.21, and Page takes the smaller of that and (700 − 32) / 1122.5 ≈
    // 0.60.
    if (fit_ != Fit::None && pages > 0) {
        // Fit the page in view (its largest neighbour decides little: lists
        // have one paper size throughout).
        const QSizeF mm = document_.pageSizeMm(std::clamp(current_, 0, pages - 1));
        // The floor of 50 pixels keeps a tiny or hidden viewport from producing a zero or negative
        // zoom.
        const double w = std::max(50, viewport()->width() - 2 * kGap - 4); // the shadow
        const double h = std::max(50, viewport()->height() - 2 * kGap);
        double z = w / templatePixels(mm.width());
        if (fit_ == Fit::Page)
            z = std::min(z, h / templatePixels(mm.height()));
        zoom_ = std::clamp(z, kMinZoom, kMaxZoom);
    }
    // Cached images were painted at the old zoom, so they are dropped only when the zoom really
    // changed.
    if (zoom_ != oldZoom)
        cache_.clear();

    // top_ holds each page's top in content pixels, in ascending order, which updateCurrent and
    // paintEvent need for their binary search; sums run in 64 bits and are capped at INT_MAX / 2
    // so a very long document cannot overflow int.
    top_.assign(static_cast<std::size_t>(pages), 0);
    qint64 y = kGap;
    int widest = 0;
    for (int i = 0; i < pages; ++i) {
        top_[static_cast<std::size_t>(i)] = static_cast<int>(std::min<qint64>(y, INT_MAX / 2));
        const QSize s = pageSize(i);
        widest = std::max(widest, s.width());
        y += s.height() + kGap;
    }
    height_ = static_cast<int>(std::min<qint64>(y, INT_MAX / 2));
    width_ = widest + 2 * kGap;

    // The scroll range is the column's extent beyond the viewport, zero when everything fits.
    verticalScrollBar()->setRange(0, std::max(0, height_ - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    horizontalScrollBar()->setRange(0, std::max(0, width_ - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    // zoomChanged is emitted only on a real change; a fit mode whose zoom stays the same sends
    // nothing.
    if (zoom_ != oldZoom)
        emit zoomChanged(zoom_);
    viewport()->update();
}

void PageView::showPage(int page)
{
    if (top_.empty())
        return;
    page = std::clamp(page, 0, static_cast<int>(top_.size()) - 1);
    // Places the page's top kGap below the top of the view, so the gap above it stays visible.
    verticalScrollBar()->setValue(top_[static_cast<std::size_t>(page)] - kGap);
    // At the end of the column the last pages cannot reach the top: the
    // page asked for is still the one shown as current.
    if (current_ != page) {
        current_ = page;
        emit currentPageChanged(current_);
    }
    viewport()->update();
}

void PageView::updateCurrent()
{
    if (top_.empty())
        return;
    // The page that holds the line a third down the view.
    const int probe = verticalScrollBar()->value() + viewport()->height() / 3;
    auto it = std::upper_bound(top_.begin(), top_.end(), probe);
    const int page = it == top_.begin() ? 0 : static_cast<int>(it - top_.begin()) - 1;
    if (page != current_) {
        current_ = page;
        emit currentPageChanged(current_);
    }
}

// The offsets are ignored: paintEvent reads the scroll bars itself, so the whole viewport is
// repainted.
void PageView::scrollContentsBy(int, int)
{
    updateCurrent();
    viewport()->update();
}

// A resize changes the zoom only in a fit mode, so only then is the view scrolled back to the page
// it showed.
void PageView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const int keep = current_;
    relayout();
    if (fit_ != Fit::None)
        showPage(keep);
}

void PageView::keyPressEvent(QKeyEvent *event)
{
    // last is -1 for an empty document; showPage returns early then, because top_ is empty.
    const int last = static_cast<int>(top_.size()) - 1;
    switch (event->key()) {
    case Qt::Key_Home:
        showPage(0);
        return;
    case Qt::Key_End:
        showPage(last);
        return;
    case Qt::Key_PageDown:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_PageUp:
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

// cache_ is ordered by use, most recent first: a hit moves the page to the front, and a miss
// paints a new image and drops the oldest one beyond kKept.
const QImage &PageView::pageImage(int page)
{
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->first == page) {
            cache_.splice(cache_.begin(), cache_, it);
            return cache_.front().second;
        }
    const QSize size = pageSize(page);
    // The image has the screen's device pixels but logical size, so pages stay sharp on high-DPI
    // screens.
    const qreal dpr = devicePixelRatioF();
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scaling by the zoom lets the document paint in template pixels, as it does on the
        // printer.
        painter.scale(zoom_, zoom_);
        try {
            document_.paintPage(painter, page);
        } catch (const std::exception &e) {
            painter.resetTransform();
            painter.setPen(Qt::red);
            painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter | Qt::TextWordWrap,
                             QStringLiteral("这一页无法显示：") + QString::fromUtf8(e.what()));
        }
    }
    // Counts pages actually rendered; cache hits do not add to it.
    ++painted_;
    cache_.emplace_front(page, std::move(image));
    if (cache_.size() > kKept)
        cache_.pop_back();
    return cache_.front().second;
}

void PageView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    if (top_.empty()) {
        painter.drawText(viewport()->rect(), Qt::AlignCenter, QStringLiteral("没有可打印的内容。"));
        return;
    }
    const int y0 = verticalScrollBar()->value();
    const int x0 = horizontalScrollBar()->value();
    const int vh = viewport()->height();
    // Pages are centred in the wider of the column and the viewport, so narrow pages sit in the
    // middle of a wide window.
    const int columnWidth = std::max(width_, viewport()->width());
    // Painting starts at the page whose top is at or above the view's top; pages wholly above are
    // skipped and the loop ends at the first page starting below the view.
    auto it = std::upper_bound(top_.begin(), top_.end(), y0);
    int page = it == top_.begin() ? 0 : static_cast<int>(it - top_.begin()) - 1;
    for (; page < static_cast<int>(top_.size()); ++page) {
        const int top = top_[static_cast<std::size_t>(page)] - y0;
        if (top >= vh)
            break;
        const QSize size = pageSize(page);
        if (top + size.height() <= 0)
            continue;
        const int left = (columnWidth - size.width()) / 2 - x0;
        const QRect r(QPoint(left, top), size);
        // The shadow is drawn 3 pixels down and right behind the page; the fit width leaves 4
        // pixels for it.
        painter.fillRect(r.translated(3, 3), QColor(0, 0, 0, 90));
        painter.drawImage(r.topLeft(), pageImage(page));
        painter.setPen(QColor(90, 90, 90));
        painter.drawRect(r.adjusted(0, 0, -1, -1));
    }
}

// --- PreviewDialog --------------------------------------------------------------

PreviewDialog::PreviewDialog(const PrintDocument &document, std::function<void(QWidget *, const QString &)> reportError,
                             QWidget *parent)
    : QDialog(parent), document_(document), reportError_(std::move(reportError))
{
    setObjectName(QStringLiteral("printPreview"));
    setWindowTitle(QStringLiteral("打印预览 - ") + document.title());
    setAccessibleName(windowTitle());
    setWindowFlag(Qt::WindowMaximizeButtonHint);
    // Without a reportError, failures of printing or saving are not shown at all.
    if (!reportError_)
        reportError_ = [](QWidget *, const QString &) {};

    auto *toolbar = new QToolBar(QStringLiteral("预览工具栏"), this);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    view_ = new PageView(document, this);

    auto addAction = [&](const QString &text, const QKeySequence &key, auto slot) {
        QAction *a = toolbar->addAction(text);
        // The action's text doubles as its object name.
        a->setObjectName(text);
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    addAction(QStringLiteral("打印…"), QKeySequence::Print, [this] { printWithDialog(); });
    addAction(QStringLiteral("保存为PDF"), QKeySequence(), [this] { saveAsPdf(); });
    toolbar->addSeparator();
    addAction(QStringLiteral("首页"), QKeySequence(), [this] { view_->showPage(0); });
    // Previous and next rely on showPage clamping at the first and last page.
    addAction(QStringLiteral("上一页"), QKeySequence(), [this] { view_->showPage(view_->currentPage() - 1); });

    auto *pageLabel = new QLabel(QStringLiteral("页码"), this);
    pageBox_ = new QSpinBox(this);
    pageBox_->setObjectName(QStringLiteral("pageBox"));
    // Pages are counted from 1 in the box; an empty document gets the range 0..0.
    pageBox_->setRange(document.pageCount() > 0 ? 1 : 0, std::max(document.pageCount(), 0));
    // Without keyboard tracking the box acts on Enter or leaving it, not on every digit typed.
    pageBox_->setKeyboardTracking(false);
    pageLabel->setBuddy(pageBox_);
    pageCount_ = new QLabel(QStringLiteral(" / 共 %1 页 ").arg(document.pageCount()), this);
    toolbar->addWidget(pageLabel);
    toolbar->addWidget(pageBox_);
    toolbar->addWidget(pageCount_);
    connect(pageBox_, &QSpinBox::valueChanged, this, [this](int v) {
        // Scrolls only when the box names a page other than the current one.
        if (v - 1 != view_->currentPage())
            view_->showPage(v - 1);
    });

    addAction(QStringLiteral("下一页"), QKeySequence(), [this] { view_->showPage(view_->currentPage() + 1); });
    addAction(QStringLiteral("末页"), QKeySequence(), [this] { view_->showPage(document_.pageCount() - 1); });
    toolbar->addSeparator();
    addAction(QStringLiteral("缩小"), QKeySequence::ZoomOut, [this] { view_->setZoom(view_->zoom() / 1.25); });
    addAction(QStringLiteral("放大"), QKeySequence::ZoomIn, [this] { view_->setZoom(view_->zoom() * 1.25); });
    auto *zoomLabel = new QLabel(QStringLiteral("缩放"), this);
    zoomBox_ = new QComboBox(this);
    zoomBox_->setObjectName(QStringLiteral("zoomBox"));
    // Item data -1 and -2 mark the fit modes; the other items carry the zoom as a fraction, 100%
    // being 1.0.
    zoomBox_->addItem(QStringLiteral("适合宽度"), -1.0);
    zoomBox_->addItem(QStringLiteral("整页"), -2.0);
    for (int percent : {50, 75, 100, 125, 150, 200, 300})
        zoomBox_->addItem(QStringLiteral("%1%").arg(percent), percent / 100.0);
    zoomLabel->setBuddy(zoomBox_);
    toolbar->addWidget(zoomLabel);
    toolbar->addWidget(zoomBox_);
    // activated fires only on the person's choice, not on setCurrentIndex from zoomChanged, so
    // updating the box does not feed back into the view.
    connect(zoomBox_, &QComboBox::activated, this, [this](int index) {
        const double z = zoomBox_->itemData(index).toDouble();
        if (z == -1.0)
            view_->setFit(PageView::Fit::Width);
        else if (z == -2.0)
            view_->setFit(PageView::Fit::Page);
        else
            view_->setZoom(z);
    });
    toolbar->addSeparator();
    addAction(QStringLiteral("关闭"), QKeySequence(), [this] { accept(); });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(view_, 1);

    connect(view_, &PageView::currentPageChanged, this, &PreviewDialog::pageChanged);
    connect(view_, &PageView::zoomChanged, this, &PreviewDialog::zoomChanged);
    // Fills the page box once for the page the view starts on.
    pageChanged(view_->currentPage());
    view_->setFocus();
}

QString PreviewDialog::pageText() const
{
    // Shows "0 / 0" for an empty document instead of page 1.
    return QStringLiteral("第 %1 页 / 共 %2 页").arg(document_.pageCount() > 0 ? view_->currentPage() + 1 : 0)
        .arg(document_.pageCount());
}

void PreviewDialog::pageChanged(int page)
{
    if (document_.pageCount() == 0)
        return;
    // Blocking the box's signals keeps its valueChanged from calling showPage, which would pull
    // the view back to the page's top while the person scrolls.
    const QSignalBlocker block(pageBox_);
    pageBox_->setValue(page + 1);
}

void PreviewDialog::zoomChanged(double zoom)
{
    // The box says what is chosen: a fit mode stays named as such.
    if (view_->fit() == PageView::Fit::Width)
        zoomBox_->setCurrentIndex(0);
    else if (view_->fit() == PageView::Fit::Page)
        zoomBox_->setCurrentIndex(1);
    else {
        // A zoom outside the presets gets its own item with its exact value: zooming in twice from
        // 100% gives 1.5625, shown as "156%"; a preset such as "125%" is reused.
        const QString text = QStringLiteral("%1%").arg(std::lround(zoom * 100));
        int i = zoomBox_->findText(text);
        if (i < 0) {
            zoomBox_->addItem(text, zoom);
            i = zoomBox_->count() - 1;
        }
        zoomBox_->setCurrentIndex(i);
    }
}

void PreviewDialog::printWithDialog()
{
    const int pages = document_.pageCount();
    if (pages == 0)
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(document_.title());
    QPrintDialog dialog(&printer, this);
    dialog.setWindowTitle(QStringLiteral("打印"));
    dialog.setMinMax(1, pages);
    dialog.setFromTo(1, pages);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage);
    if (dialog.exec() != QDialog::Accepted)
        return;
    int first = 0, last = pages - 1;
    if (printer.printRange() == QPrinter::PageRange) {
        // The dialog's pages count from 1 and are turned into 0-based indices; an unset from page
        // of 0 becomes 0, and printPages clips the range again.
        first = std::max(printer.fromPage(), 1) - 1;
        last = std::min(printer.toPage(), pages) - 1;
    } else if (printer.printRange() == QPrinter::CurrentPage) {
        first = last = view_->currentPage();
    }
    // The bar's maximum is the size of the range, the same total paintPages reports.
    QProgressDialog progress(QStringLiteral("正在打印……"), QStringLiteral("停止"), 0, last - first + 1, this);
    setUpProgress(progress, QStringLiteral("打印"));
    try {
        // A stop just ends the job; only an exception is shown, after the progress window has been
        // closed.
        printPages(document_, printer, first, last, following(progress, QStringLiteral("正在打印第 %1 页，共 %2 页……")));
    } catch (const std::exception &e) {
        progress.reset();
        reportError_(this, QString::fromUtf8(e.what()));
    }
}

void PreviewDialog::saveAsPdf()
{
    // The suggested file goes into the home folder under the same name an archived copy would get.
    const QString suggested =
        QDir::home().filePath(archiveFileName(document_.kind(), document_.number(), QDateTime::currentDateTime()));
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存为PDF"), suggested,
                                                QStringLiteral("PDF 文件 (*.pdf)"));
    if (path.isEmpty())
        return;
    // The extension check ignores case, so "A.PDF" is kept as it is while "rx" becomes "rx.pdf".
    if (!path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        path += QLatin1String(".pdf");
    savePdfTo(path);
}

bool PreviewDialog::savePdfTo(const QString &path)
{
    QProgressDialog progress(QStringLiteral("正在保存 PDF……"), QStringLiteral("停止"), 0, document_.pageCount(), this);
    setUpProgress(progress, QStringLiteral("保存为PDF"));
    try {
        // Returns true only when the PDF was written and committed; a stop or a failure gives
        // false.
        return writePdf(document_, path, following(progress, QStringLiteral("正在保存第 %1 页，共 %2 页……")));
    } catch (const std::exception &e) {
        progress.reset();
        reportError_(this, QString::fromUtf8(e.what()));
        return false;
    }
}

} // namespace report
