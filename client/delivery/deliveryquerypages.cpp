/*
 * Builds two query pages for delivery data: a delivery list filtered by delivery state and
 * optional code filters, and a page that compares delivered and dispensed quantities over a date
 * range. Each constructor lays out the condition widgets, binds result grids to DatasetModel
 * instances over page-owned queries, and wires lookup boxes to filter edits. Button handlers
 * detach the model, rebuild the statement from the checkbox states, bind only the parameters that
 * statement contains, open the query and reattach the model. Show and hide handlers reset grids
 * and lookups, and the pages rely on the shell context for the connection, dialogs and exit.
 */
#include "client/delivery/deliveryquerypages.h"

#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/lookupbox.h"
#include "client/ui/qtext.h"

#include <QCheckBox>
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

namespace qlnb::delivery {

namespace {

// Creates a table view named for object lookup and accessibility, then applies the shared grid
// styling from ui::setupGrid.
QTableView *grid(QWidget *parent, const char *name, const char *accessible)
{
    auto *g = new QTableView(parent);
    g->setObjectName(QString::fromLatin1(name));
    g->setAccessibleName(QString::fromUtf8(accessible));
    ui::setupGrid(g);
    return g;
}

// A maxLength of zero or less leaves Qt's default limit in place, as ConsumptionPage's edits do.
// The accessible name comes from the checkbox caption, so the checkbox must exist before its edit
// is made.
QLineEdit *filterBox(QWidget *parent, const char *name, int maxLength, QCheckBox *check)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    if (maxLength > 0)
        e->setMaxLength(maxLength);
    e->setAccessibleName(check->text().trimmed());
    return e;
}

QCheckBox *check(QWidget *parent, const char *name, const char *caption)
{
    auto *c = new QCheckBox(QString::fromUtf8(caption), parent);
    c->setObjectName(QString::fromLatin1(name));
    return c;
}

} // namespace

// --- Delivery list --------------------------------------------------------------

DeliveryListPage::DeliveryListPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht5"));
    // The query keeps a pointer to the shell's connection, so the context must outlive this page.
    ADOQuery1.Connection = &ctx_.connection();
    auto *page = new QVBoxLayout(this);
    auto *conditions = new QGroupBox(QStringLiteral("查询条件选择"), this);
    auto *cl = new QHBoxLayout(conditions);
    auto *range = new QGroupBox(QStringLiteral("查询范围"), conditions);
    auto *rl = new QVBoxLayout(range);
    rb13 = new QRadioButton(QStringLiteral(" 全部"), range);
    rb14 = new QRadioButton(QStringLiteral("已配送"), range);
    rb15 = new QRadioButton(QStringLiteral("未配送"), range);
    for (auto [r, name] : {std::pair{rb13, "rb13"}, {rb14, "rb14"}, {rb15, "rb15"}}) {
        r->setObjectName(QString::fromLatin1(name));
        rl->addWidget(r);
    }
    // "All" starts checked; Button6Click also falls back to All when neither rb14 nor rb15 is
    // checked.
    rb13->setChecked(true);
    cl->addWidget(range);
    auto *extra = new QGroupBox(QStringLiteral("附加条件"), conditions);
    auto *el = new QGridLayout(extra);
    chk1 = check(extra, "chk1", "配送单号");
    chk2 = check(extra, "chk2", "机构代码");
    chk3 = check(extra, "chk3", "药品编码");
    Edit19 = filterBox(extra, "Edit19", 12, chk1);
    Edit20 = filterBox(extra, "Edit20", 10, chk2);
    Edit10 = filterBox(extra, "Edit10", 10, chk3);
    int row = 0;
    // Each checkbox and its edit share a row, so the three pairs fill rows 0, 1 and 2.
    for (auto [c, e] : {std::pair{chk1, Edit19}, {chk2, Edit20}, {chk3, Edit10}}) {
        el->addWidget(c, row, 0);
        el->addWidget(e, row++, 1);
    }
    // Stretch 1 gives the extra-conditions group the spare width beside the fixed range group and
    // buttons.
    cl->addWidget(extra, 1);
    auto *buttons = new QVBoxLayout;
    Button6 = new QPushButton(QStringLiteral("查询"), conditions);
    Button6->setObjectName(QStringLiteral("Button6"));
    Button7 = new QPushButton(QStringLiteral("退出"), conditions);
    Button7->setObjectName(QStringLiteral("Button7"));
    buttons->addWidget(Button6);
    buttons->addWidget(Button7);
    cl->addLayout(buttons);
    page->addWidget(conditions);
    DBGridEh4 = grid(this, "DBGridEh4", "配送药品");
    model_ = new ui::DatasetModel(this);
    DBGridEh4->setModel(model_);
    page->addWidget(DBGridEh4, 1);
    dblklst4 = grid(this, "dblklst4", "药品目录");
    // Ties the drug-code edit Edit10 to the dblklst4 list grid with a 15-wide drug lookup.
    drugLookup = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit10, dblklst4, ui::drugLookup(15), this);
    connect(Button6, &QPushButton::clicked, this, &DeliveryListPage::Button6Click);
    connect(Button7, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
}

DeliveryListPage::~DeliveryListPage()
{
    // model_ is a Qt child deleted only by the QWidget base destructor, after this page's own
    // members are destroyed, so it is detached from ADOQuery1 first.
    model_->setDataset(nullptr);
}

void DeliveryListPage::cxtbsht5Show()
{
    dblklst4->hide();
    // Clears any earlier result, so each visit starts with an empty grid until a query is run.
    model_->setDataset(nullptr);
}

void DeliveryListPage::cxtbsht5Hide()
{
    model_->setDataset(nullptr);
    // Releases the lookup's hold on its edit and list while the page is off screen.
    drugLookup->detach();
}

void DeliveryListPage::Button6Click()
{
    try {
        // The model is detached before the query is closed, so the grid never reads a closed or
        // half-rebuilt dataset.
        model_->setDataset(nullptr);
        ADOQuery1.Close();
        using sql::delivery::State;
        // rb14 is tested before rb15, and the fallback is All.
        const State state = rb14->isChecked() ? State::Delivered : rb15->isChecked() ? State::NotDelivered : State::All;
        // Filters are bound values, never pasted into the statement.
        ui::setStatement(ADOQuery1, sql::delivery::deliveryList(state, chk1->isChecked(), chk2->isChecked(), chk3->isChecked()));
        // The lower date bound is the same fixed value on every run.
        ADOQuery1.ParamByName("since").setValue(vv::Variant(std::string("1900-01-01")));
        // Parameters are bound only for checked filters, matching the flags the statement was
        // built with. With chk1 and chk3 checked, psdh and ypbm are bound and jgdm is not.
        if (chk1->isChecked())
            ADOQuery1.ParamByName("psdh").setValue(vv::Variant(ui::toStd(Edit19->text().trimmed())));
        if (chk2->isChecked())
            ADOQuery1.ParamByName("jgdm").setValue(vv::Variant(ui::toStd(Edit20->text().trimmed())));
        if (chk3->isChecked())
            ADOQuery1.ParamByName("ypbm").setValue(vv::Variant(ui::toStd(Edit10->text().trimmed())));
        ADOQuery1.Open();
        model_->setDataset(&ADOQuery1);
        // Column widths are refitted after every successful open, because the content changes with
        // each result.
        ui::fitColumnsToContents(DBGridEh4);
    } catch (const std::exception &e) {
        // On any std::exception the query is closed and the model stays detached, so the grid is
        // left empty and the error goes to the shell's dialogs.
        ADOQuery1.Close();
        ui::showException(ctx_.dialogs(), this, e);
    }
}

// --- Delivery and consumption ---------------------------------------------------

ConsumptionPage::ConsumptionPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxTabSheet5"));
    // Both queries share the shell's connection, so each grid can hold its own result at the same
    // time.
    ADOQuery1.Connection = ADOQuery2.Connection = &ctx_.connection();
    auto *page = new QVBoxLayout(this);
    auto *conditions = new QGroupBox(QStringLiteral("查询条件"), this);
    auto *g = new QGridLayout(conditions);
    dtp6 = new QDateEdit(conditions);
    dtp6->setObjectName(QStringLiteral("dtp6"));
    dtp9 = new QDateEdit(conditions);
    dtp9->setObjectName(QStringLiteral("dtp9"));
    for (QDateEdit *d : {dtp6, dtp9}) {
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        d->setCalendarPopup(true);
    }
    dtp6->setAccessibleName(QStringLiteral("开始日期"));
    dtp9->setAccessibleName(QStringLiteral("结束日期"));
    auto *from = new QLabel(QStringLiteral("日期："), conditions);
    from->setBuddy(dtp6);
    auto *to = new QLabel(QStringLiteral("到"), conditions);
    to->setBuddy(dtp9);
    chk4 = check(conditions, "chk4", "机构编码");
    chk5 = check(conditions, "chk5", "药品编码");
    // A max length of 0 means these edits keep Qt's default limit.
    Edit22 = filterBox(conditions, "Edit22", 0, chk4);
    Edit23 = filterBox(conditions, "Edit23", 0, chk5);
    Button31 = new QPushButton(QStringLiteral("配送查询"), conditions);
    Button36 = new QPushButton(QStringLiteral("消耗查询"), conditions);
    Button35 = new QPushButton(QStringLiteral("退出"), conditions);
    for (auto [b, name] : {std::pair{Button31, "Button31"}, {Button36, "Button36"}, {Button35, "Button35"}})
        b->setObjectName(QString::fromLatin1(name));
    g->addWidget(from, 0, 0);
    g->addWidget(dtp6, 0, 1);
    g->addWidget(to, 0, 2);
    g->addWidget(dtp9, 0, 3);
    g->addWidget(chk4, 1, 0);
    g->addWidget(Edit22, 1, 1);
    g->addWidget(chk5, 1, 2);
    g->addWidget(Edit23, 1, 3);
    g->addWidget(Button31, 0, 4);
    g->addWidget(Button36, 1, 4);
    g->addWidget(Button35, 0, 5);
    // The empty column 6 takes all spare width and pushes the controls to the left.
    g->setColumnStretch(6, 1);
    page->addWidget(conditions);
    DBGridEh11 = grid(this, "DBGridEh11", "配送数量");
    DBGridEh12 = grid(this, "DBGridEh12", "消耗数量");
    deliveredModel_ = new ui::DatasetModel(this);
    dispensedModel_ = new ui::DatasetModel(this);
    DBGridEh11->setModel(deliveredModel_);
    DBGridEh12->setModel(dispensedModel_);
    page->addWidget(DBGridEh11, 1);
    page->addWidget(DBGridEh12, 1);
    dblklst6 = grid(this, "dblklst6", "定点机构");
    dblklst7 = grid(this, "dblklst7", "药品目录");
    institutionLookup = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit22, dblklst6, ui::institutionLookup(5), this);
    drugLookup = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit23, dblklst7, ui::drugLookup(15), this);
    // Each lookup is given the other through its other member.
    institutionLookup->other = drugLookup;
    drugLookup->other = institutionLookup;
    connect(Button31, &QPushButton::clicked, this, &ConsumptionPage::Button31Click);
    connect(Button36, &QPushButton::clicked, this, &ConsumptionPage::Button36Click);
    connect(Button35, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
}

ConsumptionPage::~ConsumptionPage()
{
    deliveredModel_->setDataset(nullptr);
    dispensedModel_->setDataset(nullptr);
}

void ConsumptionPage::cxTabSheet5Show()
{
    dblklst6->hide();
    dblklst7->hide();
    // Both dates are reset to today on every show, so the default range covers a single day.
    dtp6->setDate(QDate::currentDate());
    dtp9->setDate(QDate::currentDate());
}

void ConsumptionPage::cxTabSheet5Hide()
{
    deliveredModel_->setDataset(nullptr);
    dispensedModel_->setDataset(nullptr);
    // Both lookups are detached on hide, matching the two that were attached in the constructor.
    institutionLookup->detach();
    drugLookup->detach();
}

void ConsumptionPage::Button31Click()
{
    // true selects the delivered-quantity query and its top grid.
    run(true);
}

void ConsumptionPage::Button36Click()
{
    // false selects the dispensed-quantity query and its bottom grid.
    run(false);
}

void ConsumptionPage::run(bool delivered)
{
    // The flag picks a matching query, model and grid: true gives ADOQuery1, deliveredModel_ and
    // DBGridEh11, and false gives ADOQuery2, dispensedModel_ and DBGridEh12. Running one query
    // never clears the other grid.
    ui::Query &q = delivered ? ADOQuery1 : ADOQuery2;
    ui::DatasetModel *model = delivered ? deliveredModel_ : dispensedModel_;
    try {
        model->setDataset(nullptr);
        q.Close();
        ui::setStatement(q, sql::delivery::consumption(delivered ? sql::delivery::Consumption::Delivered
                                                                 : sql::delivery::Consumption::Dispensed,
                                                       chk4->isChecked(), chk5->isChecked()));
        // Dates are bound as yyyy-MM-dd text, for example 2024-03-05. The code does not check that
        // date1 falls on or before date2.
        q.ParamByName("date1").setValue(vv::Variant(ui::toStd(dtp6->date().toString(QStringLiteral("yyyy-MM-dd")))));
        q.ParamByName("date2").setValue(vv::Variant(ui::toStd(dtp9->date().toString(QStringLiteral("yyyy-MM-dd")))));
        // Like the delivery list, jg and bm are bound only when their checkboxes were passed as
        // true to the statement builder.
        if (chk4->isChecked())
            q.ParamByName("jg").setValue(vv::Variant(ui::toStd(Edit22->text().trimmed())));
        if (chk5->isChecked())
            q.ParamByName("bm").setValue(vv::Variant(ui::toStd(Edit23->text().trimmed())));
        q.Open();
        model->setDataset(&q);
        ui::fitColumnsToContents(delivered ? DBGridEh11 : DBGridEh12);
    } catch (const std::exception &e) {
        // On failure the selected query is closed and its model stays detached, so only that grid
        // is left empty.
        q.Close();
        ui::showException(ctx_.dialogs(), this, e);
    }
}

} // namespace qlnb::delivery
