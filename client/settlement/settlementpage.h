#pragma once
// The settlement page "统筹结算": the participant found by the family's
// card, the items dispensed with each line paid from the family account as
// far as it reaches, and the posting of the slip in one server transaction
// followed by the slip in the print preview.

#include "client/settlement/slipstate.h"
#include "client/ui/query.h"
#include "memtable/dxmemtable.h"

#include <QWidget>

#include <array>
#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTableView;
class QTimer;

namespace qlnb::shell {
class ShellContext;
class WebPanel;
} // namespace qlnb::shell

namespace qlnb::settlement {

class TForm2;
class TForm3;

/// Texts of the three totals.
QString totalText(Money slipTotal);
QString paymentText(Money slipAccountPayment);
QString cashText(Money cash);

class SettlementPage : public QWidget {
    Q_OBJECT

public:
    SettlementPage(shell::ShellContext &context, shell::WebPanel *sidePanel, QWidget *parent = nullptr);
    ~SettlementPage() override;

    /// The page became the active page: a fresh page for the next visit.
    void cxTabSheet1Show();
    /// True when no unsettled line would be lost, or the person agrees to
    /// give them up ("有未结算的收费明细，确定放弃吗？").
    bool mayDropLines();
    /// Highlights the current line in the list.
    void showCurrentLine();
    /// Puts the focus where a visit starts: the card box.
    void focusEntry();

    // Participant
    QLineEdit *Edit3;
    QPushButton *Button3;
    QLabel *Label5, *Label6, *Label8, *Label22, *Label19, *Label40;
    // Items
    QLineEdit *Edit4, *Edit5, *Edit6;
    QPushButton *Button4, *Button5, *Button25, *Button8, *Button9;
    QLabel *Label12, *Label16, *Label23;
    QTableView *DBGrid1;
    QLabel *Label26, *Label27, *Label25;
    QStatusBar *stat1;
    shell::WebPanel *wb1;
    QTimer *Timer1;
    QGroupBox *GroupBox2;

    TForm2 *Form2;
    TForm3 *Form3;

    /// The slip's lines.
    vv::TDxMemTable dxmtbl1{"dxmtbl1"};
    SlipState slip;
    bool dropAgreed_ = false; // the person agreed to give up the lines as they stand

    // Handlers
    void Button3Click();
    void Timer1Timer();
    void memberChosen(int row);
    void Button4Click();
    void itemChosen(int row);
    void Edit5Exit();
    void Button5Click();
    void Button25Click();
    void Button8Click();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildUi();
    void declareLines();
    bool cardBoxKey(QKeyEvent *event);
    void clearParticipant();
    void resetEntry();
    void showTotals();
    void backToCardBox();
    /// The lines' amounts, in list order (price × quantity as stored).
    std::vector<Money> lineAmounts();
    void post();
    void printSlip(const std::string &serverDate, const std::string &slipNumber);
    bool slipStored(const std::string &slipNumber);
    void clearAfterPosting();

    shell::ShellContext &ctx_;
    std::array<QLabel *, 6> statusPanels_{};
    shell::WebPanel *wb2_;
    ui::Query ADOQuery1{"ADOQuery1"}; // institution state
    ui::Query ADOQuery2{"ADOQuery2"}; // card -> family
    ui::Query ADOQuery3{"ADOQuery3"}; // family members (the picker's grid)
    ui::Query ADOQuery4{"ADOQuery4"}; // family account
    ui::Query ADOQuery5{"ADOQuery5"}; // catalogue search
    ui::Query ADOQuery6{"ADOQuery6"}; // posting

    std::string ItemCode, ItemPinyin;
    double ItemPriceLimit = 0;
    Money FamilyAllotment; ///< this family's allotment for the year
    bool posting_ = false;
};

} // namespace qlnb::settlement
