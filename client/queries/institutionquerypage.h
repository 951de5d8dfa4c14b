#pragma once
// The institution's fee query "定点查询": for a date range, the
// institution's own slips, one participant's or one family's slips at every
// institution, or (township hospitals) one total line per institution of
// the township; the figures of the range, the items of a slip, the
// statistics report, the list print, and the hand-over of a slip to refund,
// reprint and the formal invoice.

#include "client/ui/query.h"
#include "memtable/dxmemtable.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableView;

namespace qlnb::shell {
class ShellContext;
}

namespace qlnb::ui {
class DatasetModel;
}

namespace qlnb::queries {

class InstitutionQueryPage : public QWidget {
    Q_OBJECT

public:
    using Mode = sql::institutionQuery::Mode;

    InstitutionQueryPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~InstitutionQueryPage() override;

    /// Opened from the menu: the inputs and buttons that need a query
    /// first are disabled, "全部费用" is selected.
    void enterFromMenu();
    /// The page became the active page / stopped being it.
    void cxtbsht1Show();
    void cxtbsht1Hide();

    QDateEdit *dtp1, *dtp2;
    QRadioButton *rb1, *rb2, *rb3, *rb17;
    QLineEdit *Edit7, *Edit13;
    QPushButton *Button10, *Button19, *Button11, *Button27, *Button39, *Button40, *Button16;
    QLabel *Label32, *Label33, *Label47, *Label59;
    QTableView *DBGridEh1, *DBGridEh16;
    vv::TDxMemTable dxmtbl3{"dxmtbl3"};
    vv::TDxMemTable dxmtbl4{"dxmtbl4"};

    Mode mode() const;
    const std::string &queryKindTitle() const { return kindTitle_; }

    void Button10Click();
    /// A row of the list (or of the item grid) was clicked: the items of
    /// the list's current row.
    void listRowClicked(int row);
    void Button19Click();
    void Button27Click();
    void Button39Click();
    void Button40Click();
    void Button16Click();

    /// Hands a slip to the refund page (set by the main window): refund
    /// (true) or reprint (false), slip number, certificate number.
    std::function<void(bool refund, const QString &slip, const QString &certificate)> onHandOver;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildUi();
    void modeChosen();
    void numberBoxLeft(QLineEdit *box, int length, const char *message);
    void clearResults();
    void runQuery();
    /// The slip behind a list row: its certificate and slip number, empty
    /// where the row is not a slip (the township totals).
    struct RowSlip {
        std::string certificate, slip;
    };
    const RowSlip *slipOfCurrentRow() const;

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // list
    ui::Query ADOQuery2{"ADOQuery2"}; // visits
    ui::Query ADOQuery3{"ADOQuery3"}; // sums, checks, items
    ui::DatasetModel *listModel_, *itemsModel_;
    std::string kindTitle_ = "全部费用";
    Mode shownMode_ = Mode::All;
    std::vector<RowSlip> rowSlips_;
};

} // namespace qlnb::queries
