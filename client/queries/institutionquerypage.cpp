/*
 * Runs the institution's fee query over a date range in one of four modes and fills the in-memory
 * list dxmtbl3 row by row from ADOQuery1. Alongside it, rowSlips_ holds each row's certificate and
 * slip number. ADOQuery2 counts visits. ADOQuery3 is reused for the usable check, the township
 * lookup, the sums and a slip's items, so each use closes it and sets its statement first. The
 * totals go into the shell context's shared queryTotals, which the statistics report and the list
 * print read later. Clicking a list row loads its items into dxmtbl4 and enables refund and
 * reprint, which pass the slip to onHandOver.
 */
#include "client/queries/institutionquerypage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridprinter.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "common/format.h"
#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"

#include <QDateEdit>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace qlnb::queries {

namespace {

// Formats an amount as the fee-total caption with two decimals; buildUi, cxtbsht1Show and
// clearResults pass a zero Money to show the reset state.
QString feeText(common::Money v)
{
    return QStringLiteral("费用金额总计：") + ui::toQ(v.fixed2()) + QStringLiteral("元");
}

QString compensationText(common::Money v)
{
    return QStringLiteral("费用补偿金额总计：") + ui::toQ(v.fixed2()) + QStringLiteral("元");
}

// The list's fields in table order, with their widths in GBK bytes.
const std::pair<const char *, int> kListFields[] = {{"1", 6},  {"2", 20}, {"3", 20}, {"8", 5},
                                                    {"4", 20}, {"5", 16}, {"6", 10}, {"7", 10}};

} // namespace

// All three queries share the shell's connection. dxmtbl3 only gets its fields here and is first
// opened by clearResults, while dxmtbl4 is opened at once because itemsModel_ is bound to it in
// buildUi.
InstitutionQueryPage::InstitutionQueryPage(shell::ShellContext &context, QWidget *parent)
    : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht1"));
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3})
        q->Connection = &ctx_.connection();
    for (const auto &[name, size] : kListFields)
        dxmtbl3.addStringField(name, size);
    dxmtbl4.addStringField("名称", 20);
    dxmtbl4.addStringField("数量", 10);
    dxmtbl4.addStringField("金额", 10);
    dxmtbl4.Open();
    buildUi();
}

// Detaches both models from the member tables. The models are child objects, deleted by QWidget's
// destructor after dxmtbl3 and dxmtbl4 have already been destroyed.
InstitutionQueryPage::~InstitutionQueryPage()
{
    listModel_->setDataset(nullptr);
    itemsModel_->setDataset(nullptr);
}

// Button27 starts disabled and is only enabled by a query that gets past the usable check.
void InstitutionQueryPage::buildUi()
{
    auto *page = new QVBoxLayout(this);
    auto *conditions = new QGroupBox(QStringLiteral("查询条件"), this);
    auto *g = new QGridLayout(conditions);
    dtp1 = new QDateEdit(conditions);
    dtp1->setObjectName(QStringLiteral("dtp1"));
    dtp2 = new QDateEdit(conditions);
    dtp2->setObjectName(QStringLiteral("dtp2"));
    for (QDateEdit *d : {dtp1, dtp2}) {
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        d->setCalendarPopup(true);
    }
    auto *fromCaption = new QLabel(QStringLiteral("日期："), conditions);
    fromCaption->setBuddy(dtp1);
    auto *toCaption = new QLabel(QStringLiteral("到"), conditions);
    toCaption->setBuddy(dtp2);
    dtp1->setAccessibleName(QStringLiteral("开始日期"));
    dtp2->setAccessibleName(QStringLiteral("结束日期"));
    g->addWidget(fromCaption, 0, 0);
    g->addWidget(dtp1, 0, 1);
    g->addWidget(toCaption, 0, 2);
    g->addWidget(dtp2, 0, 3);
    rb1 = new QRadioButton(QStringLiteral("全部费用"), conditions);
    rb2 = new QRadioButton(QStringLiteral("单人总费用(包括其他定点机构)"), conditions);
    rb3 = new QRadioButton(QStringLiteral("家庭总费用（包括其他定点机构）"), conditions);
    rb17 = new QRadioButton(QStringLiteral("本辖区费用"), conditions);
    // Every radio click goes to modeChosen, which keeps kindTitle_ and the two number boxes in
    // step with the choice.
    const std::pair<QRadioButton *, const char *> radios[] = {{rb1, "rb1"}, {rb2, "rb2"}, {rb3, "rb3"}, {rb17, "rb17"}};
    for (auto [r, name] : radios) {
        r->setObjectName(QString::fromLatin1(name));
        connect(r, &QRadioButton::clicked, this, &InstitutionQueryPage::modeChosen);
    }
    rb1->setChecked(true);
    Edit7 = new QLineEdit(conditions);
    Edit7->setObjectName(QStringLiteral("Edit7"));
    // The lengths 12 and 10 match the ones numberBoxLeft requires, so a box can never hold more
    // than the length checked on focus-out.
    Edit7->setMaxLength(12);
    Edit13 = new QLineEdit(conditions);
    Edit13->setObjectName(QStringLiteral("Edit13"));
    Edit13->setMaxLength(10);
    ui::makeDigitBox(Edit7, true);
    ui::makeDigitBox(Edit13, true);
    auto *personCaption = new QLabel(QStringLiteral("个人编号："), conditions);
    personCaption->setBuddy(Edit7);
    auto *familyCaption = new QLabel(QStringLiteral("家庭编号："), conditions);
    familyCaption->setBuddy(Edit13);
    g->addWidget(rb1, 1, 0, 1, 2);
    g->addWidget(rb17, 1, 2, 1, 2);
    g->addWidget(rb2, 2, 0, 1, 2);
    g->addWidget(personCaption, 2, 2);
    g->addWidget(Edit7, 2, 3);
    g->addWidget(rb3, 3, 0, 1, 2);
    g->addWidget(familyCaption, 3, 2);
    g->addWidget(Edit13, 3, 3);
    Button10 = new QPushButton(QStringLiteral("查询费用"), conditions);
    Button19 = new QPushButton(QStringLiteral("打印统计报表"), conditions);
    Button11 = new QPushButton(QStringLiteral("退出"), conditions);
    auto *buttons = new QVBoxLayout;
    const std::pair<QPushButton *, const char *> top[] = {{Button10, "Button10"}, {Button19, "Button19"}, {Button11, "Button11"}};
    for (auto [b, name] : top) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
        buttons->addWidget(b);
    }
    g->addLayout(buttons, 0, 4, 4, 1);
    g->setColumnStretch(5, 1);
    page->addWidget(conditions);

    auto *figures = new QHBoxLayout;
    Label32 = new QLabel(feeText(common::Money{}), this);
    Label32->setObjectName(QStringLiteral("Label32"));
    Label33 = new QLabel(compensationText(common::Money{}), this);
    Label33->setObjectName(QStringLiteral("Label33"));
    Label47 = new QLabel(QStringLiteral("条件区间补偿人次：0人"), this);
    Label47->setObjectName(QStringLiteral("Label47"));
    for (QLabel *l : {Label32, Label33, Label47})
        figures->addWidget(l);
    page->addLayout(figures);

    auto *listGroup = new QGroupBox(QStringLiteral("汇总信息"), this);
    auto *listLayout = new QVBoxLayout(listGroup);
    DBGridEh1 = new QTableView(listGroup);
    DBGridEh1->setObjectName(QStringLiteral("DBGridEh1"));
    DBGridEh1->setAccessibleName(QStringLiteral("汇总信息"));
    // listModel_ starts with no dataset. runQuery binds it to dxmtbl3, and cxtbsht1Show and
    // cxtbsht1Hide unbind it; itemsModel_ stays on dxmtbl4 for the page's whole life.
    listModel_ = new ui::DatasetModel(this);
    DBGridEh1->setModel(listModel_);
    ui::setupGrid(DBGridEh1);
    listLayout->addWidget(DBGridEh1);
    page->addWidget(listGroup, 3);

    DBGridEh16 = new QTableView(this);
    DBGridEh16->setObjectName(QStringLiteral("DBGridEh16"));
    DBGridEh16->setAccessibleName(QStringLiteral("收费单明细"));
    itemsModel_ = new ui::DatasetModel(&dxmtbl4, this);
    DBGridEh16->setModel(itemsModel_);
    ui::setupGrid(DBGridEh16);
    page->addWidget(DBGridEh16, 1);

    auto *bottom = new QHBoxLayout;
    Label59 = new QLabel(QStringLiteral("提示：先在上方点击要退掉或补打的记录"), this);
    Label59->setObjectName(QStringLiteral("Label59"));
    bottom->addWidget(Label59, 1);
    Button27 = new QPushButton(QStringLiteral("打印汇总明细信息"), this);
    Button39 = new QPushButton(QStringLiteral("退费"), this);
    Button40 = new QPushButton(QStringLiteral("结算单补打"), this);
    Button16 = new QPushButton(QStringLiteral("打印正式发票"), this);
    const std::pair<QPushButton *, const char *> lower[] = {
        {Button27, "Button27"}, {Button39, "Button39"}, {Button40, "Button40"}, {Button16, "Button16"}};
    for (auto [b, name] : lower) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
        bottom->addWidget(b);
    }
    Button27->setEnabled(false);
    page->addLayout(bottom);

    ui::moveFocusOnEnter(Edit7, Button10);
    ui::moveFocusOnEnter(Edit13, Button10);
    // The event filter lets eventFilter check each number box's length when it loses focus.
    Edit7->installEventFilter(this);
    Edit13->installEventFilter(this);
    connect(Button10, &QPushButton::clicked, this, &InstitutionQueryPage::Button10Click);
    connect(Button19, &QPushButton::clicked, this, &InstitutionQueryPage::Button19Click);
    // Exit ends the whole client through the shell context, not just this page.
    connect(Button11, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
    connect(Button27, &QPushButton::clicked, this, &InstitutionQueryPage::Button27Click);
    connect(Button39, &QPushButton::clicked, this, &InstitutionQueryPage::Button39Click);
    connect(Button40, &QPushButton::clicked, this, &InstitutionQueryPage::Button40Click);
    connect(Button16, &QPushButton::clicked, this, &InstitutionQueryPage::Button16Click);
    // A click in the item grid reruns listRowClicked for the list's current row, which reloads the
    // items and re-enables refund and reprint after they have been used.
    ui::onCurrentRow(DBGridEh1, this, [this](int row) { listRowClicked(row); });
    connect(DBGridEh16, &QTableView::clicked, this, [this](const QModelIndex &) {
        const QModelIndex cur = DBGridEh1->currentIndex();
        if (cur.isValid())
            listRowClicked(cur.row());
    });
}

// rb2 and rb3 are tested before rb17. rb17 counts only while it is visible, and anything else
// falls back to All.
InstitutionQueryPage::Mode InstitutionQueryPage::mode() const
{
    if (rb2->isChecked())
        return Mode::Person;
    if (rb3->isChecked())
        return Mode::Family;
    if (rb17->isChecked() && rb17->isVisible())
        return Mode::Township;
    return Mode::All;
}

// Sets the title used by the statistics report and enables only the number box the mode needs;
// choosing rb1 or rb17 leaves the boxes' enabled state as it was.
void InstitutionQueryPage::modeChosen()
{
    if (rb1->isChecked()) {
        kindTitle_ = "全部费用";
    } else if (rb2->isChecked()) {
        Edit7->setEnabled(true);
        Edit13->setEnabled(false);
        Edit7->setFocus();
        kindTitle_ = ui::toStd(rb2->text());
    } else if (rb3->isChecked()) {
        Edit7->setEnabled(false);
        Edit13->setEnabled(true);
        Edit13->setFocus();
        kindTitle_ = ui::toStd(rb3->text());
    } else if (rb17->isChecked()) {
        kindTitle_ = "本辖区费用";
    }
}

void InstitutionQueryPage::enterFromMenu()
{
    for (QWidget *w : std::initializer_list<QWidget *>{Edit7, Edit13, Button19, Button27, Button39, Button40})
        w->setEnabled(false);
    rb1->setChecked(true);
    // Called directly because setChecked does not emit clicked, so kindTitle_ and the boxes would
    // otherwise keep the previous mode's state.
    modeChosen();
}

void InstitutionQueryPage::cxtbsht1Show()
{
    // rb17 is offered only to the township hospital role; mode() also requires it to be visible,
    // so Township mode is unreachable for other roles.
    rb17->setVisible(ctx_.session().RoleType == shell::role::TownshipHospital);
    // A checked rb17 that has just been hidden is moved to rb1, so the checked choice is always
    // one the user can see.
    if (rb17->isChecked() && !rb17->isVisible())
        rb1->setChecked(true);
    const QDate today = QDate::currentDate();
    dtp1->setDate(today);
    dtp2->setDate(today);
    Label32->setText(feeText(common::Money{}));
    Label33->setText(compensationText(common::Money{}));
    Label47->setText(QStringLiteral("条件区间补偿人次：0人"));
    listModel_->setDataset(nullptr);
    kindTitle_ = "全部费用";
}

void InstitutionQueryPage::cxtbsht1Hide()
{
    listModel_->setDataset(nullptr);
}

// Only FocusOut on the two number boxes is acted on; the event is passed on to the base filter in
// every case, so focus still leaves the box.
bool InstitutionQueryPage::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut) {
        if (watched == Edit7)
            numberBoxLeft(Edit7, 12, "个人编号必须为12位!不包括区划代码");
        else if (watched == Edit13)
            numberBoxLeft(Edit13, 10, "家庭编号必须为10位!不包括区划代码");
    }
    return QWidget::eventFilter(watched, event);
}

// An empty box, or one of exactly the wanted length, passes. For example, a 9-digit family number
// shows the message with the region code appended, and the focus is put back. The refocus is
// deferred with a zero timer so it runs after the current focus change has finished.
void InstitutionQueryPage::numberBoxLeft(QLineEdit *box, int length, const char *message)
{
    const QString t = box->text();
    if (t.isEmpty() || t.size() == length)
        return;
    ctx_.dialogs().message(this, QString::fromUtf8(message) + ui::toQ(ctx_.session().RegionCode));
    QTimer::singleShot(0, box, [box] { box->setFocus(); });
}

void InstitutionQueryPage::clearResults()
{
    // A query that failed leaves neither figures nor rows of an earlier one.
    shell::QueryTotals &t = ctx_.queryTotals();
    t.FeeTotal = t.CompensationTotal = common::Money{};
    t.VisitCount = 0;
    // dxmtbl3 is opened before emptying because the constructor only adds its fields; later calls
    // reopen the already open table.
    dxmtbl3.Open();
    dxmtbl3.EmptyTable();
    dxmtbl4.EmptyTable();
    rowSlips_.clear();
    Label32->setText(feeText(common::Money{}));
    Label33->setText(compensationText(common::Money{}));
    Label47->setText(QStringLiteral("统计区间补偿人次：0人次"));
    Button39->setEnabled(false);
    Button40->setEnabled(false);
}

void InstitutionQueryPage::Button10Click()
{
    // runQuery enables both print buttons before its queries run, so a failure after that point
    // must disable them again here.
    try {
        runQuery();
    } catch (const std::exception &e) {
        // A failed query leaves nothing to print.
        clearResults();
        Button19->setEnabled(false);
        Button27->setEnabled(false);
        ui::showException(ctx_.dialogs(), this, e);
    }
}

void InstitutionQueryPage::runQuery()
{
    const shell::Session &s = ctx_.session();
    ui::Query &check = ADOQuery3;
    check.Close();
    ui::setStatement(check, sql::institutionQuery::institutionUsable());
    check.ParamByName("bm").setValue(vv::Variant(s.InstitutionCode));
    check.Open();
    // A found row whose trimmed kyxbj is "0" ends the client instead of querying; no row at all
    // counts as usable.
    if (check.RecordCount() > 0 && common::trimmed(check.FieldByName("kyxbj").AsString()) == "0") {
        ctx_.dialogs().message(this, QStringLiteral("该站点已被停用！"));
        ctx_.endClient();
        return;
    }
    clearResults();
    listModel_->setDataset(&dxmtbl3);
    Button19->setEnabled(true);
    Button27->setEnabled(true);

    const Mode m = mode();
    const std::string date1 = ui::toStd(dtp1->date().toString(QStringLiteral("yyyy-MM-dd")));
    const std::string date2 = ui::toStd(dtp2->date().toString(QStringLiteral("yyyy-MM-dd")));
    std::string sszbm;
    // Only Township mode needs the township code of the session's village. With no match, sszbm
    // stays empty and is bound that way.
    if (m == Mode::Township) {
        check.Close();
        ui::setStatement(check, sql::institutionQuery::townshipOfVillage());
        check.ParamByName("sscbm").setValue(vv::Variant(common::trimmed(s.VillageCode)));
        check.Open();
        sszbm = check.RecordCount() > 0 ? check.FieldByName("ssz").AsString() : std::string();
    }
    // Binds the parameters shared by the list, visits and sums queries: both dates, tfbj 0, and
    // one mode-specific key. That key is the institution code for All, the trimmed participant
    // number for Person, the family number with the session's region code in front for Family, or
    // the township code otherwise.
    auto bind = [&](vv::TVereriVedQuery &q) {
        q.ParamByName("date1").setValue(vv::Variant(date1));
        q.ParamByName("date2").setValue(vv::Variant(date2));
        q.ParamByName("tfbj").setValue(vv::Variant(0));
        if (m == Mode::All)
            q.ParamByName("czybm").setValue(vv::Variant(s.InstitutionCode));
        else if (m == Mode::Person)
            q.ParamByName("nhzh").setValue(vv::Variant(ui::toStd(Edit7->text().trimmed())));
        else if (m == Mode::Family)
            q.ParamByName("jtxh").setValue(vv::Variant(s.RegionCode + ui::toStd(Edit13->text().trimmed())));
        else
            q.ParamByName("sszbm").setValue(vv::Variant(sszbm));
    };

    // The list
    ui::Query &list = ADOQuery1;
    list.Close();
    ui::setStatement(list, sql::institutionQuery::list(m));
    bind(list);
    list.Open();

    // Which result column fills which list field, and its title.
    struct Column {
        const char *field, *column;
    };
    // Township rows have five result columns and no slip. In All, field 2 holds the certificate
    // number, where Person and Family show the institution name.
    std::vector<Column> columns;
    if (m == Mode::All)
        columns = {{"2", "农合证号"}, {"3", "姓名"}, {"4", "收据号"}, {"5", "收费日期"},
                   {"6", "药品金额"}, {"7", "药品补偿金额"}, {"8", "性别"}};
    else if (m == Mode::Township)
        columns = {{"2", "机构名称"}, {"3", "银行卡号"}, {"4", "药品金额"}, {"5", "药品补偿金额"}, {"6", "补偿人次"}};
    else
        columns = {{"2", "机构名称"}, {"3", "姓名"}, {"4", "收据号"}, {"5", "收费日期"},
                   {"6", "药品金额"}, {"7", "药品补偿金额"}, {"8", "性别"}};
    dxmtbl3.FieldByName("1").setDisplayLabel("序号");
    for (const char *f : {"7", "8"})
        dxmtbl3.FieldByName(f).setVisible(m != Mode::Township);
    for (const Column &c : columns)
        dxmtbl3.FieldByName(c.field).setDisplayLabel(c.column);
    // Fields 7 and 8 are hidden in Township mode and given their own names as titles, so no
    // heading from an earlier mode stays on a hidden column.
    for (const char *f : {"7", "8"})
        if (m == Mode::Township)
            dxmtbl3.FieldByName(f).setDisplayLabel(f);

    // Column positions are resolved once by title and reused for every row.
    std::vector<int> columnIndex;
    for (const Column &c : columns)
        columnIndex.push_back(list.FieldByName(c.column).Index());
    // The certificate comes from 农合证号 in All and from 证号 in Person and Family. Township rows get
    // neither certificate nor slip, which marks them as total lines for slipOfCurrentRow and
    // listRowClicked.
    const int certificateColumn = m == Mode::All ? list.FieldByName("农合证号").Index()
                                  : m == Mode::Township ? -1
                                                        : list.FieldByName("证号").Index();
    const int slipColumn = m == Mode::Township ? -1 : list.FieldByName("收据号").Index();
    // rowSlips_ grows in step with dxmtbl3, one entry per appended row, so a grid row index
    // selects its slip. Field 1 holds the 1-based running number, and null values are stored as
    // empty text.
    for (int r = 0; r < list.RecordCount(); ++r) {
        dxmtbl3.AppendRow([&] {
            dxmtbl3.SetFieldValue("1", vv::Variant(std::to_string(r + 1)));
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const vv::Variant v = list.valueAt(r, columnIndex[i]);
                dxmtbl3.SetFieldValue(columns[i].field, v.isNull() ? vv::Variant(std::string()) : vv::Variant(v.toString()));
            }
        });
        RowSlip rs;
        if (certificateColumn >= 0)
            rs.certificate = list.valueAt(r, certificateColumn).toString();
        if (slipColumn >= 0)
            rs.slip = list.valueAt(r, slipColumn).toString();
        rowSlips_.push_back(std::move(rs));
    }
    dxmtbl3.First();
    shownMode_ = m;

    // Visits and sums
    ui::Query &visits = ADOQuery2;
    visits.Close();
    ui::setStatement(visits, sql::institutionQuery::visits(m));
    bind(visits);
    visits.Open();
    // ADOQuery3 is reused for the sums after the usable check and the township lookup, which is
    // why sszbm was copied out as a string before this point.
    ui::Query &sums = ADOQuery3;
    sums.Close();
    ui::setStatement(sums, sql::institutionQuery::sums(m));
    bind(sums);
    sums.Open();

    shell::QueryTotals &t = ctx_.queryTotals();
    // With no list rows, both money totals are zero whatever the sums query returned; the visit
    // count is taken from the visits query in every case.
    t.FeeTotal = list.RecordCount() > 0 ? ui::storedMoney(sums.FieldByName("药品金额")) : common::Money{};
    t.CompensationTotal = list.RecordCount() > 0 ? ui::storedMoney(sums.FieldByName("药品补偿金额")) : common::Money{};
    t.VisitCount = visits.FieldByName("n").AsInteger();
    Label32->setText(feeText(t.FeeTotal));
    Label33->setText(compensationText(t.CompensationTotal));
    Label47->setText(QStringLiteral("统计区间补偿人次：%1人次").arg(t.VisitCount));
    ui::fitColumnsToContents(DBGridEh1);
}

// Returns null when there is no current row, when the row lies beyond rowSlips_, or when the row
// is a total line lacking a slip or certificate. The pointer is only valid until rowSlips_ is next
// cleared or grown.
const InstitutionQueryPage::RowSlip *InstitutionQueryPage::slipOfCurrentRow() const
{
    const QModelIndex cur = DBGridEh1->currentIndex();
    if (!cur.isValid() || cur.row() >= static_cast<int>(rowSlips_.size()))
        return nullptr;
    const RowSlip &rs = rowSlips_[static_cast<std::size_t>(cur.row())];
    return rs.slip.empty() || rs.certificate.empty() ? nullptr : &rs;
}

// Clears the items and disables refund and reprint first. A total line, an invalid row or an item
// query that throws therefore leaves both off, and the buttons come back only after the items have
// loaded.
void InstitutionQueryPage::listRowClicked(int row)
{
    dxmtbl4.EmptyTable();
    Button39->setEnabled(false);
    Button40->setEnabled(false);
    if (row < 0 || row >= static_cast<int>(rowSlips_.size()))
        return;
    const RowSlip &rs = rowSlips_[static_cast<std::size_t>(row)];
    if (rs.slip.empty() || rs.certificate.empty())
        return; // a total line, not a slip: nothing to show or hand on
    ui::guarded(ctx_.dialogs(), this, [&] {
        ui::Query &q = ADOQuery3;
        q.Close();
        ui::setStatement(q, sql::institutionQuery::slipItems());
        q.ParamByName("nhzh").setValue(vv::Variant(rs.certificate));
        q.ParamByName("sfid").setValue(vv::Variant(rs.slip));
        q.Open();
        // Items are read by position: name, quantity and amount are the first three result
        // columns.
        for (int r = 0; r < q.RecordCount(); ++r) {
            dxmtbl4.AppendRow([&] {
                dxmtbl4.SetFieldValue("名称", vv::Variant(q.valueAt(r, 0).toString()));
                dxmtbl4.SetFieldValue("数量", vv::Variant(q.valueAt(r, 1).toString()));
                dxmtbl4.SetFieldValue("金额", vv::Variant(q.valueAt(r, 2).toString()));
            });
        }
        Button39->setEnabled(true);
        Button40->setEnabled(true);
    });
}

// Rebuilds the title for the mode now checked, appending the number box's text for Person and
// Family; Township keeps the title modeChosen set. The report takes the shared totals and dxmtbl4,
// the items of the last clicked slip. The button is disabled afterwards even if preview fails, so
// printing again needs another query.
void InstitutionQueryPage::Button19Click()
{
    switch (mode()) {
    case Mode::All: kindTitle_ = "全部费用"; break;
    case Mode::Person: kindTitle_ = "个人编号" + ui::toStd(Edit7->text()); break;
    case Mode::Family: kindTitle_ = "家庭编号" + ui::toStd(Edit13->text()); break;
    case Mode::Township: break;
    }
    ui::guarded(ctx_.dialogs(), this, [this] {
        const shell::QueryTotals &t = ctx_.queryTotals();
        report::StatisticsValues v;
        v.heading = ctx_.session().InstitutionName;
        v.startDate = ui::toStd(dtp1->date().toString(QStringLiteral("yyyy-MM-dd")));
        v.endDate = ui::toStd(dtp2->date().toString(QStringLiteral("yyyy-MM-dd")));
        v.kindTitle = kindTitle_;
        v.visitCount = t.VisitCount;
        v.feeTotal = t.FeeTotal;
        v.compensationTotal = t.CompensationTotal;
        v.institutionName = ctx_.session().InstitutionName;
        auto prepared = report::prepare(report::statisticsReport(report::kStatisticsTemplate, v, &dxmtbl4));
        ctx_.reportOutput().preview(*prepared, this);
    });
    Button19->setEnabled(false);
}

// Prints the list grid with the shared totals and today's date; like Button19, it can be used once
// per successful query.
void InstitutionQueryPage::Button27Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        const shell::QueryTotals &t = ctx_.queryTotals();
        ui::printFeeSummaryList(ctx_.gridPrinter(), DBGridEh1, ui::toQ(ctx_.session().InstitutionName),
                                dtp1->date().toString(QStringLiteral("yyyy-MM-dd")),
                                dtp2->date().toString(QStringLiteral("yyyy-MM-dd")),
                                {t.FeeTotal, t.CompensationTotal, t.VisitCount}, QDate::currentDate(),
                                ctx_.reportOutput(), this);
    });
    Button27->setEnabled(false);
}

void InstitutionQueryPage::Button39Click()
{
    // Each hand-over button disables itself at once, so a slip is handed over at most once until
    // the next row click. Nothing happens when no slip is selected or no handler is set.
    Button39->setEnabled(false);
    if (const RowSlip *rs = slipOfCurrentRow(); rs && onHandOver)
        onHandOver(true, ui::toQ(rs->slip), ui::toQ(rs->certificate));
}

void InstitutionQueryPage::Button40Click()
{
    Button40->setEnabled(false);
    if (const RowSlip *rs = slipOfCurrentRow(); rs && onHandOver)
        onHandOver(false, ui::toQ(rs->slip), ui::toQ(rs->certificate));
}

// A township total line is turned away by slipOfCurrentRow. In every mode that reaches the
// printing, fields 3, 5, 6, 7 and 8 of the current dxmtbl3 row hold the name, charge date, amount,
// compensation and sex.
void InstitutionQueryPage::Button16Click()
{
    const RowSlip *rs = slipOfCurrentRow();
    if (!rs) {
        ctx_.dialogs().message(this, QStringLiteral("请先在上方点击一张收费单，再打印正式发票。"));
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [&] {
        const int row = DBGridEh1->currentIndex().row();
        auto field = [&](const char *f) { return dxmtbl3.valueAt(row, dxmtbl3.FieldByName(f).Index()).toString(); };
        report::InvoiceValues v;
        v.institutionName = ctx_.session().InstitutionName;
        v.certificateNumber = rs->certificate;
        v.name = field("3");
        v.slipNumber = rs->slip;
        v.chargeDate = field("5");
        v.amount = field("6");
        v.compensation = field("7");
        v.sex = field("8");
        auto prepared = report::prepare(report::formalInvoice(report::kInvoiceTemplate, v));
        ctx_.reportOutput().print(*prepared);
    });
}

} // namespace qlnb::queries
