/*
 * Lists the delivery requests not yet approved, shows one request's lines, approves it and prints
 * its dispatch list, and reprints an approved request by number. ADOQuery1 holds the open-request
 * list in DBGridEh9, ADOQuery2 the lines of one request in DBGridEh10, and ADOQuery3 runs the
 * approval update and the reprint lookup. selected_ records that the current list row was chosen
 * by the user; it is cleared whenever the page is shown, the list reloaded or an approved
 * request's lines are shown, and Button32Click refuses to approve without it. Printing takes its
 * rows from DBGridEh10, so that grid must show the request being printed.
 */
#include "client/delivery/reviewpage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridprinter.h"
#include "client/ui/qtext.h"
#include "common/format.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace qlnb::delivery {

ReviewPage::ReviewPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxTabSheet3"));
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3})
        q->Connection = &ctx_.connection();
    auto *page = new QVBoxLayout(this);
    auto *listGroup = new QGroupBox(QStringLiteral("未配送的药品申请"), this);
    auto *ll = new QVBoxLayout(listGroup);
    DBGridEh9 = new QTableView(listGroup);
    DBGridEh9->setObjectName(QStringLiteral("DBGridEh9"));
    DBGridEh9->setAccessibleName(QStringLiteral("未配送的药品申请"));
    listModel_ = new ui::DatasetModel(this);
    DBGridEh9->setModel(listModel_);
    ui::setupGrid(DBGridEh9);
    ll->addWidget(DBGridEh9);
    page->addWidget(listGroup, 1);
    auto *itemGroup = new QGroupBox(QStringLiteral("申请单明细"), this);
    auto *il = new QVBoxLayout(itemGroup);
    DBGridEh10 = new QTableView(itemGroup);
    DBGridEh10->setObjectName(QStringLiteral("DBGridEh10"));
    DBGridEh10->setAccessibleName(QStringLiteral("申请单明细"));
    itemsModel_ = new ui::DatasetModel(this);
    DBGridEh10->setModel(itemsModel_);
    ui::setupGrid(DBGridEh10);
    il->addWidget(DBGridEh10);
    page->addWidget(itemGroup, 1);
    auto *row = new QHBoxLayout;
    Button34 = new QPushButton(QStringLiteral("查询未配送"), this);
    Button32 = new QPushButton(QStringLiteral("确认配送"), this);
    Edit24 = new QLineEdit(this);
    Edit24->setObjectName(QStringLiteral("Edit24"));
    Edit24->setMaxLength(12); // a delivery number
    auto *caption = new QLabel(QStringLiteral("需补打的配送单号："), this);
    caption->setBuddy(Edit24);
    Button41 = new QPushButton(QStringLiteral("补打配送单"), this);
    Button33 = new QPushButton(QStringLiteral("退出"), this);
    row->addWidget(Button34);
    row->addWidget(Button32);
    row->addStretch(1);
    row->addWidget(caption);
    row->addWidget(Edit24);
    row->addWidget(Button41);
    row->addWidget(Button33);
    for (auto [b, name] : {std::pair{Button34, "Button34"}, {Button32, "Button32"}, {Button41, "Button41"}, {Button33, "Button33"}}) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
    }
    page->addLayout(row);
    connect(Button34, &QPushButton::clicked, this, &ReviewPage::Button34Click);
    connect(Button32, &QPushButton::clicked, this, &ReviewPage::Button32Click);
    connect(Button41, &QPushButton::clicked, this, &ReviewPage::Button41Click);
    connect(Button33, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
    // A change of the current row in the list, not only a click, loads that request's open lines.
    ui::onCurrentRow(DBGridEh9, this, [this](int row) { requestClicked(row); });
}

// The models are children deleted by the base destructor after the query members are gone, so they
// are detached first.
ReviewPage::~ReviewPage()
{
    listModel_->setDataset(nullptr);
    itemsModel_->setDataset(nullptr);
}

void ReviewPage::cxTabSheet3Show()
{
    selected_ = false;
}

// The model is detached before the query closes, and selected_ is cleared because the reloaded
// list has no chosen row.
void ReviewPage::listOpenRequests()
{
    selected_ = false;
    listModel_->setDataset(nullptr);
    ADOQuery1.Close();
    ui::setStatement(ADOQuery1, sql::delivery::openRequests());
    ADOQuery1.Open();
    listModel_->setDataset(&ADOQuery1);
    ui::fitColumnsToContents(DBGridEh9);
}

void ReviewPage::Button34Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] { listOpenRequests(); });
}

// approved selects the lines: 0 for an open request from the list, 1 for an approved one being
// reprinted.
void ReviewPage::showItems(const std::string &number, int approved)
{
    itemsModel_->setDataset(nullptr);
    ADOQuery2.Close();
    ui::setStatement(ADOQuery2, sql::delivery::requestItems());
    ADOQuery2.ParamByName("psdh").setValue(vv::Variant(number));
    ADOQuery2.ParamByName("bj").setValue(vv::Variant(approved));
    ADOQuery2.Open();
    itemsModel_->setDataset(&ADOQuery2);
    ui::fitColumnsToContents(DBGridEh10);
}

void ReviewPage::requestClicked(int row)
{
    // A row outside the list, or a closed list, changes nothing.
    if (!ADOQuery1.Active() || !ADOQuery1.MoveTo(row))
        return;
    selected_ = true;
    DBGridEh9->selectRow(row);
    ui::guarded(ctx_.dialogs(), this, [&] { showItems(ADOQuery1.FieldByName("配送单号").AsString(), 0); });
}

void ReviewPage::Button32Click()
{
    if (!selected_ || !ADOQuery1.Active() || ADOQuery1.RecNo() < 0) {
        ctx_.dialogs().message(this, QStringLiteral("请先选择一个配送记录!"));
        return;
    }
    // Institution name and number are read from the list's current row before the question is
    // asked.
    const QString institution = ui::toQ(ADOQuery1.FieldByName("定点机构名称").AsString());
    const std::string number = ADOQuery1.FieldByName("配送单号").AsString();
    if (!ctx_.dialogs().question(this, QStringLiteral("确认配送该定点机构的申请吗？")))
        return;
    ui::guarded(ctx_.dialogs(), this, [&] {
        const QDateTime now = QDateTime::currentDateTime();
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::delivery::approve());
        ADOQuery3.ParamByName("shrq").setValue(vv::Variant(ui::toStd(now.date().toString(QStringLiteral("yyyy-MM-dd")))));
        ADOQuery3.ParamByName("shsj").setValue(vv::Variant(ui::toStd(now.time().toString(QStringLiteral("HH:mm:ss")))));
        ADOQuery3.ParamByName("psdh").setValue(vv::Variant(number));
        // Only the reviewer whose update changed rows approved the request;
        // another who approved it meanwhile is told so and prints nothing.
        if (ADOQuery3.ExecSQL() == 0) {
            selected_ = false;
            ctx_.dialogs().message(this, QStringLiteral("该配送申请已由其他人审核，无需重复审核。"));
            listOpenRequests();
            itemsModel_->setDataset(nullptr);
            return;
        }
        ctx_.dialogs().message(this, QStringLiteral("审核成功!"));
        // Prints the lines still shown in DBGridEh10, which are those loaded when this request was
        // chosen.
        ui::printDispatchList(ctx_.gridPrinter(), DBGridEh10, ui::toQ(number), institution,
                              ui::toQ(ctx_.session().InstitutionName), QDate::currentDate(), ctx_.reportOutput(), this);
        // The next approval needs a fresh click on a request.
        listOpenRequests();
        itemsModel_->setDataset(nullptr);
    });
}

void ReviewPage::Button41Click()
{
    const std::string number = ui::toStd(Edit24->text().trimmed());
    if (number.empty()) {
        ctx_.dialogs().message(this, QStringLiteral("请先输入一个配送单号！"));
        Edit24->setFocus();
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [&] {
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::delivery::approvedRequest());
        ADOQuery3.ParamByName("psdh").setValue(vv::Variant(number));
        ADOQuery3.Open();
        // When no approved request has that number, the institution stays empty and the lines are
        // asked for with an empty number.
        const bool found = ADOQuery3.RecordCount() > 0;
        const QString institution = found ? ui::toQ(ADOQuery3.FieldByName("定点机构名称").AsString()) : QString();
        // The items shown now are those of an approved request: 审核 needs a
        // request of the list chosen again.
        selected_ = false;
        showItems(found ? ADOQuery3.FieldByName("配送单号").AsString() : std::string(), 1);
        // Printing uses the number as typed and the lines just loaded.
        if (ctx_.dialogs().question(this, QStringLiteral("是要打印该配送单么？")))
            ui::printDispatchList(ctx_.gridPrinter(), DBGridEh10, ui::toQ(number), institution,
                                  ui::toQ(ctx_.session().InstitutionName), QDate::currentDate(), ctx_.reportOutput(), this);
    });
}

} // namespace qlnb::delivery
