#pragma once
// The delivery review page "配送审核": the requests not yet approved, the
// items of one, the approval with its dispatch list, and the reprint of an
// approved request's dispatch list.

#include "client/ui/query.h"

#include <QWidget>

class QLineEdit;
class QPushButton;
class QTableView;

namespace qlnb::shell {
class ShellContext;
}

namespace qlnb::ui {
class DatasetModel;
}

namespace qlnb::delivery {

class ReviewPage : public QWidget {
    Q_OBJECT

public:
    ReviewPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~ReviewPage() override;

    void cxTabSheet3Show();
    bool selectionMark() const { return selected_; }

    QTableView *DBGridEh9, *DBGridEh10;
    QPushButton *Button34, *Button32, *Button41, *Button33;
    QLineEdit *Edit24;

    void Button34Click();
    void requestClicked(int row);
    void Button32Click();
    void Button41Click();

private:
    void listOpenRequests();
    void showItems(const std::string &number, int approved);

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // open requests
    ui::Query ADOQuery2{"ADOQuery2"}; // items
    ui::Query ADOQuery3{"ADOQuery3"}; // approval and reprint lookup
    ui::DatasetModel *listModel_, *itemsModel_;
    bool selected_ = false;
};

} // namespace qlnb::delivery
