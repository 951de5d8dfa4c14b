/*
 * Runs the counter's settlement of one slip, from card to printed slip. A card number read into
 * the card box looks up the institution's state, then the family and its members, and Form2 offers
 * those members for a choice. Choosing a member fetches the family account, and slip.start begins
 * the slip's running state with the account balance. Catalogue items picked in Form3 are added as
 * text lines to the in-memory table dxmtbl1, each with the account payment that slip.addLine
 * returns, and deleting a line recomputes every payment. 结算 gathers the lines and figures into a
 * PostingInput, posts it with postSlip, prints the slip and clears the page.
 */
#include "client/settlement/settlementpage.h"

#include "client/settlement/catalogue.h"
#include "client/settlement/drugpicker.h"
#include "client/settlement/memberpicker.h"
#include "client/settlement/posting.h"
#include "client/shell/shellcontext.h"
#include "client/shell/webpanel.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "client/ui/query.h"
#include "common/format.h"
#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <tuple>


namespace qlnb::settlement {

namespace {

// Formats a double with common::formatGeneral, for the price limit in Edit5Exit's message and box.
QString general(double v)
{
    return ui::toQ(common::formatGeneral(v));
}

// A value label that can be selected by mouse, so a shown name or number can be copied, at least
// 40 pixels wide even when empty.
QLabel *valueLabel(const char *name, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setMinimumWidth(40);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

// The three totals texts each show the fixed2 form of an amount between a fixed caption and "元";
// they are built here so buildUi, cxTabSheet1Show, memberChosen and showTotals word them alike.
QString totalText(Money slipTotal)
{
    return QStringLiteral("本次收费金额：") + ui::toQ(slipTotal.fixed2()) + QStringLiteral("元");
}

QString paymentText(Money slipAccountPayment)
{
    return QStringLiteral("账户支付金额：") + ui::toQ(slipAccountPayment.fixed2()) + QStringLiteral("元");
}

QString cashText(Money cash)
{
    return QStringLiteral("本次应收现金：") + ui::toQ(cash.fixed2()) + QStringLiteral("元");
}

SettlementPage::SettlementPage(shell::ShellContext &context, shell::WebPanel *sidePanel, QWidget *parent)
    : QWidget(parent), ctx_(context), wb2_(sidePanel)
{
    setObjectName(QStringLiteral("cxTabSheet1"));
    // The line fields are declared before buildUi, so dxmtbl1 already has its columns and is open
    // when the grid's DatasetModel is put over it.
    declareLines();
    buildUi();
    Form2 = new TForm2(this);
    Form3 = new TForm3(ctx_.connection(), this);
    connect(Form2, &TForm2::memberChosen, this, &SettlementPage::memberChosen);
    // The picker closed without a choice (Escape): back in the card box
    // with its number selected, so that the next card's digits replace it.
    connect(Form2, &QDialog::rejected, this, [this] {
        window()->activateWindow();
        Edit3->setFocus();
        Edit3->selectAll();
    });
    connect(Form3, &TForm3::itemChosen, this, &SettlementPage::itemChosen);
    connect(Form3, &TForm3::searchFailed, this,
            [this](const QString &m) { ctx_.dialogs().error(this, ui::errorCaption(), m); });
    // All six page queries run on the shell's one connection.
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3, &ADOQuery4, &ADOQuery5, &ADOQuery6})
        q->Connection = &ctx_.connection();
}

SettlementPage::~SettlementPage()
{
    // Runs in the body, while the page's queries still exist: members are destroyed after the
    // body, and the child Form2 only later, by the QWidget base.
    Form2->clearMembers();
}

void SettlementPage::declareLines()
{
    // Every line field is text, the numbers too; the sizes are the widths Button5Click checks a
    // price, quantity and amount against before storing them.
    const std::pair<const char *, int> fields[] = {
        {"药品编码", 20}, {"药品名称", 30}, {"单价", 10}, {"数量", 10}, {"金额", 10},
        {"补偿金额", 10}, {"规格", 10},     {"单位", 10}, {"药品拼音码", 10},
    };
    for (const auto &[name, size] : fields)
        dxmtbl1.addStringField(name, size);
    dxmtbl1.Open();
}

void SettlementPage::buildUi()
{
    auto *page = new QVBoxLayout(this);

    // Participant
    auto *group1 = new QGroupBox(QStringLiteral("参合人员信息"), this);
    group1->setObjectName(QStringLiteral("GroupBox1"));
    auto *g1 = new QGridLayout(group1);
    auto *cardCaption = new QLabel(QStringLiteral("农合证号："), group1);
    Edit3 = new QLineEdit(group1);
    Edit3->setObjectName(QStringLiteral("Edit3"));
    // Only digits, at most ten, and no context menu or drops: together with eventFilter and
    // cardBoxKey, typing or a card reader is the only way in.
    Edit3->setMaxLength(10);
    Edit3->setContextMenuPolicy(Qt::NoContextMenu);
    Edit3->setAcceptDrops(false);
    Edit3->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Edit3));
    cardCaption->setBuddy(Edit3);
    Button3 = new QPushButton(QStringLiteral("查询"), group1);
    Button3->setObjectName(QStringLiteral("Button3"));
    g1->addWidget(cardCaption, 0, 0);
    g1->addWidget(Edit3, 0, 1);
    g1->addWidget(Button3, 0, 2);
    Label5 = valueLabel("Label5", group1);
    Label6 = valueLabel("Label6", group1);
    Label8 = valueLabel("Label8", group1);
    Label22 = valueLabel("Label22", group1);
    Label19 = valueLabel("Label19", group1);
    Label40 = valueLabel("Label40", group1);
    // The personal and family numbers stay hidden; post and printSlip read them from these labels.
    Label19->hide();
    Label40->hide();
    // Each caption/label pair takes two columns of the first row, from column 3: captions at 3, 5,
    // 7, 9, labels at 4, 6, 8, 10, and the stretch on column 11 keeps them packed to the left.
    int col = 3;
    for (auto [caption, label, width] : {std::tuple{"姓名：", Label5, 70}, {"性别：", Label6, 30},
                                         {"农合证号：", Label8, 110}, {"家庭账户余额：", Label22, 80}}) {
        auto *c = new QLabel(QString::fromUtf8(caption), group1);
        c->setBuddy(label);
        // The accessible name is the caption without its last character, the full-width colon.
        label->setAccessibleName(QString::fromUtf8(caption).chopped(1));
        label->setMinimumWidth(width);
        g1->addWidget(c, 0, col++, Qt::AlignRight);
        g1->addWidget(label, 0, col++);
    }
    g1->setColumnStretch(col, 1);
    page->addWidget(group1);

    // Items
    GroupBox2 = new QGroupBox(QStringLiteral("收费信息"), this);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    auto *g2 = new QGridLayout(GroupBox2);
    auto caption = [this](const char *text, QWidget *buddy) {
        auto *c = new QLabel(QString::fromUtf8(text), GroupBox2);
        c->setBuddy(buddy);
        return c;
    };
    Edit4 = new QLineEdit(GroupBox2);
    Edit4->setObjectName(QStringLiteral("Edit4"));
    Edit4->setMaxLength(ui::kSearchChars);
    Button4 = new QPushButton(QStringLiteral("查询"), GroupBox2);
    Button4->setObjectName(QStringLiteral("Button4"));
    Label12 = valueLabel("Label12", GroupBox2);
    Label16 = valueLabel("Label16", GroupBox2);
    Label23 = valueLabel("Label23", GroupBox2);
    Edit5 = new QLineEdit(QStringLiteral("0"), GroupBox2);
    Edit5->setObjectName(QStringLiteral("Edit5"));
    Edit6 = new QLineEdit(QStringLiteral("1"), GroupBox2);
    Edit6->setObjectName(QStringLiteral("Edit6"));
    ui::makeDigitBox(Edit5, true);
    ui::makeDigitBox(Edit6, false);
    Button5 = new QPushButton(QStringLiteral("添加"), GroupBox2);
    Button5->setObjectName(QStringLiteral("Button5"));
    Button25 = new QPushButton(QStringLiteral("删除"), GroupBox2);
    Button25->setObjectName(QStringLiteral("Button25"));
    Button8 = new QPushButton(QStringLiteral("结算"), GroupBox2);
    Button8->setObjectName(QStringLiteral("Button8"));
    Button9 = new QPushButton(QStringLiteral("退出"), GroupBox2);
    Button9->setObjectName(QStringLiteral("Button9"));
    g2->addWidget(caption("药品编码：", Edit4), 0, 0);
    g2->addWidget(Edit4, 0, 1);
    g2->addWidget(Button4, 0, 2);
    g2->addWidget(caption("药品名称：", Label12), 0, 3, Qt::AlignRight);
    g2->addWidget(Label12, 0, 4);
    g2->addWidget(caption("药品规格：", Label16), 0, 5, Qt::AlignRight);
    g2->addWidget(Label16, 0, 6);
    g2->addWidget(caption("药品单位：", Label23), 0, 7, Qt::AlignRight);
    g2->addWidget(Label23, 0, 8);
    g2->addWidget(caption("单价：", Edit5), 1, 0);
    g2->addWidget(Edit5, 1, 1);
    g2->addWidget(caption("数量：", Edit6), 1, 3, Qt::AlignRight);
    g2->addWidget(Edit6, 1, 4);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {Button5, Button25, Button8, Button9})
        buttons->addWidget(b);
    g2->addLayout(buttons, 1, 5, 1, 4);
    Label12->setAccessibleName(QStringLiteral("药品名称"));
    Label16->setAccessibleName(QStringLiteral("药品规格"));
    Label23->setAccessibleName(QStringLiteral("药品单位"));
    page->addWidget(GroupBox2);

    DBGrid1 = new QTableView(this);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    DBGrid1->setAccessibleName(QStringLiteral("收费明细"));
    // The grid shows dxmtbl1 directly, so lines appended, edited or deleted there appear in it.
    DBGrid1->setModel(new ui::DatasetModel(&dxmtbl1, DBGrid1));
    ui::setupGrid(DBGrid1);
    // Column 1 is 药品名称 and column 6 is 规格, by the order of declareLines.
    DBGrid1->setColumnWidth(1, 260);
    DBGrid1->setColumnWidth(6, 140);
    page->addWidget(DBGrid1, 1);

    auto *totals = new QHBoxLayout;
    Label26 = new QLabel(totalText(Money{}), this);
    Label26->setObjectName(QStringLiteral("Label26"));
    Label27 = new QLabel(paymentText(Money{}), this);
    Label27->setObjectName(QStringLiteral("Label27"));
    Label25 = new QLabel(cashText(Money{}), this);
    Label25->setObjectName(QStringLiteral("Label25"));
    for (QLabel *l : {Label26, Label27, Label25}) {
        QFont f = l->font();
        f.setBold(true);
        f.setPointSizeF(f.pointSizeF() * 1.2);
        l->setFont(f);
        totals->addWidget(l);
    }
    page->addLayout(totals);

    wb1 = new shell::WebPanel(this);
    wb1->setObjectName(QStringLiteral("wb1"));
    wb1->setFixedHeight(97);
    wb1->setMaximumWidth(897);
    page->addWidget(wb1);

    stat1 = new QStatusBar(this);
    stat1->setObjectName(QStringLiteral("stat1"));
    stat1->setSizeGripEnabled(false);
    // Six panels: 0 and 2 are fixed captions; 1 gets the institution code and is wide enough for
    // five digits; 3 gets the name and takes the spare width; cxTabSheet1Show fills 1 and 3.
    int panel = 0;
    for (const char *t : {"定点机构代码：", "", "定点机构名称：", "", "门诊统筹结算", "请刷卡"}) {
        auto *l = new QLabel(QString::fromUtf8(t), stat1);
        if (panel == 1)
            l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 8);
        stat1->addWidget(l, panel == 3 ? 1 : 0);
        statusPanels_[static_cast<std::size_t>(panel++)] = l;
    }
    page->addWidget(stat1);

    Timer1 = new QTimer(this);
    // A card reader types the whole number within one 150 ms tick; Timer1Timer tells reader input
    // from hand typing by this.
    Timer1->setInterval(150);
    connect(Timer1, &QTimer::timeout, this, &SettlementPage::Timer1Timer);

    Edit3->installEventFilter(this);
    Edit4->installEventFilter(this);
    Edit5->installEventFilter(this);
    // Only a non-empty box starts the timer, and a running timer is not restarted, so the first
    // digit fixes when the tick comes.
    connect(Edit3, &QLineEdit::textChanged, this, [this] {
        if (!Edit3->text().trimmed().isEmpty() && !Timer1->isActive())
            Timer1->start();
    });
    ui::moveFocusOnEnter(Edit5, Edit6);
    ui::moveFocusOnEnter(Edit6, Button5);
    connect(Button3, &QPushButton::clicked, this, &SettlementPage::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &SettlementPage::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &SettlementPage::Button5Click);
    connect(Button25, &QPushButton::clicked, this, &SettlementPage::Button25Click);
    connect(Button8, &QPushButton::clicked, this, &SettlementPage::Button8Click);
    // 退出 ends the client only after mayDropLines agrees to lose unsettled lines.
    connect(Button9, &QPushButton::clicked, this, [this] {
        if (mayDropLines())
            ctx_.endClient();
    });
    // With autoDefault, Enter on a focused button presses it.
    for (QPushButton *b : {Button3, Button4, Button5, Button25, Button8, Button9})
        b->setAutoDefault(true);
}

// Returning true swallows the event; every other event goes on to QWidget's filter.
bool SettlementPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit3) {
        switch (event->type()) {
        case QEvent::KeyPress:
            return cardBoxKey(static_cast<QKeyEvent *>(event));
        case QEvent::MouseButtonPress:
        // The click is consumed, so no cursor is placed: the box is cleared and focused instead.
        case QEvent::MouseButtonDblClick:
            // Clicking into the box empties it: only a card fills it.
            Edit3->clear();
            Edit3->setFocus(Qt::MouseFocusReason);
            return true;
        // Input-method text is swallowed, so only the key path in cardBoxKey reaches the box.
        case QEvent::InputMethod:
            return true;
        default:
            break;
        }
    } else if (watched == Edit4 && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Enter in the item box searches only when it holds text; an empty Enter is left to the
        // box.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && !Edit4->text().isEmpty()) {
            Button4Click();
            return true;
        }
    } else if (watched == Edit5 && event->type() == QEvent::FocusOut) {
        // Losing focus checks the price limit; the event is not consumed, so focus still moves.
        Edit5Exit();
    }
    return QWidget::eventFilter(watched, event);
}

// Returns true when the key must not reach Edit3.
bool SettlementPage::cardBoxKey(QKeyEvent *k)
{
    // Pasting empties the clipboard and the selection and brings nothing in.
    if (k->matches(QKeySequence::Paste)) {
        QClipboard *cb = QApplication::clipboard();
        if (!cb->text().isEmpty())
            cb->clear();
        Edit3->del();
        return true;
    }
    // The cursor cannot be moved within the number, so a number is only entered or erased from its
    // end.
    if (k->key() == Qt::Key_Left || k->key() == Qt::Key_Right)
        return true;
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        Button3Click();
        return true;
    }
    const QString t = k->text();
    // A digit is a single character from 0 to 9; the validator also restricts the box, but this
    // test decides which keys get through at all.
    const bool digit = t.size() == 1 && t[0] >= QLatin1Char('0') && t[0] <= QLatin1Char('9');
    const bool backspace = k->key() == Qt::Key_Backspace;
    // Any other key is swallowed except Tab and Backtab, which returning false lets through.
    if (!digit && !backspace)
        return k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab; // Tab leaves the box
    // A digit or Backspace over a selection (as memberChosen's picker leaves it) empties the box
    // first, so a new card starts from nothing.
    if (Edit3->hasSelectedText())
        Edit3->clear();
    return false;
}

// On a tick with six or more characters the box is taken as read by a card and looked up; with
// fewer it is cleared, e.g. "12" typed by hand. Clearing fires textChanged with an empty box,
// which does not restart the timer; the next tick finds the box empty and stops it.
void SettlementPage::Timer1Timer()
{
    const QString t = Edit3->text().trimmed();
    if (t.size() >= 6) {
        Timer1->stop();
        Button3Click();
    } else if (!Edit3->text().isEmpty()) {
        Edit3->clear(); // typed by hand, slower than a card reader
    } else {
        Timer1->stop();
    }
}

// Each time the page becomes active it starts afresh: no person, no lines, zero totals, a new
// SlipState, and the banner and side panel reloaded from the session's addresses.
void SettlementPage::cxTabSheet1Show()
{
    clearParticipant();
    Label26->setText(totalText(Money{}));
    Label27->setText(paymentText(Money{}));
    Label25->setText(cashText(Money{}));
    Edit3->clear();
    Edit3->setFocus();
    dxmtbl1.EmptyTable();
    const shell::Session &s = ctx_.session();
    statusPanels_[1]->setText(ui::toQ(s.InstitutionCode));
    statusPanels_[3]->setText(ui::toQ(s.InstitutionName));

    slip = SlipState{};
    FamilyAllotment = Money{};
    Button8->setEnabled(true);
    wb1->load(ui::toQ(s.BannerAddress));
    wb2_->load(ui::toQ(s.SidePanelAddress));
}

void SettlementPage::focusEntry()
{
    Edit3->setFocus(Qt::OtherFocusReason);
}

void SettlementPage::clearParticipant()
{
    for (QLabel *l : {Label5, Label6, Label8, Label19, Label40, Label22})
        l->clear();
}

void SettlementPage::backToCardBox()
{
    Edit3->clear();
    Edit3->setFocus();
}

// --- Participant lookup -----------------------------------------------------

bool SettlementPage::mayDropLines()
{
    // Asked once for the lines as they stand: a Yes holds until a line is
    // added (退出 asks, and the closing of the window does not ask again).
    if (dxmtbl1.RecordCount() == 0 || dropAgreed_)
        return true;
    // A No leaves dropAgreed_ false, so the next attempt asks again.
    dropAgreed_ = ctx_.dialogs().question(this, QStringLiteral("有未结算的收费明细，确定放弃吗？"));
    return dropAgreed_;
}

void SettlementPage::Button3Click()
{
    Timer1->stop(); // looked up now: the timer must not ask a second time
    // A new card's lookup gives up the lines of the one before: only when
    // the person says so.
    if (!mayDropLines())
        return;
    // Within guarded, so a query failure is reported and stops the lookup.
    ui::guarded(ctx_.dialogs(), this, [this] {
        shell::Session &s = ctx_.session();
        ADOQuery1.Close();
        // The institution's state is checked on each lookup: kyxbj "0" ends the client, qt4 "0"
        // allows no settling. With no row for the institution both checks pass.
        ui::setStatement(ADOQuery1, sql::settlement::institutionState());
        ADOQuery1.ParamByName("bm").setValue(vv::Variant(s.InstitutionCode));
        ADOQuery1.Open();
        if (ADOQuery1.RecordCount() > 0 && common::trimmed(ADOQuery1.FieldByName("kyxbj").AsString()) == "0") {
            ctx_.dialogs().message(this, QStringLiteral("该站点已被停用！"));
            ctx_.endClient();
            return;
        }
        if (ADOQuery1.RecordCount() > 0 && common::trimmed(ADOQuery1.FieldByName("qt4").AsString()) == "0") {
            ctx_.dialogs().message(this, QStringLiteral("合管办已停止结算，只能查询！"));
            backToCardBox();
            return;
        }
        const std::string card = ui::toStd(Edit3->text().trimmed());
        if (card.empty()) {
            ctx_.dialogs().message(this, QStringLiteral("医疗证编号不可为空!"));
            Edit3->setFocus();
            return;
        }
        ADOQuery2.Close();
        ui::setStatement(ADOQuery2, sql::settlement::familyOfCard());
        ADOQuery2.ParamByName("ckbh").setValue(vv::Variant(card));
        ADOQuery2.Open();
        // The card gives the family's jtxh; no row gives an empty jtxh and the "no information"
        // message below.
        const std::string jtxh = ADOQuery2.RecordCount() > 0 ? common::trimmed(ADOQuery2.FieldByName("jtxh").AsString()) : "";
        // Form2's list is cleared before ADOQuery3, which it was shown from, is closed and
        // reopened.
        Form2->clearMembers();
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::familyMembers());
        // Members are looked up by the region code followed by jtxh; with jtxh empty the query is
        // not opened, and the test below stops at jtxh.empty() before RecordCount.
        ADOQuery3.ParamByName("jtdm").setValue(vv::Variant(jtxh.empty() ? std::string() : s.RegionCode + jtxh));
        if (!jtxh.empty())
            ADOQuery3.Open();
        if (jtxh.empty() || ADOQuery3.RecordCount() == 0) {
            ctx_.dialogs().message(this, QStringLiteral("该参合号无信息！"));
            backToCardBox();
            return;
        }
        // ADOQuery3 stays open: memberChosen reads the chosen row from it and uses its record
        // count as the family's size.
        Form2->showMembers(&ADOQuery3);
    });
}

void SettlementPage::memberChosen(int row)
{
    ui::guarded(ctx_.dialogs(), this, [this, row] {
        // The row is Form2's index into ADOQuery3; a closed query or a row it cannot move to ends
        // quietly.
        if (!ADOQuery3.Active() || !ADOQuery3.MoveTo(row))
            return;
        auto text = [this](const char *f) { return ADOQuery3.FieldByName(f).AsString(); };
        // Messages here are parented to Form2, which is still on top when they show.
        if (common::trimmed(text("kyxbj")) == "1") {
            ctx_.dialogs().message(Form2, QStringLiteral("该参合人员已被停用！"));
            Form2->hide();
            window()->activateWindow();
            return;
        }
        const std::string family = common::trimmed(text("家庭编号"));
        ADOQuery4.Close();
        ui::setStatement(ADOQuery4, sql::settlement::familyAccount());
        ADOQuery4.ParamByName("jtbh").setValue(vv::Variant(family));
        ADOQuery4.Open();
        if (ADOQuery4.RecordCount() == 0) {
            ctx_.dialogs().message(Form2, QStringLiteral("该参合人员没有账户结转信息，请咨询合管办！"));
            Form2->hide();
            window()->activateWindow();
            backToCardBox();
            return;
        }
        // The account's figures are turned into whole fen before any sum,
        // so an account used up to the fen is exactly 0.
        const vv::Field &carried = ADOQuery4.FieldByName("jzzfy"), &paid = ADOQuery4.FieldByName("bndzfy");
        // A null carry-over or year payment counts as zero; a figure that Money::fromDouble cannot
        // take leaves the optional empty and stops the choice below.
        const auto carryOver = carried.IsNull() ? std::optional<Money>(Money{}) : Money::fromDouble(carried.AsFloat());
        const auto yearPaid = paid.IsNull() ? std::optional<Money>(Money{}) : Money::fromDouble(paid.AsFloat());
        const std::string perPerson = common::trimmed(ctx_.session().FamilyAllotment);
        // The family allotment is the per-person figure times the number of members found.
        // Example: "50" per person with 4 members gives 200.00; an empty setting gives 0.
        const auto allotment = perPerson.empty() ? std::optional<Money>(Money{})
                                                 : common::lineAmount(perPerson, std::to_string(ADOQuery3.RecordCount()));
        if (!carryOver || !yearPaid || !allotment) {
            ctx_.dialogs().message(Form2, !allotment ? QStringLiteral("合管办设置的家庭年度补偿金额“") + ui::toQ(perPerson)
                                                           + QStringLiteral("”不是有效的金额，请咨询合管办！")
                                                     : QStringLiteral("该家庭账户的金额无效，请咨询合管办！"));
            Form2->hide();
            window()->activateWindow();
            backToCardBox();
            return;
        }
        FamilyAllotment = *allotment;
        // Example: carry-over 30.00 plus allotment 200.00 minus 180.00 paid this year leaves
        // 50.00; a result of 0 or less refuses the member.
        const Money balance = *carryOver + *allotment - *yearPaid;
        if (balance <= Money{}) {
            ctx_.dialogs().message(Form2, QStringLiteral("该参合人员账户金额已用完！"));
            Form2->hide();
            window()->activateWindow();
            backToCardBox();
            return;
        }
        // The slip starts from this balance and the year's payments so far; addLine and recompute
        // pay lines out of it.
        slip.start(balance, *yearPaid);
        Label5->setText(ui::toQ(text("姓名")));
        Label6->setText(ui::toQ(text("性别")));
        Label8->setText(ui::toQ(text("农合证号")));
        Label19->setText(ui::toQ(text("个人编号")));
        Label40->setText(ui::toQ(text("家庭编号")));
        Label22->setText(ui::toQ(balance.general()) + QStringLiteral("元"));
        // The lines of any person before are dropped; Button3Click already had mayDropLines agree.
        dxmtbl1.EmptyTable();
        Form2->hide();
        Label26->setText(totalText(Money{}));
        Label27->setText(paymentText(Money{}));
        Label25->setText(cashText(Money{}));
        window()->activateWindow();
        Edit4->setFocus();
    });
}

// --- Items ----------------------------------------------------------------------

void SettlementPage::Button4Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        const std::string role = ctx_.session().RoleType;
        // With the box empty no search runs; the test below then looks at ADOQuery5 as it was
        // left.
        if (!Edit4->text().isEmpty())
            searchCatalogue(ADOQuery5, ctx_.connection(), role, ui::toStd(Edit4->text()));
        if (!ADOQuery5.Active() || ADOQuery5.RecordCount() == 0) {
            ctx_.dialogs().message(this, QStringLiteral("无效的药品信息！"));
            Edit4->setFocus();
            return;
        }
        // Under the item box, where the eye already is.
        const QPoint at = Edit4->mapToGlobal(QPoint(0, Edit4->height() + 4));
        // Form3 gets the role and the typed text; its own ADOQuery1 holds the list that itemChosen
        // reads.
        Form3->setRoleType(role);
        Form3->showAt(at, Edit4->text());
    });
}

void SettlementPage::itemChosen(int row)
{
    ui::guarded(ctx_.dialogs(), this, [this, row] {
        // The row indexes Form3's own query, not the page's.
        vv::TVereriVedQuery &q = Form3->ADOQuery1;
        if (!q.Active() || !q.MoveTo(row))
            return;
        // A null specification or unit shows as a single space.
        auto textOrBlank = [&q](const char *f) {
            const vv::Field &field = q.FieldByName(f);
            return field.IsNull() ? QStringLiteral(" ") : ui::toQ(field.AsString());
        };
        Label12->setText(ui::toQ(q.FieldByName("药品名称").AsString()));
        Label16->setText(textOrBlank("药品规格"));
        Label23->setText(textOrBlank("药品单位"));
        ItemCode = q.FieldByName("药品编码").AsString();
        ItemPinyin = q.FieldByName("药品拼音码").AsString();
        // A null price gives 0, which Edit5Exit takes as no limit.
        ItemPriceLimit = q.FieldByName("价格").IsNull() ? 0.0 : q.FieldByName("价格").AsFloat();
        Form3->hide();
        window()->activateWindow();
        Edit5->setFocus();
        Edit5->selectAll();
    });
}

void SettlementPage::Edit5Exit()
{
    // The limit holds only for a village clinic and only for an item with a price.
    if (ctx_.session().RoleType != shell::role::VillageClinic || ItemPriceLimit == 0)
        return;
    const auto price = common::parseNumber(ui::toStd(Edit5->text().trimmed()));
    // Example: limit 12.5, typed 15 gives the message and 12.5 in the box. Text that does not
    // parse is left as typed; Button5Click refuses it.
    if (price && *price > ItemPriceLimit) {
        ctx_.dialogs().message(this, QStringLiteral("该药品最高单价为：") + general(ItemPriceLimit) + QStringLiteral("元！"));
        Edit5->setText(general(ItemPriceLimit));
    }
}

void SettlementPage::resetEntry()
{
    Edit4->clear();
    Edit5->setText(QStringLiteral("0"));
    Edit6->setText(QStringLiteral("1"));
    Edit4->setFocus();
}

void SettlementPage::showTotals()
{
    Label26->setText(totalText(slip.SlipTotal));
    Label27->setText(paymentText(slip.SlipAccountPayment));
    // Cash due is the slip total less the account payment: 80.00 total with 50.00 from the account
    // leaves 30.00.
    Label25->setText(cashText(slip.SlipTotal - slip.SlipAccountPayment));
}

void SettlementPage::Button5Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        // Both a person and an item must be shown; the focus goes to the item box when the item is
        // missing, else to the card box.
        if (Label12->text().isEmpty() || Label5->text().isEmpty()) {
            ctx_.dialogs().message(this, QStringLiteral("无参合人员信息或药品信息！"));
            if (Label5->text().isEmpty())
                Edit3->setFocus();
            if (Label12->text().isEmpty())
                Edit4->setFocus();
            return;
        }
        Edit5Exit(); // a village clinic's price limit holds also when the mouse presses 添加
        const auto price = common::parseNumber(ui::toStd(Edit5->text().trimmed()));
        // A price of 0 is allowed; only an unreadable or negative price is refused.
        if (!price || *price < 0) {
            ctx_.dialogs().message(this, QStringLiteral("单价“") + Edit5->text().trimmed() + QStringLiteral("”不是有效的金额，请重新输入！"));
            Edit5->setFocus();
            Edit5->selectAll();
            return;
        }
        const auto quantity = common::parseNumber(ui::toStd(Edit6->text().trimmed()));
        // The quantity must be a whole number from 1 to 1e9: 2.5 and 0 are refused, 3 is taken.
        // The bound keeps it within an int, as post casts it to one.
        if (!quantity || *quantity <= 0 || *quantity != static_cast<double>(static_cast<long long>(*quantity)) ||
            *quantity > 1e9) {
            ctx_.dialogs().message(this, QStringLiteral("数量必须是大于0的整数，请重新输入！"));
            Edit6->setFocus();
            Edit6->selectAll();
            return;
        }
        // The amount is the exact product of the decimals typed, rounded
        // once to the fen: what the line shows is what is summed and paid.
        const std::string priceText = common::formatGeneral(*price), quantityText = common::formatGeneral(*quantity);
        // An empty result means the amount was too large to be kept.
        const auto amount = common::lineAmount(priceText, quantityText);
        if (!amount) {
            ctx_.dialogs().message(this, QStringLiteral("单价“") + Edit5->text().trimmed() + QStringLiteral("”与数量“") +
                                             Edit6->text().trimmed() + QStringLiteral("”的金额过大，不能保存，请重新输入！"));
            Edit5->setFocus();
            Edit5->selectAll();
            return;
        }
        // A price, quantity or amount longer than its field of the line
        // would be cut when stored: refused here, as typed.
        const struct {
            const char *field;
            std::string text;
            QLineEdit *box;
        } widths[] = {{"单价", priceText, Edit5},
                      {"数量", quantityText, Edit6},
                      {"金额", amount->fixed2(), Edit6}};
        // Sizes come from declareLines: a price text of 11 characters exceeds 单价's 10 and is
        // refused. An amount that is too wide puts the focus on the quantity box.
        for (const auto &w : widths) {
            const int room = dxmtbl1.FieldByName(w.field).Size();
            if (static_cast<int>(w.text.size()) > room) {
                ctx_.dialogs().message(this, QStringLiteral("%1“%2”超过%3位，不能保存，请重新输入！")
                                                 .arg(QString::fromUtf8(w.field), ui::toQ(w.text))
                                                 .arg(room));
                w.box->setFocus();
                w.box->selectAll();
                return;
            }
        }
        // A line that cannot be stored leaves the totals as they were.
        const SlipState before = slip;
        // addLine changes slip before the row exists and returns this line's account payment.
        const Money payment = slip.addLine(*amount);
        // If AppendRow throws, the guard's destructor puts slip back as it was before, so totals
        // and lines still agree; done is set only after the row is stored.
        struct Restore {
            SlipState &slip;
            const SlipState &before;
            bool done = false;
            ~Restore()
            {
                if (!done)
                    slip = before;
            }
        } restore{slip, before};
        dxmtbl1.AppendRow([&] {
            dxmtbl1.SetFieldValue("药品编码", vv::Variant(ItemCode));
            dxmtbl1.SetFieldValue("药品名称", vv::Variant(ui::toStd(Label12->text())));
            dxmtbl1.SetFieldValue("单价", vv::Variant(priceText));
            dxmtbl1.SetFieldValue("数量", vv::Variant(quantityText));
            dxmtbl1.SetFieldValue("金额", vv::Variant(amount->fixed2()));
            dxmtbl1.SetFieldValue("补偿金额", vv::Variant(payment.fixed2()));
            dxmtbl1.SetFieldValue("规格", vv::Variant(ui::toStd(Label16->text())));
            dxmtbl1.SetFieldValue("单位", vv::Variant(ui::toStd(Label23->text())));
            dxmtbl1.SetFieldValue("药品拼音码", vv::Variant(ItemPinyin));
        });
        restore.done = true;
        // A new line makes any earlier agreement to drop lines void.
        dropAgreed_ = false;
        showCurrentLine();
        resetEntry();
        Label12->clear();
        Label16->clear();
        Label23->clear();
        showTotals();
        Button8->setEnabled(true);
    });
}

std::vector<Money> SettlementPage::lineAmounts()
{
    std::vector<Money> amounts;
    const int amount = dxmtbl1.FieldByName("金额").Index();
    // An amount text that does not parse counts as zero.
    for (int r = 0; r < dxmtbl1.RecordCount(); ++r)
        amounts.push_back(Money::parse(dxmtbl1.valueAt(r, amount).toString()).value_or(Money{}));
    return amounts;
}

void SettlementPage::Button25Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        // The line the grid shows as current is the one deleted.
        if (const QModelIndex current = DBGrid1->currentIndex(); current.isValid())
            dxmtbl1.MoveTo(current.row());
        // RecNo below 0 means the table has no current line.
        if (dxmtbl1.RecordCount() == 0 || dxmtbl1.RecNo() < 0) {
            ctx_.dialogs().message(this, QStringLiteral("没有可删除的收费项目！"));
            Edit4->setFocus();
            return;
        }
        dxmtbl1.Delete();
        // The lines left are paid afresh, in order, from the balance the
        // slip started with, so what is posted agrees line by line.
        const std::vector<Money> payments = slip.recompute(lineAmounts());
        // The line current after the delete is kept; the loop below moves the cursor over every
        // row.
        const auto keep = dxmtbl1.GetBookmark();
        for (int r = 0; r < dxmtbl1.RecordCount(); ++r) {
            dxmtbl1.MoveTo(r);
            dxmtbl1.Edit();
            dxmtbl1.SetFieldValue("补偿金额", vv::Variant(payments[static_cast<std::size_t>(r)].fixed2()));
            dxmtbl1.Post();
        }
        if (keep && dxmtbl1.BookmarkValid(keep))
            dxmtbl1.GotoBookmark(keep);
        showCurrentLine();
        resetEntry();
        showTotals();
    });
}

void SettlementPage::showCurrentLine()
{
    // The list highlights the line 删除 would take.
    const int row = dxmtbl1.RecNo();
    // The row is checked against the grid's row count before it is selected.
    if (row >= 0 && row < DBGrid1->model()->rowCount())
        DBGrid1->selectRow(row);
    else
        DBGrid1->clearSelection();
}

// --- Posting ------------------------------------------------------------------

void SettlementPage::Button8Click()
{
    // posting_ stops a second entry while post is still running, for example from events handled
    // while one of its dialogs is open.
    if (posting_)
        return;
    // Disabled at once; a successful post re-enables it in clearAfterPosting, a failed one in post
    // or below.
    Button8->setEnabled(false);
    if (Label5->text().isEmpty()) {
        ctx_.dialogs().message(this, QStringLiteral("参合人员信息不全！是否未查询并选择？"));
        Edit3->setFocus();
        return;
    }
    if (dxmtbl1.RecordCount() == 0) {
        ctx_.dialogs().message(this, QStringLiteral("没有收费项目，不能结算！请先添加药品或诊疗项目。"));
        Edit4->setFocus();
        return;
    }
    posting_ = true;
    // Any exception leaving post, including one from slipStored, is reported by guarded; the lines
    // stay and 结算 is offered again.
    const bool ran = ui::guarded(ctx_.dialogs(), this, [this] { post(); });
    posting_ = false;
    if (!ran) {
        Button8->setEnabled(true); // the page keeps its lines: post again
        Button8->setFocus();
    }
}

void SettlementPage::post()
{
    shell::Session &s = ctx_.session();
    vv::TVereriVedConnection &conn = ctx_.connection();
    ui::Query &q = ADOQuery6;

    q.Close();
    ui::setStatement(q, sql::serverDate());
    q.Open();
    // Only the first ten characters of the server's datetime are kept as the slip's date.
    const std::string serverDate = q.FieldByName("datetime").AsString().substr(0, 10);

    q.Close();
    ui::setStatement(q, sql::settlement::townshipOfVillage());
    q.ParamByName("dm").setValue(vv::Variant(s.VillageCode));
    q.Open();
    // With no row for the village code the township is left empty.
    const std::string township = q.RecordCount() > 0 ? q.FieldByName("ssz").AsString() : std::string();

    const std::string certificate = ui::toStd(Label8->text().trimmed());
    const std::string family = ui::toStd(Label40->text().trimmed());
    const std::string person = ui::toStd(Label19->text().trimmed());
    const std::string name = ui::toStd(Label5->text());
    const std::string sex = ui::toStd(Label6->text());
    // The balance passed on is what the account holds after this slip; the year paid adds this
    // slip's account payment to the year's total before it, e.g. 180.00 + 30.00 = 210.00.
    const std::string balanceLeft = slip.AccountBalance.general();
    const std::string yearPaidText = (slip.SlipAccountPayment + slip.YearAccountPaid).general();

    PostingInput in;
    in.institutionCode = s.InstitutionCode;
    in.institutionLevel = s.InstitutionLevel;
    in.villageCode = s.VillageCode;
    in.townshipCode = township;
    in.serverDate = serverDate;
    in.certificate = certificate;
    in.family = family;
    in.person = person;
    in.name = name;
    in.sex = sex;
    in.balanceLeft = balanceLeft;
    in.yearPaidText = yearPaidText;
    in.slipTotal = slip.SlipTotal;
    in.slipPayment = slip.SlipAccountPayment;
    // The lines are read back from the table's texts; a number or amount that does not parse
    // becomes 0.
    auto field = [this](int row, const char *f) { return dxmtbl1.valueAt(row, dxmtbl1.FieldByName(f).Index()).toString(); };
    auto number = [&](int row, const char *f) { return common::parseNumber(field(row, f)).value_or(0); };
    auto money = [&](int row, const char *f) { return Money::parse(field(row, f)).value_or(Money{}); };
    for (int r = 0; r < dxmtbl1.RecordCount(); ++r)
        in.lines.push_back({field(r, "药品编码"), field(r, "药品名称"), field(r, "规格"), field(r, "单位"),
                            static_cast<int>(number(r, "数量")), number(r, "单价"), money(r, "金额"), money(r, "补偿金额")});
    std::string slipNumber;
    try {
        slipNumber = postSlip(conn, in);
    } catch (const CommitUnconfirmed &e) {
        // The commit went out but its answer did not come back: the slip
        // may be stored. Posting again would charge the family twice.
        if (!slipStored(e.slipNumber)) {
            // Stored neither as posted nor as found: the same failure as any other, and the page
            // keeps its lines for another try.
            ctx_.dialogs().message(this, QStringLiteral("本次存盘失败！错误信息：\r\n") + QString::fromUtf8(e.what()));
            Button8->setEnabled(true);
            Button8->setFocus();
            return;
        }
        // Found stored: treated as posted, under the slip number the exception carried.
        slipNumber = e.slipNumber;
    } catch (const std::exception &e) {
        ctx_.dialogs().message(this, QStringLiteral("本次存盘失败！错误信息：\r\n") + QString::fromUtf8(e.what()));
        Button8->setEnabled(true); // nothing was stored: the lines stay for another try
        Button8->setFocus();
        return;
    }
    ctx_.dialogs().message(this, QStringLiteral("本次结算成功！"));
    // A negative balance is printed as 0.
    if (slip.AccountBalance < Money{})
        slip.AccountBalance = Money{};
    // Printing runs under its own guarded, so a print failure is reported and the page is still
    // cleared.
    printSlip(serverDate, slipNumber);
    clearAfterPosting();
}

bool SettlementPage::slipStored(const std::string &slipNumber)
{
    // Asked again on a fresh exchange; if even that fails, the error goes
    // to the person and the page keeps everything (the slip can be found
    // with 结算单补打 before posting again).
    ui::Query &q = ADOQuery6;
    q.Close();
    ui::setStatement(q, sql::settlement::slipStored());
    q.ParamByName("sfid").setValue(vv::Variant(slipNumber));
    // The slip is looked up by its number together with the institution code as the operator code.
    q.ParamByName("czybm").setValue(vv::Variant(ctx_.session().InstitutionCode));
    q.Open();
    // Counts the matching rows; any count above 0 means stored.
    return q.FieldByName("n").AsInteger() > 0;
}

void SettlementPage::printSlip(const std::string &serverDate, const std::string &slipNumber)
{
    ui::guarded(ctx_.dialogs(), this, [&] {
        const shell::Session &s = ctx_.session();
        report::SlipValues v;
        v.institutionName = s.InstitutionName;
        v.serverDate = serverDate;
        v.slipNumber = slipNumber;
        v.name = ui::toStd(Label5->text());
        v.sex = ui::toStd(Label6->text());
        v.certificateNumber = ui::toStd(Label8->text());
        v.personalNumber = ui::toStd(Label19->text());
        v.slipTotal = slip.SlipTotal;
        v.slipAccountPayment = slip.SlipAccountPayment;
        v.accountBalance = slip.AccountBalance;
        v.yearAccountPaid = slip.YearAccountPaid;
        // The slip shows the figures as they stand after posting and the lines still in dxmtbl1,
        // so printing must come before clearAfterPosting.
        auto prepared = report::prepare(report::settlementSlip(report::kSlipTemplate, v, dxmtbl1));
        ctx_.reportOutput().preview(*prepared, this);
    });
}

void SettlementPage::clearAfterPosting()
{
    dxmtbl1.EmptyTable();
    Edit3->clear();
    Edit4->clear();
    Edit5->setText(QStringLiteral("0"));
    Edit6->setText(QStringLiteral("1"));
    for (QLabel *l : {Label5, Label6, Label8, Label40, Label22, Label12, Label16, Label23, Label19})
        l->clear();
    // slip and FamilyAllotment are reset, so the next card starts with no balance; dropAgreed_
    // stays, but with no lines mayDropLines does not ask.
    slip = SlipState{};
    FamilyAllotment = Money{};
    Label26->setText(totalText(Money{}));
    Label27->setText(QStringLiteral("本次统筹金额：0.00元"));
    Label25->setText(cashText(Money{}));
    Edit3->setFocus();
    Button8->setEnabled(true);
}

} // namespace qlnb::settlement
