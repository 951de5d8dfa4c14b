#pragma once
// The card-mapping page "磁卡对照": families with or without a magnetic
// card, the members of a family, and recording a card number for a family.

#include "client/ui/query.h"

#include <QWidget>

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

namespace qlnb::settlement {

class CardMappingPage : public QWidget {
    Q_OBJECT

public:
    CardMappingPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~CardMappingPage() override;

    /// The page became the active page: the household heads with their
    /// family serial and card number.
    void cxtbsht6Show();

    QTableView *DBGridEh2, *DBGridEh15;
    QRadioButton *rb20, *rb22;
    QPushButton *Button42, *Button29;
    QLineEdit *Edit26, *Edit25;

    void Button42Click();
    void Button29Click();
    /// A click on a family row: its serial into the family box, its members
    /// listed; Enter fills the box only.
    void familyClicked(int row, bool listMembers);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void listFamilies();

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // family list
    ui::Query ADOQuery2{"ADOQuery2"}; // members
    ui::Query ADOQuery3{"ADOQuery3"}; // checks and save
    ui::DatasetModel *listModel_, *membersModel_;
};

} // namespace qlnb::settlement
