/*
 * A frameless notice dialog with a red title, a read-only memo whose text the caller fills, a
 * hidden web panel and a close button. showWindow applies the requested modality before showing,
 * then centres and raises the window. Each show loads the configured notice page into the web
 * panel and puts the focus on the close button.
 */
#include "client/shell/noticewindow.h"

#include "client/shell/shellcontext.h"
#include "client/shell/webpanel.h"
#include "client/ui/qtext.h"
#include "client/ui/windowutil.h"

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qlnb::shell {

NoticeWindow::NoticeWindow(ShellContext &context, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), ctx_(context)
{
    setObjectName(QStringLiteral("Form6"));
    setWindowTitle(QStringLiteral("通知"));
    // The stylesheet draws the border that the frameless window lacks. Its selector must match the
    // object name set just above.
    setStyleSheet(QStringLiteral("#Form6 { border: 1px solid #5b7fa8; }"));
    resize(520, 400);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));

    Label38 = new QLabel(QStringLiteral("通    知"), GroupBox1);
    Label38->setObjectName(QStringLiteral("Label38"));
    QFont lf = Label38->font();
    // The title is drawn at twice the default point size; the memo below uses 1.1 times.
    lf.setPointSizeF(lf.pointSizeF() * 2.0);
    lf.setBold(true);
    Label38->setFont(lf);
    QPalette lp = Label38->palette();
    lp.setColor(QPalette::WindowText, Qt::red);
    Label38->setPalette(lp);
    Label38->setAlignment(Qt::AlignCenter);

    Memo1 = new QPlainTextEdit(GroupBox1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mf = Memo1->font();
    mf.setBold(true);
    mf.setPointSizeF(mf.pointSizeF() * 1.1);
    Memo1->setFont(mf);
    QPalette mp = Memo1->palette();
    mp.setColor(QPalette::Text, QColor(0x00, 0x80, 0x80));
    Memo1->setPalette(mp);

    GroupBox2 = new QGroupBox(GroupBox1);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    WebBrowser1 = new WebPanel(GroupBox2);
    WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
    auto *g2 = new QVBoxLayout(GroupBox2);
    g2->addWidget(WebBrowser1);
    // Hidden here, and no code in this file shows it again.
    GroupBox2->hide();

    Button1 = new QPushButton(QStringLiteral("关闭窗口"), GroupBox1);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setAutoDefault(true);
    connect(Button1, &QPushButton::clicked, this, &NoticeWindow::Button1Click);

    auto *inner = new QVBoxLayout(GroupBox1);
    inner->addWidget(Label38);
    inner->addWidget(Memo1, 1);
    inner->addWidget(GroupBox2);
    inner->addWidget(Button1, 0, Qt::AlignHCenter);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->addWidget(GroupBox1);
}

void NoticeWindow::showWindow(bool modal)
{
    // Hides the window only when the modality has to change. For example, a modal notice at the
    // login page followed by the menu's non-modal request causes a hide, a change and a reshow.
    const Qt::WindowModality wanted = modal ? Qt::ApplicationModal : Qt::NonModal;
    if (windowModality() != wanted) {
        // The modality of a shown window cannot change.
        hide();
        setWindowModality(wanted);
    }
    ui::centreOnScreen(this);
    show();
    raise();
    activateWindow();
}

void NoticeWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The page loads on every show, including the reshow after a modality change.
    WebBrowser1->load(ui::toQ(ctx_.config().noticePage));
    Button1->setFocus(Qt::OtherFocusReason);
}

void NoticeWindow::Button1Click()
{
    close();
}

} // namespace qlnb::shell
