#pragma once
// Where prints go: the print preview, the default printer, PDF files.
//
// Every print of the client (reports and grid printouts) goes through one
// ReportOutput, so tests put a recording output in its place and read the
// PDFs back, and the client's PdfFolder setting wraps the screen output in
// one that also keeps a PDF of every print.

#include "report/engine.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

class QPrinter;
class QWidget;

namespace report {

/// Called after each page with the pages done and the pages to do; false
/// stops the work.
using PageProgress = std::function<bool(int done, int total)>;

/// Writes every page of a document into a PDF file, with its fonts
/// embedded. The file is written beside the target and renamed over it,
/// so a failure or a stop leaves an existing file whole. Returns false when
/// progress stopped it. Throws ReportError.
bool writePdf(const PrintDocument &document, const QString &path, const PageProgress &progress = {});

/// Paints every page of a document on a printer, each page on paper of its
/// own size.
void paintOnPrinter(const PrintDocument &document, QPrinter &printer);

/// Paints pages first..last (0-based, inclusive) on a printer. Returns false
/// when progress stopped it (the job is then aborted). Throws ReportError
/// when the printer cannot start or does not take the job.
bool printPages(const PrintDocument &document, QPrinter &printer, int first, int last,
                const PageProgress &progress = {});

class ReportOutput {
public:
    virtual ~ReportOutput() = default;
    /// Shows the document in a print preview, modal; printing and saving as
    /// PDF are done from there.
    virtual void preview(const PrintDocument &document, QWidget *parent) = 0;
    /// Prints the document on the default printer without a dialog.
    /// Throws ReportError when there is no printer or printing fails.
    virtual void print(const PrintDocument &document) = 0;
};

/// The real thing: a print preview window and the system's default printer.
class ScreenOutput : public ReportOutput {
public:
    /// reportError shows a failure inside the preview window (saving a PDF
    /// that cannot be written) to the person; by default a message box.
    explicit ScreenOutput(std::function<void(QWidget *, const QString &)> reportError = {});
    void preview(const PrintDocument &document, QWidget *parent) override;
    void print(const PrintDocument &document) override;

private:
    std::function<void(QWidget *, const QString &)> reportError_;
};

/// The name of an archived PDF: kind, number (when there is one) and time,
/// "slip_00001234_20261213-093015.pdf"; characters a file name cannot hold
/// are replaced.
QString archiveFileName(const QString &kind, const QString &number, const QDateTime &at);

/// Keeps a PDF of every print in a folder, then hands the print on. A PDF
/// that cannot be written does not stop the print; the failure is thrown
/// afterwards as a ReportError so the person learns that the copy is missing.
class ArchivingOutput : public ReportOutput {
public:
    ArchivingOutput(ReportOutput &inner, QString folder);
    void preview(const PrintDocument &document, QWidget *parent) override;
    void print(const PrintDocument &document) override;
    const QString &folder() const { return folder_; }
    /// The PDF written for the last print.
    const QString &lastArchive() const { return last_; }

private:
    void archive(const PrintDocument &document, QString &error);
    ReportOutput &inner_;
    QString folder_;
    QString last_;
};

/// For tests and batch work: records every print and writes it as a PDF
/// into a folder instead of showing or printing it.
class RecordingOutput : public ReportOutput {
public:
    enum class Mode { Preview, Print };
    struct Job {
        Mode mode;
        QString kind, number, title;
        int pages = 0;
        QString pdfPath;
    };
    explicit RecordingOutput(QString folder);
    void preview(const PrintDocument &document, QWidget *parent) override;
    void print(const PrintDocument &document) override;
    const QList<Job> &jobs() const { return jobs_; }
    /// Makes print() fail as a printer would (no printer installed).
    void setPrinterMissing(bool missing) { printerMissing_ = missing; }

private:
    void record(const PrintDocument &document, Mode mode);
    QString folder_;
    QList<Job> jobs_;
    bool printerMissing_ = false;
};

} // namespace report
