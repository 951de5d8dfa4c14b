/*
 * Queries a date range for all items, one drug item, or drug delivery requests, and shows
 * ADOQuery1 in the result grid. Clicking a result row loads the related delivery rows through
 * ADOQuery2 into the detail grid. Both grids read the queries directly through DatasetModel, so
 * each query is detached from its model before it is closed and rerun. A LookupBox ties the drug
 * code box Edit21 to the popup list dblklst5. shownMode_ keeps the mode of the rows on screen for
 * the detail lookup.
 */
#include "client/queries/itemquerypage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/lookupbox.h"
#include "client/ui/qtext.h"
#include "client/ui/query.h"

#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>

namespace qlnb::queries {

// Both queries share the shell's connection; the grids start unbound and are only bound by
// Button28Click and rowClicked.
ItemQueryPage::ItemQueryPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxTabSheet2"));
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2})
        q->Connection = &ctx_.connection();
    auto *page = new QVBoxLayout(this);
    auto *conditions = new QGroupBox(QStringLiteral("查询条件"), this);
    auto *g = new QGridLayout(conditions);
    dtp7 = new QDateEdit(conditions);
    dtp7->setObjectName(QStringLiteral("dtp7"));
    dtp8 = new QDateEdit(conditions);
    dtp8->setObjectName(QStringLiteral("dtp8"));
    for (QDateEdit *d : {dtp7, dtp8}) {
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        d->setCalendarPopup(true);
    }
    dtp7->setAccessibleName(QStringLiteral("开始日期"));
    dtp8->setAccessibleName(QStringLiteral("结束日期"));
    auto *from = new QLabel(QStringLiteral("日期："), conditions);
    from->setBuddy(dtp7);
    auto *to = new QLabel(QStringLiteral("到"), conditions);
    to->setBuddy(dtp8);
    rb9 = new QRadioButton(QStringLiteral("全部项目"), conditions);
    rb9->setObjectName(QStringLiteral("rb9"));
    rb9->setChecked(true);
    rb10 = new QRadioButton(QStringLiteral("单项目查询"), conditions);
    rb10->setObjectName(QStringLiteral("rb10"));
    rb19 = new QRadioButton(QStringLiteral("药品配送申请查询"), conditions);
    rb19->setObjectName(QStringLiteral("rb19"));
    Edit21 = new QLineEdit(conditions);
    Edit21->setMaxLength(ui::kSearchChars);
    Edit21->setObjectName(QStringLiteral("Edit21"));
    Edit21->setAccessibleName(QStringLiteral("药品编码"));
    Button28 = new QPushButton(QStringLiteral("查询"), conditions);
    Button28->setObjectName(QStringLiteral("Button28"));
    Button30 = new QPushButton(QStringLiteral("退出"), conditions);
    Button30->setObjectName(QStringLiteral("Button30"));
    g->addWidget(from, 0, 0);
    g->addWidget(dtp7, 0, 1);
    g->addWidget(to, 0, 2);
    g->addWidget(dtp8, 0, 3);
    g->addWidget(rb9, 1, 0, 1, 2);
    g->addWidget(rb10, 2, 0, 1, 2);
    g->addWidget(Edit21, 2, 2, 1, 2);
    g->addWidget(rb19, 3, 0, 1, 2);
    g->addWidget(Button28, 0, 4);
    g->addWidget(Button30, 1, 4);
    g->setColumnStretch(5, 1);
    page->addWidget(conditions);
    Label60 = new QLabel(QStringLiteral("说明：是否审核为1是已审核，0是未审核"), this);
    Label60->setObjectName(QStringLiteral("Label60"));
    page->addWidget(Label60);

    auto *resultGroup = new QGroupBox(QStringLiteral("汇总信息"), this);
    auto *rl = new QVBoxLayout(resultGroup);
    DBGridEh7 = new QTableView(resultGroup);
    DBGridEh7->setObjectName(QStringLiteral("DBGridEh7"));
    DBGridEh7->setAccessibleName(QStringLiteral("汇总信息"));
    resultModel_ = new ui::DatasetModel(this);
    DBGridEh7->setModel(resultModel_);
    ui::setupGrid(DBGridEh7);
    rl->addWidget(DBGridEh7);
    page->addWidget(resultGroup, 2);
    auto *detailGroup = new QGroupBox(QStringLiteral("相关配送信息"), this);
    auto *dl = new QVBoxLayout(detailGroup);
    DBGridEh8 = new QTableView(detailGroup);
    DBGridEh8->setObjectName(QStringLiteral("DBGridEh8"));
    DBGridEh8->setAccessibleName(QStringLiteral("相关配送信息"));
    detailModel_ = new ui::DatasetModel(this);
    DBGridEh8->setModel(detailModel_);
    ui::setupGrid(DBGridEh8);
    dl->addWidget(DBGridEh8);
    page->addWidget(detailGroup, 1);

    dblklst5 = new QTableView(this);
    dblklst5->setObjectName(QStringLiteral("dblklst5"));
    dblklst5->setAccessibleName(QStringLiteral("药品目录"));
    drugs_ = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit21, dblklst5, ui::drugLookup(15), this);
    connect(Button28, &QPushButton::clicked, this, &ItemQueryPage::Button28Click);
    connect(Button30, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
    ui::onCurrentRow(DBGridEh7, this, [this](int row) { rowClicked(row); });
}

// Detaches the models from ADOQuery1 and ADOQuery2, which are destroyed before QWidget's
// destructor deletes the child models.
ItemQueryPage::~ItemQueryPage()
{
    for (ui::DatasetModel *m : {resultModel_, detailModel_})
        m->setDataset(nullptr);
}

// rb10 is tested before rb19; with neither checked, which includes rb9, the mode is AllItems.
ItemQueryPage::Mode ItemQueryPage::mode() const
{
    return rb10->isChecked() ? Mode::OneItem : rb19->isChecked() ? Mode::Requests : Mode::AllItems;
}

// Hides the drug popup and resets both dates to today each time the page is shown.
void ItemQueryPage::cxTabSheet2Show()
{
    dblklst5->hide();
    dtp7->setDate(QDate::currentDate());
    dtp8->setDate(QDate::currentDate());
}

// Detaches both grids and the lookup, so the page holds no live bindings while another page is
// shown.
void ItemQueryPage::cxTabSheet2Hide()
{
    for (ui::DatasetModel *m : {resultModel_, detailModel_})
        m->setDataset(nullptr);
    drugs_->detach();
}

void ItemQueryPage::drugPicked(int row)
{
    drugs_->picked(row);
}

// The models are detached before ADOQuery1 closes, so the grids never read a closed query. Request
// mode binds no tfbj, only single-item mode binds the trimmed code, and the institution code and
// dates are bound in every mode. On failure the query is closed and left unbound, and shownMode_
// keeps the mode of the last successful query.
void ItemQueryPage::Button28Click()
{
    const Mode m = mode();
    try {
        resultModel_->setDataset(nullptr);
        detailModel_->setDataset(nullptr);
        ADOQuery1.Close();
        ui::setStatement(ADOQuery1, sql::itemQuery::result(m));
        if (m != Mode::Requests) {
            ADOQuery1.ParamByName("tfbj").setValue(vv::Variant(0));
            if (m == Mode::OneItem)
                ADOQuery1.ParamByName("bm").setValue(vv::Variant(ui::toStd(Edit21->text().trimmed())));
        }
        ADOQuery1.ParamByName("czybm").setValue(vv::Variant(ctx_.session().InstitutionCode));
        ADOQuery1.ParamByName("date1").setValue(vv::Variant(ui::toStd(dtp7->date().toString(QStringLiteral("yyyy-MM-dd")))));
        ADOQuery1.ParamByName("date2").setValue(vv::Variant(ui::toStd(dtp8->date().toString(QStringLiteral("yyyy-MM-dd")))));
        ADOQuery1.Open();
        shownMode_ = m;
        resultModel_->setDataset(&ADOQuery1);
        ui::fitColumnsToContents(DBGridEh7);
    } catch (const std::exception &e) {
        ADOQuery1.Close();
        ui::showException(ctx_.dialogs(), this, e);
    }
}

// Ignores the click when no result is open or the row is out of range. The detail model is
// detached first, so an early return or a failing lookup leaves the detail grid empty.
void ItemQueryPage::rowClicked(int row)
{
    detailModel_->setDataset(nullptr);
    if (!ADOQuery1.Active() || row < 0 || row >= ADOQuery1.RecordCount())
        return;
    // The rows shown decide what a click means, not the radio chosen since.
    ui::guarded(ctx_.dialogs(), this, [&] {
        ADOQuery2.Close();
        ui::setStatement(ADOQuery2, sql::itemQuery::deliveries(shownMode_));
        // In request mode the row's 配送单号 selects the deliveries; otherwise its 编码 is bound with bj
        // 1 and the session's institution code.
        if (shownMode_ == Mode::Requests) {
            ADOQuery2.ParamByName("psdh").setValue(vv::Variant(ADOQuery1.valueAt(row, ADOQuery1.FieldByName("配送单号").Index()).toString()));
        } else {
            ADOQuery2.ParamByName("bm").setValue(vv::Variant(ADOQuery1.valueAt(row, ADOQuery1.FieldByName("编码").Index()).toString()));
            ADOQuery2.ParamByName("bj").setValue(vv::Variant(1));
            ADOQuery2.ParamByName("jgdm").setValue(vv::Variant(ctx_.session().InstitutionCode));
        }
        ADOQuery2.Open();
        detailModel_->setDataset(&ADOQuery2);
        ui::fitColumnsToContents(DBGridEh8);
    });
}

} // namespace qlnb::queries
