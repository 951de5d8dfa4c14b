/*
 * Builds the settlement page from a caption, which takes the spare height, and the banner panel
 * wb1 at its foot. The page also holds the main window's side panel as wb2_, which it does not
 * own. Each call of cxTabSheet1Show reloads both panels from the session's addresses, so a changed
 * address shows the next time the page becomes active.
 */
#include "client/shell/settlementpage.h"

#include "client/shell/shellcontext.h"
#include "client/shell/webpanel.h"
#include "client/ui/qtext.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qlnb::shell {

SettlementPage::SettlementPage(ShellContext &context, WebPanel *sidePanel, QWidget *parent)
    : QWidget(parent), ctx_(context), wb2_(sidePanel)
{
    setObjectName(QStringLiteral("cxTabSheet1"));
    auto *layout = new QVBoxLayout(this);
    caption_ = new QLabel(QStringLiteral("统筹结算"), this);
    caption_->setObjectName(QStringLiteral("Caption"));
    QFont f = caption_->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    caption_->setFont(f);
    caption_->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption_, 1);

    wb1 = new WebPanel(this);
    wb1->setObjectName(QStringLiteral("wb1"));
    // 897 by 97 where the page is wide enough, narrower otherwise.
    wb1->setFixedHeight(97);
    wb1->setMaximumWidth(897);
    layout->addWidget(wb1, 0, Qt::AlignBottom);
    // StrongFocus lets focusEntry hand the focus to the page itself.
    setFocusPolicy(Qt::StrongFocus);
}

void SettlementPage::cxTabSheet1Show()
{
    const Session &s = ctx_.session();
    wb1->load(ui::toQ(s.BannerAddress));
    wb2_->load(ui::toQ(s.SidePanelAddress));
}

void SettlementPage::focusEntry()
{
    setFocus(Qt::OtherFocusReason);
}

} // namespace qlnb::shell
