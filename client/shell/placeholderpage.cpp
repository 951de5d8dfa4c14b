/*
 * Builds a page that shows only its caption, centred in a bold font 1.6 times the default size.
 * The caption is also kept in caption_ so that caption() can return it.
 */
#include "client/shell/placeholderpage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qlnb::shell {

PlaceholderPage::PlaceholderPage(const QString &objectName, const QString &caption, QWidget *parent)
    : QWidget(parent), caption_(caption)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(caption, this);
    title->setObjectName(QStringLiteral("Caption"));
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

} // namespace qlnb::shell
