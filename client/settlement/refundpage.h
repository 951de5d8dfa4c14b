#pragma once
// The refund page "退费": looks a slip of this institution up by its number
// and certificate number, refunds it on the day it was settled (the family
// account gets its payment back), or prints it again.

#include "client/ui/query.h"
#include "memtable/dxmemtable.h"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace qlnb::shell {
class ShellContext;
}

namespace qlnb::ui {
class DatasetModel;
}

namespace qlnb::settlement {

class RefundPage : public QWidget {
    Q_OBJECT

public:
    using Mode = sql::refund::Mode;

    RefundPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~RefundPage() override;

    /// Entered from the menu: both boxes empty, the focus in the slip box.
    void enterFromMenu(Mode mode);
    /// Entered from the fee list with a slip: the boxes filled, the focus
    /// on "查询".
    void enterWithSlip(Mode mode, const QString &slipNumber, const QString &certificate);
    Mode mode() const { return mode_; }

    /// The page became the active page.
    void cxtbsht3Show();

    QLineEdit *Edit8, *Edit9;
    QPushButton *Button13, *Button14, *Button26, *Button15;
    QTableView *DBGridEh3;
    QLabel *Label37, *Label35;

    void Button13Click();
    void Button14Click();
    void Button26Click();
    void Edit9Exit();

    /// "退出": back to the settlement page (set by the main window).
    std::function<void()> onExit;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyMode(Mode mode);
    std::string fetchServerDate();
    void finish();

    shell::ShellContext &ctx_;
    Mode mode_ = Mode::Refund;
    std::string serverDate_;
    ui::Query ADOQuery1{"ADOQuery1"}; // slip summary
    ui::Query ADOQuery2{"ADOQuery2"}; // slip lines
    ui::Query ADOQuery3{"ADOQuery3"}; // refund
    ui::DatasetModel *linesModel_;
    /// The lines of a reprint: a table of its own, so that a slip being
    /// entered on the settlement page keeps its lines.
    vv::TDxMemTable reprintLines_{"dxmtbl1"};
};

} // namespace qlnb::settlement
