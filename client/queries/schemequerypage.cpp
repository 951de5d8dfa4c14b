/*
 * Runs the scheme office's fee query page: the user picks a date range, an optional archive year
 * and one of nine modes, and Button12Click checks the year, then runQuery binds the mode's filter
 * into the list statement (ADOQuery1) and the figures statement (ADOQuery2) and opens both under a
 * progress window. The five figure labels and ctx_.queryTotals() are filled from ADOQuery2. In the
 * slip-listing modes a list row fetches that slip's items and sums through ADOQuery3 and
 * ADOQuery4. shownMode_ remembers the mode of the result on screen, and the print buttons are
 * enabled only after a successful query and disabled again after one use.
 */
#include "client/queries/schemequerypage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/background.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridexport.h"
#include "client/ui/gridprinter.h"
#include "client/ui/keyfilters.h"
#include "client/ui/lookupbox.h"
#include "client/ui/qtext.h"
#include "common/format.h"
#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace qlnb::queries {

namespace {

// Joins the caption, the amount as Money::fixed2 writes it, and the yuan sign; clearResults passes
// a default Money so the zero figures use the same layout.
QString money(const char *caption, common::Money v)
{
    return QString::fromUtf8(caption) + ui::toQ(v.fixed2()) + QStringLiteral("元");
}

} // namespace

SchemeQueryPage::SchemeQueryPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht4"));
    // All four queries share the shell's one connection, so the statements here run on the same
    // connection as the lookup boxes.
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3, &ADOQuery4})
        q->Connection = &ctx_.connection();
    buildUi();
}

SchemeQueryPage::~SchemeQueryPage()
{
    // The models are child widgets and outlive the query members, which are destroyed right after
    // this body; detaching first keeps the views from reading destroyed datasets.
    for (ui::DatasetModel *m : {listModel_, itemsModel_})
        m->setDataset(nullptr);
}

void SchemeQueryPage::buildUi()
{
    auto *page = new QVBoxLayout(this);
    auto *conditions = new QGroupBox(QStringLiteral("查询条件"), this);
    auto *g = new QGridLayout(conditions);
    dtp3 = new QDateEdit(conditions);
    dtp3->setObjectName(QStringLiteral("dtp3"));
    dtp4 = new QDateEdit(conditions);
    dtp4->setObjectName(QStringLiteral("dtp4"));
    for (QDateEdit *d : {dtp3, dtp4}) {
        d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        d->setCalendarPopup(true);
    }
    dtp3->setAccessibleName(QStringLiteral("开始日期"));
    dtp4->setAccessibleName(QStringLiteral("结束日期"));
    auto *dateCaption = new QLabel(QStringLiteral("日期："), conditions);
    dateCaption->setBuddy(dtp3);
    auto *toCaption = new QLabel(QStringLiteral("到"), conditions);
    toCaption->setBuddy(dtp4);
    chk6 = new QCheckBox(QStringLiteral("其他年度"), conditions);
    chk6->setObjectName(QStringLiteral("chk6"));
    ndedit = new QLineEdit(conditions);
    ndedit->setObjectName(QStringLiteral("ndedit"));
    ndedit->setMaxLength(4);
    ndedit->setAccessibleName(QStringLiteral("年度"));
    // The year box is enabled only while chk6 is checked, and Button12Click still checks its text
    // against a four-digit pattern.
    ui::makeDigitBox(ndedit);
    g->addWidget(dateCaption, 0, 0);
    g->addWidget(dtp3, 0, 1);
    g->addWidget(toCaption, 0, 2);
    g->addWidget(dtp4, 0, 3);
    g->addWidget(chk6, 0, 4);
    g->addWidget(ndedit, 0, 5);

    rb4 = new QRadioButton(QStringLiteral("全部费用查询"), conditions);
    rb5 = new QRadioButton(QStringLiteral("单人费用查询"), conditions);
    rb6 = new QRadioButton(QStringLiteral("家庭费用查询"), conditions);
    rb7 = new QRadioButton(QStringLiteral("卫生院（所）费用查询"), conditions);
    rb8 = new QRadioButton(QStringLiteral("定点机构费用查询"), conditions);
    rb16 = new QRadioButton(QStringLiteral("全部费用统计"), conditions);
    rb18 = new QRadioButton(QStringLiteral("辖区费用统计"), conditions);
    rb11 = new QRadioButton(QStringLiteral("乡级费用统计"), conditions);
    rb12 = new QRadioButton(QStringLiteral("村级费用统计"), conditions);
    const std::pair<QRadioButton *, const char *> radios[] = {{rb4, "rb4"},   {rb5, "rb5"},   {rb6, "rb6"},
                                                              {rb7, "rb7"},   {rb8, "rb8"},   {rb16, "rb16"},
                                                              {rb18, "rb18"}, {rb11, "rb11"}, {rb12, "rb12"}};
    // Every mode radio goes to modeChosen, which enables the matching filter box and sets the
    // report title.
    for (auto [r, name] : radios) {
        r->setObjectName(QString::fromLatin1(name));
        connect(r, &QRadioButton::clicked, this, &SchemeQueryPage::modeChosen);
    }
    // rb4 is missing from the table in mode(), so having it checked gives the Mode::All fallback.
    rb4->setChecked(true);
    Edit14 = new QLineEdit(conditions);
    Edit14->setMaxLength(12);
    Edit15 = new QLineEdit(conditions);
    Edit15->setMaxLength(10);
    Edit16 = new QLineEdit(conditions);
    Edit17 = new QLineEdit(conditions);
    ui::makeDigitBox(Edit14, true);
    const std::tuple<QLineEdit *, const char *, const char *, QRadioButton *> boxes[] = {
        {Edit14, "Edit14", "个人编号：", rb5}, {Edit15, "Edit15", "家庭编号：", rb6},
        {Edit16, "Edit16", "乡镇名称：", rb7}, {Edit17, "Edit17", "机构名称：", rb8}};
    // The filter rows start under the date row, so the loop places them on rows 1 to 4 and leaves
    // row at 5 for rb4 and the statistics radios.
    int row = 1;
    for (auto [box, name, caption, radio] : boxes) {
        box->setObjectName(QString::fromLatin1(name));
        auto *c = new QLabel(QString::fromUtf8(caption), conditions);
        c->setBuddy(box);
        g->addWidget(radio, row, 0, 1, 2);
        g->addWidget(c, row, 2);
        g->addWidget(box, row, 3, 1, 3);
        ++row;
    }
    g->addWidget(rb4, row, 0, 1, 2);
    auto *stats = new QHBoxLayout;
    for (QRadioButton *r : {rb16, rb18, rb11, rb12})
        stats->addWidget(r);
    g->addLayout(stats, row, 2, 1, 4);

    // The lookup lists hang under their boxes, over the page.
    dblklst2 = new QTableView(this);
    dblklst2->setObjectName(QStringLiteral("dblklst2"));
    dblklst2->setAccessibleName(QStringLiteral("乡镇"));
    dblklst1 = new QTableView(this);
    dblklst1->setObjectName(QStringLiteral("dblklst1"));
    dblklst1->setAccessibleName(QStringLiteral("定点机构"));
    townships_ = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit16, dblklst2,
                                   {sql::lookup::Kind::SchemeTownship, {"mc"}, "mc", "dm", 5}, this);
    institutions_ = new ui::LookupBox(ctx_.connection(), ctx_.dialogs(), Edit17, dblklst1,
                                      {sql::lookup::Kind::SchemeInstitution, {"ddmc"}, "ddmc", "czybm", 5}, this);
    // The two lookup boxes are linked to each other through other, in both directions.
    townships_->other = institutions_;
    institutions_->other = townships_;
    // The picked key, not the box text, is what bind later sends as the township or institution
    // parameter. Button12 is created further down, but the lambda reads it only when a key is
    // picked, after buildUi has finished.
    connect(townships_, &ui::LookupBox::keyPicked, this, [this](const QString &key) {
        selectedTownship_ = ui::toStd(key);
        Button12->setFocus();
    });
    connect(institutions_, &ui::LookupBox::keyPicked, this, [this](const QString &key) {
        selectedInstitution_ = ui::toStd(key);
        Button12->setFocus();
    });

    Button12 = new QPushButton(QStringLiteral("查询费用"), conditions);
    Button18 = new QPushButton(QStringLiteral("打印"), conditions);
    Button17 = new QPushButton(QStringLiteral("退出"), conditions);
    auto *buttons = new QVBoxLayout;
    const std::pair<QPushButton *, const char *> top[] = {{Button12, "Button12"}, {Button18, "Button18"}, {Button17, "Button17"}};
    for (auto [b, name] : top) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
        buttons->addWidget(b);
    }
    // The button column spans every condition row: with row at 5 it covers rows 0 to 5.
    g->addLayout(buttons, 0, 6, row + 1, 1);
    g->setColumnStretch(7, 1);
    page->addWidget(conditions);

    auto *figures = new QHBoxLayout;
    Label41 = new QLabel(this);
    Label42 = new QLabel(this);
    Label46 = new QLabel(this);
    Label64 = new QLabel(this);
    Label65 = new QLabel(this);
    const std::pair<QLabel *, const char *> labels[] = {
        {Label41, "Label41"}, {Label42, "Label42"}, {Label46, "Label46"}, {Label64, "Label64"}, {Label65, "Label65"}};
    for (auto [l, name] : labels) {
        l->setObjectName(QString::fromLatin1(name));
        figures->addWidget(l);
    }
    page->addLayout(figures);

    auto *listGroup = new QGroupBox(QStringLiteral("汇总信息"), this);
    auto *listLayout = new QVBoxLayout(listGroup);
    DBGridEh5 = new QTableView(listGroup);
    DBGridEh5->setObjectName(QStringLiteral("DBGridEh5"));
    DBGridEh5->setAccessibleName(QStringLiteral("汇总信息"));
    listModel_ = new ui::DatasetModel(this);
    DBGridEh5->setModel(listModel_);
    ui::setupGrid(DBGridEh5);
    listLayout->addWidget(DBGridEh5);
    // The stretch factors 3 and 1 give the slip list three times the height of the items grid.
    page->addWidget(listGroup, 3);
    auto *itemGroup = new QGroupBox(QStringLiteral("收费单明细"), this);
    auto *itemLayout = new QVBoxLayout(itemGroup);
    DBGridEh6 = new QTableView(itemGroup);
    DBGridEh6->setObjectName(QStringLiteral("DBGridEh6"));
    DBGridEh6->setAccessibleName(QStringLiteral("收费单明细"));
    itemsModel_ = new ui::DatasetModel(this);
    DBGridEh6->setModel(itemsModel_);
    ui::setupGrid(DBGridEh6);
    itemLayout->addWidget(DBGridEh6);
    page->addWidget(itemGroup, 1);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    Button37 = new QPushButton(QStringLiteral("打印明细"), this);
    Button23 = new QPushButton(QStringLiteral("导出汇总信息到Execl"), this);
    Button24 = new QPushButton(QStringLiteral("导出收费单信息到Execl"), this);
    const std::pair<QPushButton *, const char *> lower[] = {{Button37, "Button37"}, {Button23, "Button23"}, {Button24, "Button24"}};
    for (auto [b, name] : lower) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
        bottom->addWidget(b);
    }
    page->addLayout(bottom);

    ui::moveFocusOnEnter(Edit14, Button12);
    ui::moveFocusOnEnter(Edit15, Button12);
    ui::moveFocusOnEnter(Edit16, Button12);
    ui::moveFocusOnEnter(Edit17, Button12);
    // Only these three boxes have a fixed length, and eventFilter checks it when focus leaves
    // them.
    for (QLineEdit *e : {ndedit, Edit14, Edit15})
        e->installEventFilter(this);
    // Unchecking clears the year, so a stale year is not shown beside the current-year state.
    connect(chk6, &QCheckBox::clicked, this, [this](bool on) {
        ndedit->setEnabled(on);
        if (on)
            ndedit->setFocus();
        else
            ndedit->clear();
    });
    connect(Button12, &QPushButton::clicked, this, &SchemeQueryPage::Button12Click);
    connect(Button18, &QPushButton::clicked, this, &SchemeQueryPage::Button18Click);
    connect(Button17, &QPushButton::clicked, this, [this] { ctx_.endClient(); });
    connect(Button37, &QPushButton::clicked, this, &SchemeQueryPage::Button37Click);
    connect(Button23, &QPushButton::clicked, this, &SchemeQueryPage::Button23Click);
    connect(Button24, &QPushButton::clicked, this, &SchemeQueryPage::Button24Click);
    // Moving the current row of the list fetches that slip's items; listRowClicked ignores rows in
    // statistics results.
    ui::onCurrentRow(DBGridEh5, this, [this](int row) { listRowClicked(row); });
    // clearResults needs both models, so it has to run after they are created above.
    clearResults();
}

// Takes the first checked radio in the table. Since the radios are exclusive, at most one matches,
// and rb4 or no checked radio gives Mode::All.
SchemeQueryPage::Mode SchemeQueryPage::mode() const
{
    const std::pair<QRadioButton *, Mode> modes[] = {
        {rb5, Mode::Person},         {rb6, Mode::Family},        {rb7, Mode::Township},
        {rb8, Mode::Institution},    {rb11, Mode::TownshipLevel}, {rb12, Mode::VillageLevel},
        {rb16, Mode::AllStatistics}, {rb18, Mode::PerTownship}};
    for (auto [r, m] : modes)
        if (r->isChecked())
            return m;
    return Mode::All;
}

// Reads shownMode_, the mode of the last successful query, not the radios, so choosing another
// radio does not change how the rows already listed behave until the query runs again.
bool SchemeQueryPage::detailMode() const
{
    return shownMode_ == Mode::All || shownMode_ == Mode::Person || shownMode_ == Mode::Family ||
           shownMode_ == Mode::Township || shownMode_ == Mode::Institution;
}

void SchemeQueryPage::modeChosen()
{
    // The items of a slip belong to the last result, so they go as soon as the mode changes.
    itemsModel_->setDataset(nullptr);
    // Enables only the given box, or none for nullptr. The person number is cleared each time its
    // mode is chosen, while the other boxes keep their text.
    auto only = [this](QLineEdit *enabled) {
        for (QLineEdit *e : {Edit14, Edit15, Edit16, Edit17})
            e->setEnabled(e == enabled);
        if (enabled) {
            enabled->setFocus();
            if (enabled == Edit14)
                Edit14->clear();
        }
    };
    switch (mode()) {
    // The All case calls only() with nothing, so the boxes keep whatever enabled state they had.
    case Mode::All: kindTitle_ = "全部费用查询"; break;
    case Mode::Person: only(Edit14); kindTitle_ = "单人费用查询"; break;
    case Mode::Family: only(Edit15); kindTitle_ = "家庭费用查询"; break;
    case Mode::Township: only(Edit16); kindTitle_ = "卫生院（所）费用查询"; break;
    case Mode::Institution: only(Edit17); kindTitle_ = "定点机构费用查询"; break;
    case Mode::TownshipLevel: only(nullptr); kindTitle_ = ui::toStd(rb11->text()); break;
    case Mode::VillageLevel: only(nullptr); kindTitle_ = ui::toStd(rb12->text()); break;
    case Mode::AllStatistics:
    // Both of these modes use the same report title.
    case Mode::PerTownship: only(nullptr); kindTitle_ = "全部费用统计"; break;
    }
    // The lookup lists belong to the township and institution boxes, so they are hidden whatever
    // mode comes next.
    dblklst1->hide();
    dblklst2->hide();
}

// Puts zero figures in the labels and detaches both grids. It does not touch the print buttons or
// ctx_.queryTotals(); callers reset those where needed.
void SchemeQueryPage::clearResults()
{
    Label41->setText(money("费用金额总计：", common::Money{}));
    Label42->setText(money("费用补偿金额总计：", common::Money{}));
    Label46->setText(QStringLiteral("统计区间补偿人次：0人"));
    Label64->setText(QStringLiteral("统计区间补偿家庭：0个"));
    Label65->setText(QStringLiteral("统计区间补偿人数：0个"));
    listModel_->setDataset(nullptr);
    itemsModel_->setDataset(nullptr);
}

// The checked radio is kept, but every filter box starts disabled, so a box is enabled again only
// when its radio is clicked.
void SchemeQueryPage::cxtbsht4Show()
{
    const QDate today = QDate::currentDate();
    dtp3->setDate(today);
    dtp4->setDate(today);
    clearResults();
    for (QLineEdit *e : {Edit14, Edit15, Edit16, Edit17})
        e->setEnabled(false);
    Button18->setEnabled(false);
    Button37->setEnabled(false);
    kindTitle_ = "全部费用";
    chk6->setChecked(false);
    ndedit->setEnabled(false);
}

void SchemeQueryPage::cxtbsht4Hide()
{
    // Drops the result grids and lets both lookup boxes detach while the page is hidden.
    for (ui::DatasetModel *m : {listModel_, itemsModel_})
        m->setDataset(nullptr);
    townships_->detach();
    institutions_->detach();
}

bool SchemeQueryPage::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut) {
        // An empty box passes, so the user can leave a box they have not filled. Any other length
        // shows the message and takes focus back.
        auto check = [this](QLineEdit *box, int length, const QString &message) {
            if (!box->text().isEmpty() && box->text().size() != length) {
                ctx_.dialogs().message(this, message);
                // The focus is taken back after a zero-delay timer, once the focus change that
                // raised this event has finished; setting it inside the handler would be undone by
                // that change.
                QTimer::singleShot(0, box, [box] { box->setFocus(); });
            }
        };
        if (watched == ndedit)
            check(ndedit, 4, QStringLiteral("年份长度必须为4位!"));
        else if (watched == Edit14)
            check(Edit14, 12, QStringLiteral("个人编号必须为12位!"));
        else if (watched == Edit15)
            check(Edit15, 10, QStringLiteral("家庭编号必须为10位!"));
    }
    // The event is never consumed, so the box still loses focus as usual.
    return QWidget::eventFilter(watched, event);
}

// --- Lookups -------------------------------------------------------------------

void SchemeQueryPage::townshipPicked(int row)
{
    // Forwards the chosen lookup row; the key comes back through keyPicked and ends up in
    // selectedTownship_.
    townships_->picked(row);
}

void SchemeQueryPage::institutionPicked(int row)
{
    institutions_->picked(row);
}

// --- The query ------------------------------------------------------------------

bool SchemeQueryPage::isMissingTable(int code, const std::string &text)
{
    // The server's error for a statement on a table the database does not
    // have: SQLite's words, or PostgreSQL's.
    return code == 30001 && (text.find("no such table") != std::string::npos ||
                             (text.find("relation") != std::string::npos && text.find("does not exist") != std::string::npos));
}

// On an error the archive year in otherYearTable_ stays set, but the next click sets it again
// before any query runs.
void SchemeQueryPage::Button12Click()
{
    // The archive year names a table: exactly four digits, or nothing is sent.
    if (chk6->isChecked()) {
        // For example, "2024" matches and names that year's archive table, while "24" or "2024a"
        // stops here with a message.
        static const QRegularExpression year(QStringLiteral("^[0-9]{4}$"));
        if (!year.match(ndedit->text()).hasMatch()) {
            ctx_.dialogs().message(this, QStringLiteral("请在“其他年度”后输入4位数字的年份，例如2025！"));
            ndedit->setFocus();
            return;
        }
        otherYearTable_ = sql::schemeQuery::archiveTable(ui::toStd(ndedit->text()));
    } else {
        otherYearTable_ = sql::schemeQuery::kCurrentTable;
    }
    try {
        // runQuery can throw from its statements or its probe; the catch also resets the shared
        // totals, so the print buttons cannot print the last query's figures.
        runQuery();
    } catch (const std::exception &e) {
        // A failed query leaves nothing to print.
        clearResults();
        ctx_.queryTotals() = shell::QueryTotals{};
        Button18->setEnabled(false);
        Button37->setEnabled(false);
        ui::showException(ctx_.dialogs(), this, e);
    }
}

void SchemeQueryPage::runQuery()
{
    const Mode m = mode();
    const std::string table = otherYearTable_;

    // Both dates are sent as yyyy-MM-dd text.
    const std::string date1 = ui::toStd(dtp3->date().toString(QStringLiteral("yyyy-MM-dd")));
    const std::string date2 = ui::toStd(dtp4->date().toString(QStringLiteral("yyyy-MM-dd")));
    const shell::Session &s = ctx_.session();
    // Each statement gets the date range and tfbj = 0, plus at most one mode parameter. The family
    // parameter is the session's region code followed by the trimmed box text, and the township
    // and institution parameters are the keys last picked from the lookups.
    auto bind = [&](vv::TVereriVedQuery &q) {
        q.ParamByName("date1").setValue(vv::Variant(date1));
        q.ParamByName("date2").setValue(vv::Variant(date2));
        q.ParamByName("tfbj").setValue(vv::Variant(0));
        if (m == Mode::Person)
            q.ParamByName("nhzh").setValue(vv::Variant(ui::toStd(Edit14->text().trimmed())));
        else if (m == Mode::Family)
            q.ParamByName("jtxh").setValue(vv::Variant(s.RegionCode + ui::toStd(Edit15->text().trimmed())));
        else if (m == Mode::Township)
            q.ParamByName("sszbm").setValue(vv::Variant(selectedTownship_));
        else if (m == Mode::Institution)
            q.ParamByName("czybm").setValue(vv::Variant(selectedInstitution_));
    };

    // The figures and lists of the last query go before the new one runs
    // (the lists let go of the datasets the worker thread fills).
    clearResults();
    ADOQuery1.Close();
    // Both statements and their parameters are set here, before the progress run; only the Open
    // calls happen inside it.
    ui::setStatement(ADOQuery1, sql::schemeQuery::list(m, table));
    bind(ADOQuery1);

    // The figures: the visits, families and sums follow the mode's filter;
    // the persons are the range's (and so are the families of one
    // participant's query).
    ADOQuery2.Close();
    ui::setStatement(ADOQuery2, sql::schemeQuery::figures(m, table));
    bind(ADOQuery2);

    // A year of a county takes seconds: the statements run while the
    // window stays painted and shows how far the answer has come.
    const bool archive = table != sql::schemeQuery::kCurrentTable;
    bool archiveMissing = false;
    ui::runWithProgress(ctx_.connection(), this, QStringLiteral("农合查询"), [&] {
        // For an archive year a probe statement runs first, so a missing table is found before the
        // two main statements run.
        if (archive) {
            try {
                ADOQuery3.Close();
                ui::setStatement(ADOQuery3, sql::schemeQuery::archiveProbe(table));
                ADOQuery3.Open();
                ADOQuery3.Close();
            } catch (const vv::EVereriVedException &e) {
                // Only a table that is not there means no archive; a lost
                // connection or any other failure says what it is.
                if (!isMissingTable(e.ErrorCode, e.ErrorText))
                    throw;
                archiveMissing = true;
                // Returning from the lambda skips both Opens, so no list or figures are read for a
                // year that has no archive.
                return;
            }
        }
        ADOQuery1.Open();
        ADOQuery2.Open();
    });
    // Nothing else runs after this: shownMode_, the grids and the print buttons are left as
    // clearResults and the earlier state leave them.
    if (archiveMissing) {
        clearResults();
        ctx_.queryTotals() = shell::QueryTotals{};
        ctx_.dialogs().message(this, QStringLiteral("没有%1年度的归档数据，请检查年份或询问管理员是否已归档该年度。").arg(ndedit->text()));
        return;
    }
    // Set before detailMode() is read below, so the print-list button follows the mode just run.
    shownMode_ = m;
    Button18->setEnabled(true);

    shell::QueryTotals &t = ctx_.queryTotals();
    // The sums are read only when the list has rows; an empty range shows 0 for both amounts. The
    // three counts are always taken from the figures row.
    const bool any = ADOQuery1.RecordCount() > 0;
    t.FeeTotal = any ? ui::storedMoney(ADOQuery2.FieldByName("药品金额")) : common::Money{};
    t.CompensationTotal = any ? ui::storedMoney(ADOQuery2.FieldByName("药品补偿金额")) : common::Money{};
    t.VisitCount = ADOQuery2.FieldByName("visits").AsInteger();
    t.FamilyCount = ADOQuery2.FieldByName("families").AsInteger();
    t.PersonCount = ADOQuery2.FieldByName("persons").AsInteger();
    Label41->setText(money("费用金额总计：", t.FeeTotal));
    Label42->setText(money("费用补偿金额总计：", t.CompensationTotal));
    Label46->setText(QStringLiteral("统计区间补偿人次：%1人次").arg(t.VisitCount));
    Label64->setText(QStringLiteral("统计区间补偿家庭：%1个").arg(t.FamilyCount));
    Label65->setText(QStringLiteral("统计区间补偿人数：%1个").arg(t.PersonCount));
    // The list print is offered only for statistics results; the slip-listing modes have the items
    // grid instead.
    if (!detailMode())
        Button37->setEnabled(true);
    listModel_->setDataset(&ADOQuery1);
    // Fitting measures a bounded sample of rows, so a year of a county
    // does not freeze the window.
    DBGridEh5->horizontalHeader()->setResizeContentsPrecision(500);
    ui::fitColumnsToContents(DBGridEh5);
}

void SchemeQueryPage::listRowClicked(int row)
{
    // The old slip's items go first, so a rejected row leaves the items grid empty.
    itemsModel_->setDataset(nullptr);
    // Only slip rows carry a slip number; a total line has no items.
    if (!detailMode() || !ADOQuery1.Active() || row < 0 || row >= ADOQuery1.RecordCount())
        return;
    // guarded shows any failure of the two slip statements, so a bad slip number does not reach
    // Button12Click's handler.
    ui::guarded(ctx_.dialogs(), this, [&] {
        // The slip number is read from the clicked row through the field's column index, without
        // moving the dataset's current record.
        const std::string slip = ADOQuery1.valueAt(row, ADOQuery1.FieldByName("收据号").Index()).toString();
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::schemeQuery::slipItems());
        ADOQuery3.ParamByName("sfid").setValue(vv::Variant(slip));
        ADOQuery3.Open();
        itemsModel_->setDataset(&ADOQuery3);
        ui::fitColumnsToContents(DBGridEh6);
        ADOQuery4.Close();
        ui::setStatement(ADOQuery4, sql::schemeQuery::slipItemSums());
        ADOQuery4.ParamByName("sfid").setValue(vv::Variant(slip));
        ADOQuery4.Open();
        // These two labels now show this slip's amounts; the range totals stay in
        // ctx_.queryTotals() for the report and come back only after a new query.
        Label41->setText(money("费用金额总计：", ui::storedMoney(ADOQuery4.FieldByName("药品金额"))));
        Label42->setText(money("费用补偿金额总计：", ui::storedMoney(ADOQuery4.FieldByName("药品补偿金额"))));
    });
}

void SchemeQueryPage::Button18Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        const shell::QueryTotals &t = ctx_.queryTotals();
        report::StatisticsValues v;
        // The heading comes from the mode and the box text; the statistics modes leave it at its
        // default.
        switch (mode()) {
        case Mode::All: v.heading = "全部费用"; break;
        case Mode::Person: v.heading = "个人编号：" + ui::toStd(Edit14->text()); break;
        case Mode::Family: v.heading = "家庭编号：" + ui::toStd(Edit15->text()); break;
        case Mode::Township: v.heading = ui::toStd(Edit16->text()); break;
        case Mode::Institution: v.heading = ui::toStd(Edit17->text()); break;
        default: break;
        }
        v.startDate = ui::toStd(dtp3->date().toString(QStringLiteral("yyyy-MM-dd")));
        v.endDate = ui::toStd(dtp4->date().toString(QStringLiteral("yyyy-MM-dd")));
        v.kindTitle = kindTitle_;
        // The counts and sums come from ctx_.queryTotals(), the figures of the last query, not
        // from the labels.
        v.visitCount = t.VisitCount;
        v.feeTotal = t.FeeTotal;
        v.compensationTotal = t.CompensationTotal;
        v.institutionName = ctx_.session().InstitutionName;
        auto prepared = report::prepare(report::statisticsReport(report::kStatisticsTemplate, v, nullptr));
        ctx_.reportOutput().preview(*prepared, this);
    });
    // The report can be previewed once per query; a new successful query enables the button again.
    Button18->setEnabled(false);
}

void SchemeQueryPage::Button37Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        const shell::QueryTotals &t = ctx_.queryTotals();
        // Prints the list grid with the range totals and today's date.
        ui::printSchemeOfficeList(ctx_.gridPrinter(), DBGridEh5, ui::toQ(ctx_.session().InstitutionName),
                                  dtp3->date().toString(QStringLiteral("yyyy-MM-dd")),
                                  dtp4->date().toString(QStringLiteral("yyyy-MM-dd")),
                                  {t.FeeTotal, t.CompensationTotal, t.VisitCount}, QDate::currentDate(),
                                  ctx_.reportOutput(), this);
    });
    Button37->setEnabled(false);
}

void SchemeQueryPage::Button23Click()
{
    // Exports whatever dataset the list grid shows now, which is none after clearResults.
    ui::exportGrid(*DBGridEh5, listModel_->dataset(), ctx_.dialogs(), this);
}

void SchemeQueryPage::Button24Click()
{
    // The items grid holds the last clicked slip's items, or no dataset once the mode changes or
    // the list is cleared.
    ui::exportGrid(*DBGridEh6, itemsModel_->dataset(), ctx_.dialogs(), this);
}

} // namespace qlnb::queries
