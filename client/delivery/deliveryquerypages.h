#pragma once
// The two delivery query pages, both "配送药品": the list of request rows
// (all, approved or open, narrowed by number, institution or drug), and the
// quantities delivered against the quantities dispensed per institution and
// drug for a date range.

#include "client/ui/query.h"

#include <QWidget>

class QCheckBox;
class QDateEdit;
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

namespace qlnb::delivery {

class DeliveryListPage : public QWidget {
    Q_OBJECT

public:
    DeliveryListPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~DeliveryListPage() override;
    void cxtbsht5Show();
    void cxtbsht5Hide();

    QRadioButton *rb13, *rb14, *rb15;
    QCheckBox *chk1, *chk2, *chk3;
    QLineEdit *Edit19, *Edit20, *Edit10;
    QTableView *dblklst4, *DBGridEh4;
    QPushButton *Button6, *Button7;
    ui::LookupBox *drugLookup;

    void Button6Click();

private:
    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"};
    ui::DatasetModel *model_;
};

class ConsumptionPage : public QWidget {
    Q_OBJECT

public:
    ConsumptionPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~ConsumptionPage() override;
    void cxTabSheet5Show();
    void cxTabSheet5Hide();

    QDateEdit *dtp6, *dtp9;
    QCheckBox *chk4, *chk5;
    QLineEdit *Edit22, *Edit23;
    QTableView *dblklst6, *dblklst7, *DBGridEh11, *DBGridEh12;
    QPushButton *Button31, *Button36, *Button35;
    ui::LookupBox *institutionLookup, *drugLookup;

    void Button31Click();
    void Button36Click();

private:
    void run(bool delivered);

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}, ADOQuery2{"ADOQuery2"};
    ui::DatasetModel *deliveredModel_, *dispensedModel_;
};

} // namespace qlnb::delivery
