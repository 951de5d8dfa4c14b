/*
 * Turns a PrintDocument into pages on a PDF file or a printer, and holds the outputs a print can
 * go to. writePdf and printPages both set the first page's layout before the painter begins;
 * paintPages then gives each later page its own layout, scales the painter from template pixels to
 * the device, and reports progress after every page. ScreenOutput opens the preview or prints on
 * the default printer. ArchivingOutput wraps another output and keeps a PDF of each print in a
 * folder, throwing any archiving failure only after the inner output has run. RecordingOutput
 * writes every print as a numbered PDF and keeps a Job for it.
 */
#include "report/output.h"

#include "report/preview.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>

namespace report {

namespace {

// Sizes are as the paper stands; a landscape page goes to the printer as
// the turned portrait sheet.
QPageLayout layoutFor(QSizeF mm, bool landscape)
{
    // The page size is always given upright, with the orientation carrying the turn: a 297 × 210
    // mm landscape page becomes a 210 × 297 mm size marked Landscape.
    QSizeF portrait = landscape ? mm.transposed() : mm;
    QPageSize size(portrait, QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
    return QPageLayout(size, landscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                       QPageLayout::Millimeter);
}

void scaleToTemplatePixels(QPainter &painter, int resolution)
{
    // Pages are painted in template pixels, 96 per inch; at the PDF's 600 dpi the scale is 6.25,
    // so 96 template pixels span one inch of paper.
    const double s = resolution / 96.0;
    painter.scale(s, s);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
}

std::string utf8(const QString &s)
{
    return s.toUtf8().toStdString();
}

// Pages first..last of a document on a PDF writer or a printer, whose
// painter has begun on the first page's layout. False when progress stopped.
template <typename Device>
bool paintPages(const PrintDocument &document, Device &device, QPainter &painter, int first, int last,
                const PageProgress &progress)
{
    // total is the size of the range, so progress sees 1..total whatever first is: first 2 and
    // last 4 give 3 calls, with done 1, 2 and 3.
    const int total = last - first + 1;
    for (int i = first; i <= last; ++i) {
        // The first page's layout was set before the painter began; each later page gets its own
        // before newPage, so mixed paper sizes each print on their own size.
        if (i > first) {
            device.setPageLayout(layoutFor(document.pageSizeMm(i), document.pageLandscape(i)));
            device.newPage();
        }
        // save and restore undo the scale after each page; without them every page would be scaled
        // again on top of the last.
        painter.save();
        scaleToTemplatePixels(painter, device.resolution());
        document.paintPage(painter, i);
        painter.restore();
        // Stopping takes effect after the page just painted, never in the middle of one.
        if (progress && !progress(i - first + 1, total))
            return false;
    }
    return true;
}

} // namespace

bool writePdf(const PrintDocument &document, const QString &path, const PageProgress &progress)
{
    // An empty document throws before any file is opened, so an existing file at path is not
    // touched.
    if (document.pageCount() == 0)
        throw ReportError("没有可打印的内容，没有生成 PDF 文件。");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw ReportError("无法写入 PDF 文件“" + utf8(path) + "”：" + utf8(file.errorString()) + "。");
    {
        QPdfWriter writer(&file);
        writer.setResolution(600);
        writer.setTitle(document.title());
        writer.setCreator(QStringLiteral("qlnb report"));
        writer.setPageLayout(layoutFor(document.pageSizeMm(0), document.pageLandscape(0)));
        QPainter painter;
        if (!painter.begin(&writer)) {
            // cancelWriting drops the written bytes and leaves any existing file at path as it
            // was.
            file.cancelWriting();
            throw ReportError("无法生成 PDF 文件“" + utf8(path) + "”。");
        }
        const bool whole = paintPages(document, writer, painter, 0, document.pageCount() - 1, progress);
        painter.end();
        if (!whole) {
            file.cancelWriting();
            return false;
        }
    }
    if (!file.commit())
        throw ReportError("无法写入 PDF 文件“" + utf8(path) + "”：" + utf8(file.errorString()) + "。");
    return true;
}

void paintOnPrinter(const PrintDocument &document, QPrinter &printer)
{
    // With no progress callback printPages can only return true or throw, so its result is not
    // needed here.
    if (document.pageCount() > 0)
        printPages(document, printer, 0, document.pageCount() - 1);
}

bool printPages(const PrintDocument &document, QPrinter &printer, int first, int last, const PageProgress &progress)
{
    // The range is clipped to the document; an empty document makes last -1, so nothing is painted
    // and no print job is started.
    first = std::max(first, 0);
    last = std::min(last, document.pageCount() - 1);
    if (first > last)
        return true;
    // Full-page painting puts the painter's origin at the paper's corner, matching the zero
    // margins of layoutFor.
    printer.setFullPage(true);
    printer.setDocName(document.title());
    // The first page's layout has to be in place before begin; paintPages only sets the layouts of
    // the pages after it.
    printer.setPageLayout(layoutFor(document.pageSizeMm(first), document.pageLandscape(first)));
    QPainter painter;
    if (!painter.begin(&printer))
        throw ReportError("打印机“" + utf8(printer.printerName()) + "”无法开始打印。");
    if (!paintPages(document, printer, painter, first, last, progress)) {
        // abort cancels the job before the painter ends, so the stopped pages are not sent on as a
        // print.
        printer.abort();
        painter.end();
        return false;
    }
    if (!painter.end())
        throw ReportError("打印失败：打印机“" + utf8(printer.printerName()) + "”没有接受打印任务。");
    return true;
}

ScreenOutput::ScreenOutput(std::function<void(QWidget *, const QString &)> reportError)
    : reportError_(std::move(reportError))
{
    if (!reportError_)
        reportError_ = [](QWidget *parent, const QString &text) { QMessageBox::warning(parent, QString(), text); };
}

void ScreenOutput::preview(const PrintDocument &document, QWidget *parent)
{
    if (document.pageCount() == 0)
        throw ReportError("没有可打印的内容。");
    PreviewDialog dialog(document, reportError_, parent);
    dialog.resize(1000, 760);
    dialog.exec();
}

void ScreenOutput::print(const PrintDocument &document)
{
    // The default printer is checked first because QPrinter would otherwise be built for a printer
    // that does not exist.
    if (QPrinterInfo::defaultPrinter().isNull())
        throw ReportError("没有找到默认打印机，无法打印。请先在系统中安装打印机并设为默认打印机。");
    QPrinter printer(QPrinter::HighResolution);
    if (!printer.isValid())
        throw ReportError("默认打印机“" + utf8(printer.printerName()) + "”不可用，无法打印。");
    paintOnPrinter(document, printer);
}

QString archiveFileName(const QString &kind, const QString &number, const QDateTime &at)
{
    // Each disallowed character becomes its own underscore, so a kind written in Chinese turns
    // into underscores rather than the fallback "print"; only an empty kind gets "print".
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString k = QString(kind).replace(unsafe, QStringLiteral("_"));
    QString n = QString(number).replace(unsafe, QStringLiteral("_"));
    if (k.isEmpty())
        k = QStringLiteral("print");
    QString name = k;
    if (!n.isEmpty())
        name += QLatin1Char('_') + n;
    name += QLatin1Char('_') + at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return name + QStringLiteral(".pdf");
}

ArchivingOutput::ArchivingOutput(ReportOutput &inner, QString folder) : inner_(inner), folder_(std::move(folder)) {}

void ArchivingOutput::archive(const PrintDocument &document, QString &error)
{
    QDir dir(folder_);
    if (!dir.exists() && !QDir().mkpath(folder_)) {
        error = QStringLiteral("无法建立 PDF 文件夹“%1”。").arg(folder_);
        return;
    }
    const QString base = archiveFileName(document.kind(), document.number(), QDateTime::currentDateTime());
    QString path = dir.filePath(base);
    // A name already taken gets -2, -3 and so on before the extension: "slip_7_<time>.pdf" becomes
    // "slip_7_<time>-2.pdf".
    for (int i = 2; QFileInfo::exists(path); ++i)
        path = dir.filePath(base.chopped(4) + QStringLiteral("-%1.pdf").arg(i));
    // A failed write goes into error instead of propagating, and last_ changes only when the PDF
    // was written.
    try {
        writePdf(document, path);
        last_ = path;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
}

void ArchivingOutput::preview(const PrintDocument &document, QWidget *parent)
{
    QString error;
    // The copy is written before the modal preview opens; its failure is thrown only once the
    // preview has closed.
    archive(document, error);
    inner_.preview(document, parent);
    if (!error.isEmpty())
        throw ReportError("没有能在 PDF 文件夹中留下这份打印的副本：" + utf8(error));
}

void ArchivingOutput::print(const PrintDocument &document)
{
    inner_.print(document); // a print that fails leaves no copy behind
    QString error;
    // Archiving runs only after inner_.print returned, so its error is reported as a completed
    // print without a copy.
    archive(document, error);
    if (!error.isEmpty())
        throw ReportError("已打印，但没有能在 PDF 文件夹中留下副本：" + utf8(error));
}

RecordingOutput::RecordingOutput(QString folder) : folder_(std::move(folder))
{
    QDir().mkpath(folder_);
}

void RecordingOutput::record(const PrintDocument &document, Mode mode)
{
    Job job{mode, document.kind(), document.number(), document.title(), document.pageCount(), {}};
    // Files are numbered by job with three digits: the third job of kind "slip" goes to
    // "003-slip.pdf".
    job.pdfPath = QDir(folder_).filePath(QStringLiteral("%1-%2.pdf").arg(jobs_.size() + 1, 3, 10, QLatin1Char('0')).arg(document.kind()));
    // writePdf throws before the job is appended, so a failed write, or an empty document, records
    // no job.
    writePdf(document, job.pdfPath);
    jobs_.append(job);
}

void RecordingOutput::preview(const PrintDocument &document, QWidget *)
{
    record(document, Mode::Preview);
}

void RecordingOutput::print(const PrintDocument &document)
{
    // The same message as ScreenOutput::print, thrown before any PDF is written or any job is
    // recorded.
    if (printerMissing_)
        throw ReportError("没有找到默认打印机，无法打印。请先在系统中安装打印机并设为默认打印机。");
    record(document, Mode::Print);
}

} // namespace report
