#include "tplpos/mainform.h"

#include "tplpos/designer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <optional>

namespace tplpos {

namespace {

// A plain widget shown as a top-level window is told to screen readers as
// a mere client area; the program's own window is a window, named by its
// caption.
QAccessibleInterface *accessibleForm(const QString &className, QObject *object)
{
    if (className == QLatin1String("tplpos::TForm1") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleForm);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    setFixedSize(214, 169);
    Button1 = new QPushButton(QStringLiteral("修改位置"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(57, 64, 100, 30);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    runDesigner = [](DesignerWindow &d) { d.exec(); };
    showError = [this](const QString &text) { QMessageBox::critical(this, windowTitle(), text); };
}

void TForm1::Button1Click()
{
    // Loaded afresh on every click: what was saved shows, what was not is gone.
    std::optional<report::Template> tpl;
    try {
        if (QFileInfo::exists(QString::fromLatin1(kInvoiceTemplate)))
            tpl = report::Template::load(kInvoiceTemplate);
        else
            tpl = DesignerWindow::emptyReport();
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(e.what()));
        return;
    }
    DesignerWindow designer(std::move(*tpl), this);
    runDesigner(designer);
}

} // namespace tplpos
