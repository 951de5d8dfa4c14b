#pragma once
// The institution's item and request query "机构费用": how much of each drug
// or item the institution dispensed in a range, or which delivery requests
// it made; a row shows the related deliveries.

#include "client/ui/query.h"

#include <QWidget>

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
class LookupBox;
}

namespace qlnb::queries {

class ItemQueryPage : public QWidget {
    Q_OBJECT

public:
    using Mode = sql::itemQuery::Mode;

    ItemQueryPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~ItemQueryPage() override;

    void cxTabSheet2Show();
    void cxTabSheet2Hide();

    QDateEdit *dtp7, *dtp8;
    QRadioButton *rb9, *rb10, *rb19;
    QLineEdit *Edit21;
    QTableView *dblklst5;
    QPushButton *Button28, *Button30;
    QLabel *Label60;
    QTableView *DBGridEh7, *DBGridEh8;

    void Button28Click();
    void rowClicked(int row);
    void drugPicked(int row);

private:
    Mode mode() const;

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // result
    ui::Query ADOQuery2{"ADOQuery2"}; // deliveries
    ui::DatasetModel *resultModel_, *detailModel_;
    ui::LookupBox *drugs_;
    Mode shownMode_ = Mode::AllItems;
};

} // namespace qlnb::queries
