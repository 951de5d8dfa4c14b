#pragma once
// The notice window: the scheme office's notice text and a button that
// closes the window. A hidden web panel loads the configured notice page
// each time the window shows (NoticePage; nothing when not set).

#include <QDialog>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qlnb::shell {

class ShellContext;
class WebPanel;

class NoticeWindow : public QDialog {
    Q_OBJECT

public:
    NoticeWindow(ShellContext &context, QWidget *parent);

    /// Shows the window centred; modal or not, without waiting for it to close.
    void showWindow(bool modal);

    QGroupBox *GroupBox1;
    QLabel *Label38;
    QPlainTextEdit *Memo1;
    QGroupBox *GroupBox2;
    WebPanel *WebBrowser1;
    QPushButton *Button1;

public slots:
    void Button1Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    ShellContext &ctx_;
};

} // namespace qlnb::shell
