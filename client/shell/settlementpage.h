#pragma once
// The settlement page "统筹结算": its caption and, at its foot, the banner
// web panel wb1 that shows the settings row's banner address.

#include <QWidget>

class QLabel;

namespace qlnb::shell {

class ShellContext;
class WebPanel;

class SettlementPage : public QWidget {
    Q_OBJECT

public:
    SettlementPage(ShellContext &context, WebPanel *sidePanel, QWidget *parent = nullptr);

    /// The page became the active page.
    void cxTabSheet1Show();
    /// Puts the focus where a visit starts.
    void focusEntry();

    WebPanel *wb1;

private:
    ShellContext &ctx_;
    WebPanel *wb2_;
    QLabel *caption_;
};

} // namespace qlnb::shell
