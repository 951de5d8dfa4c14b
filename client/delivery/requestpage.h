#pragma once
// The delivery request page "其他" (申请配送): drugs searched in the
// catalogue, picked, given a quantity and collected in a request list that
// is saved as one delivery request.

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

namespace qlnb::delivery {

class RequestPage : public QWidget {
    Q_OBJECT

public:
    RequestPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~RequestPage() override;

    void cxtbsht2Show();

    QLineEdit *Edit11, *Edit18;
    QTableView *DBGridEh13, *DBGridEh14;
    QLabel *Label51, *Label55, *Label54, *Label58;
    QPushButton *Button20, *Button38, *Button21, *Button22;
    vv::TDxMemTable dxmtbl2{"dxmtbl2"};

    void searchCatalogue(const QString &text);
    void drugPicked(int row);
    void Button20Click();
    void Button38Click();
    void Button21Click();

    /// "退出": back to the settlement page (set by the main window).
    std::function<void()> onExit;

private:
    void resetEntry();

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // catalogue
    ui::DatasetModel *catalogueModel_, *listModel_;
    std::string drugCode_, drugPinyin_;
};

} // namespace qlnb::delivery
