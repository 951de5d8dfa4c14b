#pragma once
// The family-member picker "参合人员信息": the members of the family found
// by a card, one of whom the operator picks with a click or Enter.

#include <QDialog>

class QTableView;

namespace vv {
class Dataset;
}

namespace qlnb::ui {
class DatasetModel;
}

namespace qlnb::settlement {

class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);

    /// Shows the members (the lookup's result) without blocking the main
    /// window, columns fitted to their contents.
    void showMembers(vv::Dataset *members);
    /// Detaches the grid from the result.
    void clearMembers();

    QTableView *DBGridEh1;

signals:
    /// A member was picked: the row of the result.
    void memberChosen(int row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ui::DatasetModel *model_;
};

} // namespace qlnb::settlement
