#pragma once
// The about box: version, producer, the support site and contacts kept in
// the settings row. It has no border and no close button; Esc closes it.

#include "client/ui/query.h"
#include "vererived/query.h"

#include <QDialog>
#include <QUrl>

class QGroupBox;
class QLabel;

namespace qlnb::shell {

class ShellContext;

class AboutBox : public QDialog {
    Q_OBJECT

public:
    AboutBox(ShellContext &context, QWidget *parent);

    /// Fills the box, then shows it sized to its contents, centred and
    /// modal, without waiting for it to close.
    void showModal();
    /// Fills the labels from the settings row; showModal runs it every time.
    void FormShow();

    QGroupBox *GroupBox1;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label5;
    QLabel *Label6;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ShellContext &ctx_;
    ui::Query AdoQuery1{"AdoQuery1"};
};

/// The address as a web address to open, or empty when it is not an http
/// or https address.
QUrl webAddress(const QString &text);

} // namespace qlnb::shell
