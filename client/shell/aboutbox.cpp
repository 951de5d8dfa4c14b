/*
 * Builds and fills the frameless about dialog. The constructor lays out six centred labels.
 * showModal fills them through FormShow before sizing and centring the box. An event filter on the
 * site label opens its text only when webAddress accepts it as an http or https address. FormShow
 * reads the settings row on every showing, so an edited contact appears the next time the box
 * opens.
 */
#include "client/shell/aboutbox.h"

#include "client/shell/shellcontext.h"
#include "client/ui/dialogs.h"
#include "client/ui/qtext.h"
#include "client/ui/windowutil.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace qlnb::shell {

namespace {

// Scales the font the label inherits, so a scale of 2.0 doubles its size. The colour goes on the
// palette's window-text role.
QLabel *makeLabel(QWidget *parent, const char *name, const QString &text, const QColor &colour, double scale,
                  bool bold)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    f.setBold(bold);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace

AboutBox::AboutBox(ShellContext &context, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), ctx_(context)
{
    setObjectName(QStringLiteral("Form5"));
    setWindowTitle(QStringLiteral("关于本系统"));
    // The frameless flag leaves the window without a frame, so the style sheet draws the border.
    setStyleSheet(QStringLiteral("#Form5 { border: 1px solid #5b7fa8; }"));

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    Label1 = makeLabel(GroupBox1, "Label1", QStringLiteral("virurarivuvirovi"), QColor(0x1a, 0x1a, 0x1a), 2.0, true);
    Label2 = makeLabel(GroupBox1, "Label2", QString(), Qt::red, 1.15, true);
    Label3 = makeLabel(GroupBox1, "Label3", QStringLiteral("门诊统筹收费系统开发组 出品"), QColor(0x00, 0x80, 0x00),
                       1.0, false);
    Label4 = makeLabel(GroupBox1, "Label4", QString(), Qt::blue, 1.0, true);
    QFont f = Label4->font();
    f.setUnderline(true);
    Label4->setFont(f);
    Label4->setCursor(Qt::PointingHandCursor);
    // eventFilter turns a left-button release on this label into opening its text as a web
    // address.
    Label4->installEventFilter(this);
    Label5 = makeLabel(GroupBox1, "Label5", QString(), QColor(0x1a, 0x1a, 0x1a), 1.0, false);
    Label6 = makeLabel(GroupBox1, "Label6", QString(), QColor(0x1a, 0x1a, 0x1a), 1.0, false);

    auto *inner = new QVBoxLayout(GroupBox1);
    inner->setSpacing(10);
    inner->setContentsMargins(30, 24, 30, 20);
    for (QLabel *l : {Label1, Label2, Label3, Label4, Label5, Label6})
        inner->addWidget(l);

    auto *hint = new QLabel(QStringLiteral("按 Esc 键关闭"), this);
    hint->setObjectName(QStringLiteral("CloseHint"));
    hint->setAlignment(Qt::AlignRight);
    QPalette hp = hint->palette();
    hp.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    hint->setPalette(hp);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 6);
    outer->addWidget(GroupBox1);
    outer->addWidget(hint);
    setMinimumWidth(380);
}

void AboutBox::showModal()
{
    // With application modality the other windows are blocked, yet show returns at once, unlike
    // exec.
    setWindowModality(Qt::ApplicationModal);
    // Filled first, so that the size and the place fit what it shows.
    FormShow();
    adjustSize();
    ui::centreOnScreen(this);
    show();
    raise();
    activateWindow();
}

void AboutBox::FormShow()
{
    Label2->setText(QStringLiteral("版本号：") + ui::toQ(kClientVersion));
    // Before the box is on the screen, a failure is shown over the main
    // window.
    QWidget *errorParent = isVisible() || !parentWidget() ? static_cast<QWidget *>(this) : parentWidget();
    ui::guarded(ctx_.dialogs(), errorParent, [this] {
        AdoQuery1.Connection = &ctx_.connection();
        AdoQuery1.Close();
        ui::setStatement(AdoQuery1, sql::settingsRow());
        AdoQuery1.Open();
        // Without a settings row, only the contact labels are emptied; the version, title and
        // producer stay.
        if (AdoQuery1.RecordCount() == 0) {
            Label4->clear();
            Label5->clear();
            Label6->clear();
            return;
        }
        // A contact that is not stored leaves its whole line empty.
        auto line = [this](const char *prefix, const char *column) {
            const vv::Field &f = AdoQuery1.FieldByName(column);
            return f.IsNull() ? QString() : QString::fromUtf8(prefix) + ui::toQ(f.AsString());
        };
        // The site is shown without a prefix because eventFilter opens this label's text as it
        // stands.
        Label4->setText(ui::toQ(AdoQuery1.FieldByName("qt1").AsString()));
        Label5->setText(line("QQ:", "qt2"));
        Label6->setText(line("电话：", "qt3"));
    });
}

QUrl webAddress(const QString &text)
{
    // Only web addresses: the settings row must not make the desk open a
    // file or run a program.
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    // fromUserInput turns a bare host such as "example.com" into an http address. A local path
    // comes back with the file scheme, and the check below refuses it.
    const QUrl url = QUrl::fromUserInput(t);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return {};
    return url;
}

bool AboutBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Label4 && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        const QString address = Label4->text().trimmed();
        if (const QUrl url = webAddress(address); !url.isEmpty())
            QDesktopServices::openUrl(url);
        // The release is consumed even when no address opens, so the label never passes the click
        // on.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qlnb::shell
