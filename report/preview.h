#pragma once
// The print preview. Pages are painted only when they come into view, so a
// list of thousands of pages opens at once and scrolls like a short one;
// printing and saving as PDF paint page after page behind a progress
// window that can stop them.

#include "report/engine.h"
#include "report/output.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QImage>

#include <functional>
#include <list>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QSpinBox;

namespace report {

/// The pages of a document one under the other, painted as they come into
/// view at the zoom chosen; a few painted pages are kept for scrolling back.
class PageView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum class Fit { None, Width, Page };

    explicit PageView(const PrintDocument &document, QWidget *parent = nullptr);

    /// Screen pixels per template pixel (1/96 inch); 1 is 100 %.
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    Fit fit() const { return fit_; }
    void setFit(Fit fit);

    /// The page at the top of the view (0-based).
    int currentPage() const { return current_; }
    void showPage(int page);

    /// Pages painted since the view was made (what opening or scrolling
    /// cost).
    int pagesPainted() const { return painted_; }

signals:
    void currentPageChanged(int page);
    void zoomChanged(double zoom);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QSize pageSize(int page) const;
    void relayout();
    void updateCurrent();
    const QImage &pageImage(int page);

    const PrintDocument &document_;
    double zoom_ = 1.0;
    Fit fit_ = Fit::Width;
    std::vector<int> top_; // each page's top in the laid-out column
    int width_ = 0, height_ = 0;
    int current_ = 0;
    int painted_ = 0;
    std::list<std::pair<int, QImage>> cache_; // most recently used first
};

/// The preview window: paging, zoom, print (with a page range) and save as
/// PDF. reportError shows a failure to the person.
class PreviewDialog : public QDialog {
    Q_OBJECT
public:
    PreviewDialog(const PrintDocument &document, std::function<void(QWidget *, const QString &)> reportError,
                  QWidget *parent = nullptr);

    PageView *view() const { return view_; }
    /// "第 3 页 / 共 6410 页" as the tool bar shows it.
    QString pageText() const;

    void printWithDialog();
    void saveAsPdf();
    /// Writes the whole document to path behind a progress window.
    /// Returns false when the person stopped it (nothing is written).
    bool savePdfTo(const QString &path);

private:
    void pageChanged(int page);
    void zoomChanged(double zoom);

    const PrintDocument &document_;
    std::function<void(QWidget *, const QString &)> reportError_;
    PageView *view_;
    QSpinBox *pageBox_;
    QLabel *pageCount_;
    QComboBox *zoomBox_;
};

} // namespace report
