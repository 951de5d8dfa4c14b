#pragma once
// The designer window of the template editor: the report page with its
// bands and boxes drawn as they print. A box is selected with the mouse,
// dragged, resized at its lower right corner, moved with the arrow keys (one
// millimetre a step, a tenth with Shift); its position and size show in
// millimetres and can be typed; a text box's text, font and alignment can
// be changed. Every change can be undone. Saving writes the template back
// to its file, changing only what was edited.

#include "report/template.h"

#include <QDialog>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QSpinBox;
class QUndoStack;
class QAction;

namespace tplpos {

class BoxItem;

/// What can be edited of a box; an undo step swaps two of these.
struct BoxState {
    double left = 0, top = 0, width = 0, height = 0;
    std::string text;
    report::FontStyle font;
    report::HAlign hAlign = report::HAlign::Left;
    bool operator==(const BoxState &o) const
    {
        return left == o.left && top == o.top && width == o.width && height == o.height && text == o.text &&
               font.name == o.font.name && font.heightPx == o.font.heightPx && font.style == o.font.style &&
               hAlign == o.hAlign;
    }
};

class DesignerWindow : public QDialog {
    Q_OBJECT

public:
    /// template_ may have no file name (a new report): saving then asks
    /// where to save.
    explicit DesignerWindow(report::Template tpl, QWidget *parent = nullptr);
    ~DesignerWindow() override;

    /// A new, empty report with the designer's defaults: A4 portrait,
    /// margins of 10 mm, font 宋体 of 13 pixels.
    static report::Template emptyReport();

    report::Template &templateModel() { return tpl_; }
    QGraphicsView *view() const { return view_; }
    QUndoStack *undoStack() const { return undo_; }
    /// The item that draws a box, by name (letter case ignored).
    BoxItem *item(const QString &name) const;
    /// Selects one box (null: none).
    void select(BoxItem *item);
    BoxItem *selected() const;
    /// Where a box stands in the scene (template pixels).
    QRectF boxSceneRect(const BoxItem *item) const;

    /// Saves to the template's file, or asks for one. False when nothing
    /// was saved (cancelled or failed; a failure has been shown).
    bool save();
    bool saveAs();

    /// Where questions and messages go; tests replace them.
    std::function<QString()> askSavePath;
    std::function<void(const QString &)> showMessage;
    /// Yes = 1, No = 0, Cancel = -1.
    std::function<int(const QString &)> askYesNoCancel;

    /// Applies a state to a box (undo steps use this).
    void applyState(BoxItem *item, const BoxState &state);
    /// Records a change of a box from before to its present state.
    void recordChange(BoxItem *item, const BoxState &before, const QString &what);
    BoxState stateOf(const BoxItem *item) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void buildScene();
    void buildPanel(QWidget *panel);
    void refreshPanel();
    void panelEdited();
    void updateTitle();
    bool confirmClose();
    void commitPanel();
    bool writeTo(const std::string &path);
    void nudge(double dxMm, double dyMm);

    report::Template tpl_;
    QGraphicsScene *scene_ = nullptr;
    QGraphicsView *view_ = nullptr;
    QUndoStack *undo_ = nullptr;
    std::vector<BoxItem *> items_;
    bool updatingPanel_ = false;
    int shownFontSize_ = 0;
    QString shownText_, shownFontName_; ///< the panel's text and font fields as last filled in
    bool closing_ = false;

    QLabel *nameValue_ = nullptr;
    QDoubleSpinBox *leftEdit_ = nullptr, *topEdit_ = nullptr, *widthEdit_ = nullptr, *heightEdit_ = nullptr;
    QLineEdit *textEdit_ = nullptr, *fontEdit_ = nullptr;
    QSpinBox *sizeEdit_ = nullptr;
    QCheckBox *boldEdit_ = nullptr;
    QComboBox *alignEdit_ = nullptr;
    QLabel *status_ = nullptr;
};

} // namespace tplpos
