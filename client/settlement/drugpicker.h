#pragma once
// The drug picker "信息": a borderless window under the item box with the
// catalogue rows that match the search box; a click or Enter picks one.

#include "client/ui/query.h"

#include <QDialog>

#include <string>

class QLineEdit;
class QTableView;

namespace qlnb::ui {
class DatasetModel;
}

namespace qlnb::settlement {

class TForm3 : public QDialog {
    Q_OBJECT

public:
    TForm3(vv::TVereriVedConnection &connection, QWidget *parent = nullptr);

    /// The role whose catalogue the search box searches.
    void setRoleType(std::string roleType) { roleType_ = std::move(roleType); }
    /// Shows the picker at a place on the screen with the text in its search
    /// box (which searches), the focus in the grid.
    void showAt(const QPoint &topLeft, const QString &text);

    QTableView *DBGridEh1;
    QLineEdit *Edit1;
    ui::Query ADOQuery1{"ADOQuery1"};

signals:
    /// An item was picked: its row of ADOQuery1.
    void itemChosen(int row);
    /// The search failed: the error's message.
    void searchFailed(const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    /// Esc does not close it: the picker closes when an item is chosen.
    void reject() override {}

private:
    void Edit1Change(const QString &text);
    void fitColumns();

    vv::TVereriVedConnection &connection_;
    std::string roleType_;
    ui::DatasetModel *model_;
};

} // namespace qlnb::settlement
