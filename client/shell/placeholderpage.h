#pragma once
// A page of the main window whose controls are not built yet: it shows its
// caption.

#include <QWidget>

namespace qlnb::shell {

class PlaceholderPage : public QWidget {
    Q_OBJECT

public:
    PlaceholderPage(const QString &objectName, const QString &caption, QWidget *parent = nullptr);
    const QString &caption() const { return caption_; }

private:
    QString caption_;
};

} // namespace qlnb::shell
