/*
 * Provides a modal Qt dialog that shows the first page of a report template as a graphics scene:
 * the paper, its margins, its bands, and one movable, resizable BoxItem per object. Boxes change
 * in three ways: by mouse drag, by arrow-key nudges, or through the side panel's fields for
 * geometry, text, font and alignment. Each change is captured as a before and after BoxState and
 * pushed onto a QUndoStack as a ChangeCommand. Its redo and undo call applyState, which writes
 * into the template and moves the item. The stack's clean state drives the title's star and the
 * save prompt on close. The askSavePath, showMessage and askYesNoCancel hooks default to dialogs
 * and can be replaced.
 */
#include "tplpos/designer.h"

#include "report/engine.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGraphicsObject>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QSpinBox>
#include <QStyleOptionGraphicsItem>
#include <QToolBar>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>

#include <cmath>

namespace tplpos {

namespace {

// Scene pixels per millimetre. Object geometry is in scene pixels and page sizes are in
// millimetres, so K converts between them.
constexpr double K = report::kPxPerMm;
constexpr double kHandle = 6; // size of the resize grip, pixels

// Unpacks a colour packed as 0xRRGGBB; for example 0x336699 gives red 0x33, green 0x66 and blue
// 0x99.
QColor rgb(report::Rgb c)
{
    return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// Passes the explicit length, so an embedded NUL does not cut the text short.
QString q(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The text box of the panel is one line. A line break of the text is shown
// and typed as \n, and a backslash of the text as \\, so that any text
// reads back from the box as it went in: a text holding the two characters
// backslash and n shows as \\n and stays those two characters. A \n typed
// becomes the line break the designer writes, CR LF; a lone CR or LF in a
// file shows as \n as well and becomes CR LF only when that text is edited.
// A backslash before any other character (or at the end) is kept as typed.
QString textForEdit(const std::string &t)
{
    const QString s = q(t);
    QString out;
    out.reserve(s.size() + 8);
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'\\') {
            out += QLatin1String("\\\\");
        } else if (c == u'\r' || c == u'\n') {
            // A CR LF pair collapses into a single \n, so "a", CR, LF, "b" shows as the four
            // characters a\nb.
            if (c == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n')
                ++i;
            out += QLatin1String("\\n");
        } else {
            out += c;
        }
    }
    return out;
}

std::string textFromEdit(const QString &s)
{
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'\\' && i + 1 < s.size()) {
            const QChar next = s.at(i + 1);
            if (next == u'\\') {
                out += QLatin1Char('\\');
                ++i;
                continue;
            }
            if (next == u'n') {
                out += QLatin1String("\r\n");
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out.toStdString();
}

} // namespace

/// Draws one box of the template and lets the mouse move and resize it.
class BoxItem : public QGraphicsObject {
public:
    // The origin is the scene point the template's left and top are measured from: a band's
    // top-left corner, or the page's print area. The item's position is the origin plus those
    // offsets.
    BoxItem(DesignerWindow *designer, report::ReportObject *object, QPointF origin)
        : designer_(designer), object_(object), origin_(origin)
    {
        setFlags(ItemIsSelectable | ItemIsMovable);
        setPos(origin + QPointF(object->left, object->top));
        size_ = QSizeF(object->width, object->height);
        setToolTip(q(object->name));
        setAcceptHoverEvents(true);
    }

    report::ReportObject *object() const { return object_; }
    QPointF origin() const { return origin_; }
    QSizeF size() const { return size_; }
    // prepareGeometryChange must come before the size changes. Otherwise the scene keeps the old
    // bounding rect and leaves stale paint behind.
    void setSize(QSizeF s)
    {
        prepareGeometryChange();
        size_ = s;
        update();
    }

    // The rect is normalized because a line's size can be negative. The extra kHandle on the right
    // and bottom covers the grip square, which is centred on the corner, and the 3 px covers the
    // pen.
    QRectF boundingRect() const override
    {
        QRectF r(QPointF(0, 0), size_);
        return r.normalized().adjusted(-3, -3, kHandle, kHandle);
    }

    // The hit area reaches 3 px beyond the box on every side, so a line of zero width or height
    // can still be clicked.
    QPainterPath shape() const override
    {
        QPainterPath p;
        p.addRect(QRectF(QPointF(0, 0), size_).normalized().adjusted(-3, -3, 3, 3));
        return p;
    }

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const report::ReportObject &o = *object_;
        const QRectF r(QPointF(0, 0), size_);
        switch (o.kind) {
        case report::ObjectKind::Memo: {
            if (o.fill)
                p->fillRect(r, rgb(*o.fill));
            p->setFont(report::reportFont(o.font));
            p->setPen(rgb(o.font.color));
            // Combines word wrap with one horizontal flag and one vertical flag chosen from hAlign
            // and vAlign. Any unlisted value falls back to left and top.
            int flags = o.wordWrap ? Qt::TextWordWrap : 0;
            flags |= o.hAlign == report::HAlign::Center  ? Qt::AlignHCenter
                     : o.hAlign == report::HAlign::Right ? Qt::AlignRight
                     : o.hAlign == report::HAlign::Block ? Qt::AlignJustify
                                                         : Qt::AlignLeft;
            flags |= o.vAlign == report::VAlign::Center   ? Qt::AlignVCenter
                     : o.vAlign == report::VAlign::Bottom ? Qt::AlignBottom
                                                          : Qt::AlignTop;
            QString text = q(o.text);
            // The template writes line breaks as CR LF; drawText gets plain LF.
            text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            if (text.isEmpty())
                text = q(o.name); // an empty box the client fills: show its name, greyed
            p->save();
            p->setClipRect(r);
            // This grey pen is set after save(), so restore() brings back the text colour for the
            // frame.
            if (o.text.empty())
                p->setPen(QColor(150, 150, 150));
            p->drawText(r.adjusted(o.gapX, o.gapY, -o.gapX, -o.gapY), flags, text);
            p->restore();
            drawFrame(p, r, o.frame);
            // A memo without frame sides gets a dotted outline so it can still be seen and
            // grabbed.
            if (o.frame.sides == 0) {
                QPen dotted(QColor(180, 180, 180));
                dotted.setStyle(Qt::DotLine);
                p->setPen(dotted);
                p->setBrush(Qt::NoBrush);
                p->drawRect(r);
            }
            break;
        }
        case report::ObjectKind::Line: {
            // A line uses its own colour when it has one and otherwise the frame colour. Its width
            // is at least 1 px.
            QPen pen(rgb(o.lineColor.value_or(o.frame.color)));
            pen.setWidthF(std::max(1.0, o.frame.width));
            p->setPen(pen);
            // The line is the diagonal from the item's origin to (width, height). A height of 0
            // draws a horizontal line, and negative sizes point it up or left.
            p->drawLine(QPointF(0, 0), QPointF(size_.width(), size_.height()));
            break;
        }
        case report::ObjectKind::Shape:
            p->setPen(QPen(rgb(o.frame.color), std::max(1.0, o.frame.width)));
            p->setBrush(o.fill ? QBrush(rgb(*o.fill)) : QBrush(Qt::NoBrush));
            if (o.shape == report::ShapeKind::Ellipse)
                p->drawEllipse(r);
            else
                p->drawRect(r);
            break;
        // Pictures and other kinds are drawn as a labelled placeholder, not rendered.
        case report::ObjectKind::Picture:
        case report::ObjectKind::Other:
            p->setPen(QPen(QColor(120, 120, 120), 1, Qt::DashLine));
            p->setBrush(QColor(235, 235, 235));
            p->drawRect(r);
            p->setPen(QColor(90, 90, 90));
            p->drawText(r, Qt::AlignCenter, q(o.name));
            break;
        }
        if (isSelected()) {
            QPen sel(QColor(0, 90, 200));
            sel.setStyle(Qt::DashLine);
            p->setPen(sel);
            p->setBrush(Qt::NoBrush);
            p->drawRect(r.normalized());
            // The grip square is centred on the bottom-right corner, half of it outside the box,
            // which is why boundingRect reaches past the corner.
            p->fillRect(QRectF(r.bottomRight() - QPointF(kHandle / 2, kHandle / 2), QSizeF(kHandle, kHandle)),
                        QColor(0, 90, 200));
        }
    }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *e) override
    {
        // buttons() holds every pressed button and button() the one that caused this event. If
        // they differ, another button was already down.
        if (e->buttons() != e->button()) {
            e->accept(); // a second button during a drag changes nothing
            return;
        }
        // Snapshot taken at the press; the release compares against it to build one undo step.
        before_ = designer_->stateOf(this);
        const QPointF corner(size_.width(), size_.height());
        // Resizing starts only on a left press within kHandle + 2 = 8 px of the bottom-right
        // corner.
        resizing_ = e->button() == Qt::LeftButton && QLineF(e->pos(), corner).length() <= kHandle + 2;
        // One box at a time: every move is one step of the undo history.
        if (!isSelected()) {
            scene()->clearSelection();
            setSelected(true);
        }
        // Ctrl is stripped so the base handler cannot toggle the selection and leave several boxes
        // selected.
        e->setModifiers(e->modifiers() & ~Qt::ControlModifier);
        QGraphicsObject::mousePressEvent(e);
    }

    void mouseMoveEvent(QGraphicsSceneMouseEvent *e) override
    {
        if (resizing_) {
            const bool line = object_->kind == report::ObjectKind::Line;
            // The size follows the cursor in item coordinates. A box keeps at least 2 px each way,
            // while a line may reach 0. A line with height 0 stays horizontal and one with width 0
            // stays vertical.
            QSizeF s(std::max(line ? 0.0 : 2.0, e->pos().x()), std::max(line ? 0.0 : 2.0, e->pos().y()));
            if (line) { // a line keeps its direction
                if (object_->height == 0)
                    s.setHeight(0);
                if (object_->width == 0)
                    s.setWidth(0);
            }
            setSize(s);
            return;
        }
        QGraphicsObject::mouseMoveEvent(e);
    }

    void mouseReleaseEvent(QGraphicsSceneMouseEvent *e) override
    {
        QGraphicsObject::mouseReleaseEvent(e);
        // Only the release of the last button ends the gesture and records it.
        if (e->buttons() != Qt::NoButton)
            return; // still dragging with another button
        const bool resized = resizing_;
        resizing_ = false;
        designer_->recordChange(this, before_, resized ? QStringLiteral("调整大小") : QStringLiteral("移动"));
    }

    void hoverMoveEvent(QGraphicsSceneHoverEvent *e) override
    {
        const QPointF corner(size_.width(), size_.height());
        setCursor(QLineF(e->pos(), corner).length() <= kHandle + 2 ? Qt::SizeFDiagCursor : Qt::SizeAllCursor);
    }

private:
    // sides is a bit mask: 1 left, 2 right, 4 top, 8 bottom. For example, 5 draws the left and top
    // edges.
    static void drawFrame(QPainter *p, const QRectF &r, const report::FrameStyle &f)
    {
        if (!f.sides)
            return;
        QPen pen(rgb(f.color));
        pen.setWidthF(std::max(1.0, f.width));
        p->setPen(pen);
        if (f.sides & 1) p->drawLine(r.topLeft(), r.bottomLeft());
        if (f.sides & 2) p->drawLine(r.topRight(), r.bottomRight());
        if (f.sides & 4) p->drawLine(r.topLeft(), r.topRight());
        if (f.sides & 8) p->drawLine(r.bottomLeft(), r.bottomRight());
    }

    DesignerWindow *designer_;
    // Points into the template held by the designer; the item does not own it.
    report::ReportObject *object_;
    QPointF origin_;
    QSizeF size_;
    // Geometry and memo fields as they were when the current press began.
    BoxState before_;
    bool resizing_ = false;
};

namespace {

// QUndoStack::push calls redo at once, so pushing this command is what writes the new state into
// the template.
class ChangeCommand : public QUndoCommand {
public:
    ChangeCommand(DesignerWindow *d, BoxItem *item, BoxState before, BoxState after, const QString &text)
        : QUndoCommand(text), d_(d), item_(item), before_(std::move(before)), after_(std::move(after))
    {
    }
    void undo() override { d_->applyState(item_, before_); }
    void redo() override { d_->applyState(item_, after_); }

private:
    DesignerWindow *d_;
    BoxItem *item_;
    BoxState before_, after_;
};

} // namespace

// Builds a blank template from inline XML: one data page and one report page of 210 by 297 with 10
// on every margin, and no bands or objects.
report::Template DesignerWindow::emptyReport()
{
    return report::Template::fromBytes(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<TfrxReport Version=\"4.3\" DotMatrixReport=\"False\" IniFile=\"\\Software\\Fast Reports\" "
        "PreviewOptions.Buttons=\"4095\" PreviewOptions.Zoom=\"1\" PrintOptions.Printer=\"Default\" "
        "PrintOptions.PrintOnSheet=\"0\" ReportOptions.Description.Text=\"\" ScriptLanguage=\"PascalScript\" "
        "ScriptText.Text=\"begin&#13;&#10;&#13;&#10;end.\">\n"
        "  <TfrxDataPage Name=\"Data\" Height=\"1000\" Left=\"0\" Top=\"0\" Width=\"1000\"/>\n"
        "  <TfrxReportPage Name=\"Page1\" Font.Charset=\"134\" Font.Color=\"0\" Font.Height=\"-13\" "
        "Font.Name=\"宋体\" Font.Style=\"0\" PaperWidth=\"210\" PaperHeight=\"297\" PaperSize=\"9\" "
        "LeftMargin=\"10\" RightMargin=\"10\" TopMargin=\"10\" BottomMargin=\"10\" ColumnWidth=\"0\" "
        "ColumnPositions.Text=\"\" HGuides.Text=\"\" VGuides.Text=\"\"/>\n"
        "</TfrxReport>\n",
        std::string());
}

// buildPanel runs before buildScene and refreshPanel, because refreshPanel fills the panel's
// widgets. selectionChanged is connected only after the scene is built.
DesignerWindow::DesignerWindow(report::Template tpl, QWidget *parent) : QDialog(parent), tpl_(std::move(tpl))
{
    setObjectName(QStringLiteral("frxDesigner1"));
    setModal(true);
    resize(1180, 800);
    undo_ = new QUndoStack(this);

    askSavePath = [this] {
        return QFileDialog::getSaveFileName(this, QStringLiteral("另存为"), QStringLiteral("mzfp.fr3"),
                                            QStringLiteral("报表模板 (*.fr3)"));
    };
    showMessage = [this](const QString &text) { QMessageBox::warning(this, windowTitle(), text); };
    askYesNoCancel = [this](const QString &text) {
        auto b = QMessageBox::question(this, windowTitle(), text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // The answer maps to 1 for Yes and 0 for No. Cancel, or closing the box, gives -1.
        return b == QMessageBox::Yes ? 1 : b == QMessageBox::No ? 0 : -1;
    };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    layout->addWidget(toolbar);
    QAction *saveAction = toolbar->addAction(QStringLiteral("保存"), this, [this] { save(); });
    saveAction->setShortcut(QKeySequence::Save);
    saveAction->setObjectName(QStringLiteral("saveAction"));
    toolbar->addAction(QStringLiteral("另存为"), this, [this] { saveAs(); })->setObjectName(QStringLiteral("saveAsAction"));
    toolbar->addSeparator();
    // Fixed captions; what would be undone shows in the tool tip.
    QAction *undoAction = new QAction(QStringLiteral("撤销"), this);
    undoAction->setShortcut(QKeySequence::Undo);
    // The action stays disabled until the stack first reports that something can be undone.
    undoAction->setEnabled(false);
    connect(undoAction, &QAction::triggered, undo_, &QUndoStack::undo);
    connect(undo_, &QUndoStack::canUndoChanged, undoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::undoTextChanged, undoAction,
            [undoAction](const QString &t) { undoAction->setToolTip(QStringLiteral("撤销：") + t); });
    QAction *redoAction = new QAction(QStringLiteral("重做"), this);
    // Ctrl+Y is added next to the platform's redo key.
    redoAction->setShortcuts({QKeySequence::Redo, QKeySequence(Qt::CTRL | Qt::Key_Y)});
    redoAction->setEnabled(false);
    connect(redoAction, &QAction::triggered, undo_, &QUndoStack::redo);
    connect(undo_, &QUndoStack::canRedoChanged, redoAction, &QAction::setEnabled);
    connect(undo_, &QUndoStack::redoTextChanged, redoAction,
            [redoAction](const QString &t) { redoAction->setToolTip(QStringLiteral("重做：") + t); });
    toolbar->addAction(undoAction);
    toolbar->addAction(redoAction);
    toolbar->addSeparator();
    toolbar->addAction(QStringLiteral("关闭"), this, [this] { close(); });

    auto *body = new QHBoxLayout;
    layout->addLayout(body, 1);
    scene_ = new QGraphicsScene(this);
    view_ = new QGraphicsView(scene_, this);
    view_->setObjectName(QStringLiteral("designView"));
    view_->setAccessibleName(QStringLiteral("报表页面"));
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setBackgroundBrush(QColor(128, 128, 128));
    // The filter sees arrow keys before the view uses them for scrolling.
    view_->installEventFilter(this);
    body->addWidget(view_, 1);
    auto *panel = new QWidget(this);
    panel->setFixedWidth(260);
    body->addWidget(panel);
    buildPanel(panel);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setContentsMargins(6, 2, 6, 2);
    layout->addWidget(status_);

    buildScene();
    connect(scene_, &QGraphicsScene::selectionChanged, this, &DesignerWindow::refreshPanel);
    connect(undo_, &QUndoStack::cleanChanged, this, &DesignerWindow::updateTitle);
    updateTitle();
    refreshPanel();
}

DesignerWindow::~DesignerWindow()
{
    // The undo steps point at the items: drop them first. The scene goes
    // before the panel it reports selection changes to.
    undo_->clear();
    disconnect(scene_, nullptr, this, nullptr);
    delete scene_;
    scene_ = nullptr;
}

// Only the first page is shown, so the template must have at least one page. The paper's shadow is
// the same rect offset by 4 px.
void DesignerWindow::buildScene()
{
    const report::ReportPage &page = tpl_.pages().front();
    const QRectF paper(0, 0, page.paperWidth * K, page.paperHeight * K);
    scene_->addRect(paper.translated(4, 4), Qt::NoPen, QColor(70, 70, 70));
    scene_->addRect(paper, QPen(Qt::black), Qt::white);
    const QPointF area(page.leftMargin * K, page.topMargin * K);
    QPen marginPen(QColor(170, 170, 220));
    marginPen.setStyle(Qt::DashLine);
    scene_->addRect(QRectF(area, QPointF((page.paperWidth - page.rightMargin) * K, (page.paperHeight - page.bottomMargin) * K)),
                    marginPen);
    for (report::Band &band : tpl_.pages().front().bands) {
        // A band's top is in pixels below the print area. A band width of 0 or less uses the paper
        // width minus twice the left margin; for example, 210 mm paper with a 10 mm margin gives
        // 190 mm.
        const QRectF r(area + QPointF(0, band.top), QSizeF(band.width > 0 ? band.width : paper.width() - 2 * area.x(), band.height));
        scene_->addRect(r, QPen(QColor(200, 200, 200)), QColor(246, 248, 252));
        auto *label = scene_->addSimpleText(q(band.name) + QStringLiteral("  ") + q(band.type));
        QFont f = label->font();
        f.setPixelSize(9);
        label->setFont(f);
        label->setBrush(QColor(150, 150, 170));
        label->setPos(r.topLeft() + QPointF(2, -12));
        for (report::ReportObject &o : band.objects) {
            // Each item keeps a pointer into the template's object and takes the band's top-left
            // as its origin.
            auto *item = new BoxItem(this, &o, r.topLeft());
            scene_->addItem(item);
            items_.push_back(item);
        }
    }
    for (report::ReportObject &o : tpl_.pages().front().objects) {
        // Objects outside any band are measured from the print area's corner.
        auto *item = new BoxItem(this, &o, area);
        scene_->addItem(item);
        items_.push_back(item);
    }
    // A 20 px border around the paper lets the shadow and edge boxes scroll into view.
    scene_->setSceneRect(paper.adjusted(-20, -20, 20, 20));
}

void DesignerWindow::buildPanel(QWidget *panel)
{
    auto *form = new QFormLayout(panel);
    // Each row gets an object name, a label acting as buddy, and an accessible name taken from the
    // caption without its full-width colon.
    auto addRow = [&](const QString &caption, QWidget *w, const char *name) {
        w->setObjectName(QString::fromLatin1(name));
        auto *label = new QLabel(caption, panel);
        label->setBuddy(w);
        w->setAccessibleName(QString(caption).remove(QStringLiteral("：")));
        form->addRow(label, w);
    };
    nameValue_ = new QLabel(panel);
    addRow(QStringLiteral("名称："), nameValue_, "nameValue");
    auto mmBox = [&](double) {
        auto *b = new QDoubleSpinBox(panel);
        // Keyboard tracking is off, so valueChanged, and with it panelEdited, fires once a value
        // is committed, not on every keystroke.
        b->setRange(-5000, 5000); // lines drawn up or left have negative sizes
        b->setDecimals(2);
        b->setSingleStep(0.5);
        b->setSuffix(QStringLiteral(" mm"));
        b->setKeyboardTracking(false);
        connect(b, &QDoubleSpinBox::valueChanged, this, &DesignerWindow::panelEdited);
        return b;
    };
    leftEdit_ = mmBox(-1000);
    addRow(QStringLiteral("左边距："), leftEdit_, "leftEdit");
    topEdit_ = mmBox(-1000);
    addRow(QStringLiteral("上边距："), topEdit_, "topEdit");
    widthEdit_ = mmBox(0);
    addRow(QStringLiteral("宽度："), widthEdit_, "widthEdit");
    heightEdit_ = mmBox(0);
    addRow(QStringLiteral("高度："), heightEdit_, "heightEdit");
    textEdit_ = new QLineEdit(panel);
    textEdit_->setToolTip(QStringLiteral("换行写作 \\n，反斜杠写作 \\\\"));
    connect(textEdit_, &QLineEdit::editingFinished, this, &DesignerWindow::panelEdited);
    addRow(QStringLiteral("文本："), textEdit_, "textEdit");
    fontEdit_ = new QLineEdit(panel);
    connect(fontEdit_, &QLineEdit::editingFinished, this, &DesignerWindow::panelEdited);
    addRow(QStringLiteral("字体："), fontEdit_, "fontEdit");
    sizeEdit_ = new QSpinBox(panel);
    sizeEdit_->setRange(4, 200);
    sizeEdit_->setSuffix(QStringLiteral(" 像素"));
    sizeEdit_->setKeyboardTracking(false);
    connect(sizeEdit_, &QSpinBox::valueChanged, this, &DesignerWindow::panelEdited);
    addRow(QStringLiteral("字号："), sizeEdit_, "sizeEdit");
    boldEdit_ = new QCheckBox(QStringLiteral("粗体"), panel);
    boldEdit_->setObjectName(QStringLiteral("boldEdit"));
    connect(boldEdit_, &QCheckBox::toggled, this, &DesignerWindow::panelEdited);
    form->addRow(QString(), boldEdit_);
    alignEdit_ = new QComboBox(panel);
    alignEdit_->addItems({QStringLiteral("左对齐"), QStringLiteral("居中"), QStringLiteral("右对齐"), QStringLiteral("两端对齐")});
    connect(alignEdit_, &QComboBox::currentIndexChanged, this, &DesignerWindow::panelEdited);
    addRow(QStringLiteral("对齐："), alignEdit_, "alignEdit");
    auto *hint = new QLabel(QStringLiteral("拖动方框移动位置，拖动右下角改变大小；方向键每次移动 1 毫米，"
                                           "按住 Shift 每次 0.1 毫米。Ctrl+Z 撤销，Ctrl+S 保存。"),
                            panel);
    hint->setWordWrap(true);
    form->addRow(hint);
}

// Name match without regard to case. Returns the first box that matches, or null when none does.
BoxItem *DesignerWindow::item(const QString &name) const
{
    for (BoxItem *i : items_)
        if (q(i->object()->name).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return nullptr;
}

// Clears the selection first so at most one box is selected. A null item just clears it.
void DesignerWindow::select(BoxItem *item)
{
    scene_->clearSelection();
    if (item) {
        item->setSelected(true);
        view_->ensureVisible(item);
    }
}

BoxItem *DesignerWindow::selected() const
{
    const auto sel = scene_->selectedItems();
    // The static_cast relies on BoxItems being the only items that set ItemIsSelectable; the
    // paper, band and label items keep Qt's default of no flags.
    return sel.isEmpty() ? nullptr : static_cast<BoxItem *>(sel.constFirst());
}

QRectF DesignerWindow::boxSceneRect(const BoxItem *item) const
{
    return QRectF(item->pos(), item->size());
}

// Geometry comes from the item, not the template, so it includes an unfinished drag. Text, font
// and alignment come from the template object.
BoxState DesignerWindow::stateOf(const BoxItem *item) const
{
    const report::ReportObject &o = *item->object();
    BoxState s;
    const QPointF p = item->pos() - item->origin();
    // Positions are kept to the designer's five decimals.
    // Where the box has not moved, the template's own value (it may have
    // more decimals, and must come back unchanged on undo).
    auto exact = [](double shown, double model) {
        // A value within 1e-6 of the template's keeps the template's exact value. Otherwise it is
        // rounded to five decimals, so 40.1234567 becomes 40.12346.
        return std::fabs(shown - model) < 1e-6 ? model : std::round(shown * 100000) / 100000;
    };
    s.left = exact(p.x(), o.left);
    s.top = exact(p.y(), o.top);
    s.width = exact(item->size().width(), o.width);
    s.height = exact(item->size().height(), o.height);
    s.text = o.text;
    s.font = o.font;
    s.hAlign = o.hAlign;
    return s;
}

// The undo commands call this. It writes geometry, and for memos also text, font and alignment,
// through the template's setters, then puts the item to match. The panel is refreshed only when
// the item shown in it is changed.
void DesignerWindow::applyState(BoxItem *item, const BoxState &s)
{
    report::ReportObject &o = *item->object();
    tpl_.setGeometry(o, s.left, s.top, s.width, s.height);
    if (o.kind == report::ObjectKind::Memo) {
        tpl_.editText(o, s.text);
        tpl_.editFont(o, s.font);
        tpl_.editHAlign(o, s.hAlign);
    }
    item->setPos(item->origin() + QPointF(s.left, s.top));
    item->setSize(QSizeF(s.width, s.height));
    item->update();
    if (item == selected())
        refreshPanel();
}

void DesignerWindow::recordChange(BoxItem *item, const BoxState &before, const QString &what)
{
    BoxState after = stateOf(item);
    // Resetting from the template also drops any drift below 1e-6 that the mouse left on the item.
    if (after == before) {
        // A click without a move: the box stays where the template has it.
        const report::ReportObject &o = *item->object();
        item->setPos(item->origin() + QPointF(o.left, o.top));
        item->setSize(QSizeF(o.width, o.height));
        return;
    }
    // The push applies the after state through redo, so the template and the item agree once it
    // returns.
    undo_->push(new ChangeCommand(this, item, before, after, what + QLatin1Char(' ') + q(item->object()->name)));
}

void DesignerWindow::nudge(double dxMm, double dyMm)
{
    BoxItem *item = selected();
    if (!item)
        return;
    const BoxState before = stateOf(item);
    // Millimetres become pixels through K. Each key press is its own undo step.
    item->setPos(item->pos() + QPointF(dxMm * K, dyMm * K));
    recordChange(item, before, QStringLiteral("移动"));
}

void DesignerWindow::refreshPanel()
{
    // The flag makes panelEdited ignore the signals that the setValue and setText calls below
    // emit.
    updatingPanel_ = true;
    BoxItem *item = selected();
    const bool memo = item && item->object()->kind == report::ObjectKind::Memo;
    // Position and size fields are enabled for any selected box; the text, font and alignment
    // fields only for a memo.
    for (QWidget *w : std::initializer_list<QWidget *>{leftEdit_, topEdit_, widthEdit_, heightEdit_})
        w->setEnabled(item);
    for (QWidget *w : std::initializer_list<QWidget *>{textEdit_, fontEdit_, sizeEdit_, boldEdit_, alignEdit_})
        w->setEnabled(memo);
    if (item) {
        const BoxState s = stateOf(item);
        nameValue_->setText(q(item->object()->name));
        leftEdit_->setValue(s.left / K);
        topEdit_->setValue(s.top / K);
        widthEdit_->setValue(s.width / K);
        heightEdit_->setValue(s.height / K);
        textEdit_->setText(textForEdit(s.text));
        // The shown values are kept so that panelEdited can tell which fields the user actually
        // changed.
        shownText_ = textEdit_->text();
        fontEdit_->setText(q(s.font.name));
        shownFontName_ = fontEdit_->text();
        sizeEdit_->setValue(static_cast<int>(std::lround(s.font.heightPx)));
        shownFontSize_ = sizeEdit_->value();
        boldEdit_->setChecked(s.font.bold());
        // The combo index is the numeric value of hAlign, in the order the items were added.
        alignEdit_->setCurrentIndex(static_cast<int>(s.hAlign));
        status_->setText(QStringLiteral("%1   左 %2 mm   上 %3 mm   宽 %4 mm   高 %5 mm")
                             .arg(q(item->object()->name))
                             .arg(s.left / K, 0, 'f', 2)
                             .arg(s.top / K, 0, 'f', 2)
                             .arg(s.width / K, 0, 'f', 2)
                             .arg(s.height / K, 0, 'f', 2));
    } else {
        nameValue_->clear();
        textEdit_->clear();
        fontEdit_->clear();
        shownText_.clear();
        shownFontName_.clear();
        status_->setText(QStringLiteral("点击一个方框以选中它。"));
    }
    updatingPanel_ = false;
}

void DesignerWindow::panelEdited()
{
    BoxItem *item = selected();
    if (updatingPanel_ || !item)
        return;
    const BoxState before = stateOf(item);
    BoxState s = before;
    // Fields left as shown keep their exact value (the boxes round to 0.01 mm).
    auto fromMm = [](QDoubleSpinBox *b, double old) {
        return std::fabs(b->value() - std::round(old / K * 100) / 100) < 1e-9 ? old : std::round(b->value() * K * 100000) / 100000;
    };
    s.left = fromMm(leftEdit_, before.left);
    s.top = fromMm(topEdit_, before.top);
    s.width = fromMm(widthEdit_, before.width);
    s.height = fromMm(heightEdit_, before.height);
    if (item->object()->kind == report::ObjectKind::Memo) {
        // Only a field that differs from what the panel showed is taken:
        // any edit calls this, and the text and the font name must not be
        // rewritten (through the one-line form) when something else changed.
        if (textEdit_->text() != shownText_)
            s.text = textFromEdit(textEdit_->text());
        if (fontEdit_->text() != shownFontName_) {
            const QString font = fontEdit_->text().trimmed();
            // An emptied font name is ignored and the old name kept.
            if (!font.isEmpty())
                s.font.name = font.toStdString();
        }
        if (sizeEdit_->value() != shownFontSize_)
            s.font.heightPx = sizeEdit_->value();
        if (boldEdit_->isChecked() != before.font.bold())
            s.font.style = (before.font.style & ~1) | (boldEdit_->isChecked() ? 1 : 0);
        // The index is clamped to the four alignments the combo offers.
        s.hAlign = static_cast<report::HAlign>(std::clamp(alignEdit_->currentIndex(), 0, 3));
    }
    // Nothing changed, for example a spin box committed its shown value again, so no empty undo
    // step is pushed.
    if (s == before)
        return;
    undo_->push(new ChangeCommand(this, item, before, s, QStringLiteral("修改 ") + q(item->object()->name)));
}

bool DesignerWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view_ && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Arrow keys move the selected box 1 mm, or 0.1 mm with Shift. They are consumed even when
        // nothing is selected, so the view does not scroll.
        const double step = (k->modifiers() & Qt::ShiftModifier) ? 0.1 : 1.0;
        switch (k->key()) {
        case Qt::Key_Left: nudge(-step, 0); return true;
        case Qt::Key_Right: nudge(step, 0); return true;
        case Qt::Key_Up: nudge(0, -step); return true;
        case Qt::Key_Down: nudge(0, step); return true;
        default: break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void DesignerWindow::keyPressEvent(QKeyEvent *event)
{
    // Enter in a field of the panel must not close the designer.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

void DesignerWindow::updateTitle()
{
    const QString file = tpl_.fileName().empty() ? QStringLiteral("新报表") : q(tpl_.fileName());
    // The star appears while the undo stack is away from the state last saved.
    setWindowTitle(QStringLiteral("报表设计 - ") + file + (undo_->isClean() ? QString() : QStringLiteral(" *")));
}

// save, saveAs and confirmClose call this first, so a value still being typed becomes an undo step
// before the template is written or checked for changes.
void DesignerWindow::commitPanel()
{
    // A value typed in the panel counts once the field loses the focus.
    if (QWidget *w = focusWidget())
        w->clearFocus();
}

bool DesignerWindow::save()
{
    commitPanel();
    // A template without a file name goes through Save As.
    if (tpl_.fileName().empty())
        return saveAs();
    return writeTo(tpl_.fileName());
}

bool DesignerWindow::saveAs()
{
    commitPanel();
    // A missing hook or a cancelled dialog returns false and writes nothing.
    QString path = askSavePath ? askSavePath() : QString();
    if (path.isEmpty())
        return false;
    // The check ignores case, so a.FR3 is kept as typed.
    if (!path.endsWith(QLatin1String(".fr3"), Qt::CaseInsensitive))
        path += QLatin1String(".fr3");
    return writeTo(path.toStdString());
}

bool DesignerWindow::writeTo(const std::string &path)
{
    try {
        tpl_.saveAs(path);
        // The file name is updated only when the write did not throw.
        tpl_.setFileName(path);
    } catch (const std::exception &e) {
        showMessage(QString::fromUtf8(e.what()));
        return false;
    }
    // Marking the stack clean removes the title's star and stops confirmClose from asking.
    undo_->setClean();
    updateTitle();
    return true;
}

bool DesignerWindow::confirmClose()
{
    commitPanel();
    if (undo_->isClean())
        return true;
    const int answer = askYesNoCancel(QStringLiteral("模板已修改，是否保存？"));
    // Cancel keeps the dialog open. No closes without saving. Yes closes only if the save
    // succeeded, so a failed or cancelled save keeps the dialog open.
    if (answer < 0)
        return false;
    return answer == 0 || save();
}

void DesignerWindow::closeEvent(QCloseEvent *event)
{
    // closing_ is set once the close is confirmed, so when reject and closeEvent both run for one
    // close the user is asked only once.
    if (closing_ || confirmClose()) {
        closing_ = true;
        event->accept();
        QDialog::closeEvent(event);
    } else {
        event->ignore();
    }
}

void DesignerWindow::reject()
{
    // Esc and the window's close button ask like the close command.
    if (closing_ || confirmClose()) {
        closing_ = true;
        QDialog::reject();
    }
}

} // namespace tplpos
