#pragma once
// The scheme office's fee query and statistics "农合查询": for a date range
// the slips of the county, of one participant, family, township or
// institution, or totals per institution or per township, from this year's
// table or an earlier year's archive; five figures, the items of a slip,
// the statistics report, the list print and spreadsheet exports.

#include "client/ui/query.h"

#include <QWidget>

#include <string>

class QCheckBox;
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

class SchemeQueryPage : public QWidget {
    Q_OBJECT

public:
    /// True for the server's error on a table the database does not have.
    static bool isMissingTable(int code, const std::string &text);
    using Mode = sql::schemeQuery::Mode;

    SchemeQueryPage(shell::ShellContext &context, QWidget *parent = nullptr);
    ~SchemeQueryPage() override;

    void cxtbsht4Show();
    void cxtbsht4Hide();
    Mode mode() const;
    const std::string &queryKindTitle() const { return kindTitle_; }

    QDateEdit *dtp3, *dtp4;
    QCheckBox *chk6;
    QLineEdit *ndedit, *Edit14, *Edit15, *Edit16, *Edit17;
    QRadioButton *rb4, *rb5, *rb6, *rb7, *rb8, *rb16, *rb18, *rb11, *rb12;
    QTableView *dblklst1, *dblklst2;
    QPushButton *Button12, *Button18, *Button17, *Button37, *Button23, *Button24;
    QLabel *Label41, *Label42, *Label46, *Label64, *Label65;
    QTableView *DBGridEh5, *DBGridEh6;

    void Button12Click();
    void listRowClicked(int row);
    void Button18Click();
    void Button37Click();
    void Button23Click();
    void Button24Click();
    void townshipPicked(int row);
    void institutionPicked(int row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildUi();
    void modeChosen();
    void runQuery();
    void clearResults();
    bool detailMode() const;

    shell::ShellContext &ctx_;
    ui::Query ADOQuery1{"ADOQuery1"}; // list
    ui::Query ADOQuery2{"ADOQuery2"}; // figures
    ui::Query ADOQuery3{"ADOQuery3"}; // items
    ui::Query ADOQuery4{"ADOQuery4"}; // item sums
    ui::DatasetModel *listModel_, *itemsModel_;
    ui::LookupBox *townships_, *institutions_;
    std::string kindTitle_ = "全部费用";
    std::string selectedTownship_, selectedInstitution_;
    std::string otherYearTable_{sql::schemeQuery::kCurrentTable};
    Mode shownMode_ = Mode::All;
};

} // namespace qlnb::queries
