#include "tplpos/mainform.h"

#include "tplpos/designer.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <optional>

namespace tplpos {

TForm1::TForm1(QWidget *parent) : QWidget(parent)
{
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
