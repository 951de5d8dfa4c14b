/*
 * Maps card numbers to families. ADOQuery1 feeds the family list, ADOQuery2 lists the members of
 * the clicked family, and ADOQuery3 runs the duplicate-card check and the mapping update. Showing
 * the page lists the heads of families; Button42 lists mapped or unmapped families, as the radios
 * choose. Moving to a row or pressing Enter on it puts its family number into Edit25, and only
 * moving to a row also lists the members. Button29 checks both numbers, refuses a card already in
 * use, saves the mapping, then lists again and selects the saved family.
 */
#include "client/settlement/cardmappingpage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "common/format.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>

namespace qlnb::settlement {

CardMappingPage::CardMappingPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht6"));
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3})
        q->Connection = &ctx_.connection();
    auto *page = new QHBoxLayout(this);

    auto *listGroup = new QGroupBox(QStringLiteral("对照信息查询"), this);
    auto *listLayout = new QVBoxLayout(listGroup);
    DBGridEh2 = new QTableView(listGroup);
    DBGridEh2->setObjectName(QStringLiteral("DBGridEh2"));
    DBGridEh2->setAccessibleName(QStringLiteral("家庭列表"));
    // The list model is bound to ADOQuery1 from the start, while the members model gets its
    // dataset only when a family is clicked.
    listModel_ = new ui::DatasetModel(&ADOQuery1, this);
    DBGridEh2->setModel(listModel_);
    ui::setupGrid(DBGridEh2);
    // The filter catches Enter on the list, which fills the family number without listing members.
    DBGridEh2->installEventFilter(this);
    listLayout->addWidget(DBGridEh2, 1);
    auto *radios = new QHBoxLayout;
    rb20 = new QRadioButton(QStringLiteral("已对照"), listGroup);
    rb20->setObjectName(QStringLiteral("rb20"));
    rb20->setChecked(true);
    rb22 = new QRadioButton(QStringLiteral("未对照"), listGroup);
    rb22->setObjectName(QStringLiteral("rb22"));
    Button42 = new QPushButton(QStringLiteral("查询"), listGroup);
    Button42->setObjectName(QStringLiteral("Button42"));
    radios->addWidget(rb20);
    radios->addWidget(rb22);
    radios->addWidget(Button42);
    listLayout->addLayout(radios);
    page->addWidget(listGroup, 1);

    auto *right = new QVBoxLayout;
    auto *mapGroup = new QGroupBox(QStringLiteral("磁卡对照"), this);
    auto *form = new QGridLayout(mapGroup);
    Edit26 = new QLineEdit(mapGroup);
    Edit26->setObjectName(QStringLiteral("Edit26"));
    Edit26->setMaxLength(20); // a card number as the table keeps it
    Edit25 = new QLineEdit(mapGroup);
    Edit25->setObjectName(QStringLiteral("Edit25"));
    ui::makeDigitBox(Edit26);
    ui::makeDigitBox(Edit25);
    auto *cardCaption = new QLabel(QStringLiteral("磁卡编号："), mapGroup);
    cardCaption->setBuddy(Edit26);
    auto *familyCaption = new QLabel(QStringLiteral("家庭编号："), mapGroup);
    familyCaption->setBuddy(Edit25);
    Button29 = new QPushButton(QStringLiteral("保存对照关系"), mapGroup);
    Button29->setObjectName(QStringLiteral("Button29"));
    Button29->setAutoDefault(true);
    form->addWidget(cardCaption, 0, 0);
    form->addWidget(Edit26, 0, 1);
    form->addWidget(familyCaption, 1, 0);
    form->addWidget(Edit25, 1, 1);
    form->addWidget(Button29, 2, 1);
    right->addWidget(mapGroup);
    auto *membersGroup = new QGroupBox(QStringLiteral("相关家庭信息"), this);
    auto *membersLayout = new QVBoxLayout(membersGroup);
    DBGridEh15 = new QTableView(membersGroup);
    DBGridEh15->setObjectName(QStringLiteral("DBGridEh15"));
    DBGridEh15->setAccessibleName(QStringLiteral("家庭成员"));
    membersModel_ = new ui::DatasetModel(this);
    DBGridEh15->setModel(membersModel_);
    ui::setupGrid(DBGridEh15);
    membersLayout->addWidget(DBGridEh15);
    right->addWidget(membersGroup, 1);
    page->addLayout(right, 1);

    ui::moveFocusOnEnter(Edit26, Button29);
    ui::moveFocusOnEnter(Edit25, Button29);
    connect(Button42, &QPushButton::clicked, this, &CardMappingPage::Button42Click);
    connect(Button29, &QPushButton::clicked, this, &CardMappingPage::Button29Click);
    ui::onCurrentRow(DBGridEh2, this, [this](int row) { familyClicked(row, true); });
}

CardMappingPage::~CardMappingPage()
{
    // The models outlive the query members, which are destroyed right after this body, so both are
    // detached here first.
    listModel_->setDataset(nullptr);
    membersModel_->setDataset(nullptr);
}

bool CardMappingPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == DBGridEh2 && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // The key is consumed only when there is a current row, so Enter on an empty grid keeps
        // its normal handling.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && DBGridEh2->currentIndex().isValid()) {
            familyClicked(DBGridEh2->currentIndex().row(), false);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CardMappingPage::cxtbsht6Show()
{
    ui::guarded(ctx_.dialogs(), this, [this] {
        ADOQuery1.Close();
        ui::setStatement(ADOQuery1, sql::cards::headsOfFamilies());
        // Unlike Button42, showing the page lists the heads of families, whatever the radios say.
        ADOQuery1.ParamByName("jtgx").setValue(vv::Variant(std::string("本人或户主")));
        ADOQuery1.Open();
        ui::fitColumnsToContents(DBGridEh2);
    });
    DBGridEh2->setFocus();
}

void CardMappingPage::listFamilies()
{
    ADOQuery1.Close();
    // Has no error handling of its own; callers run it inside ui::guarded.
    ui::setStatement(ADOQuery1, sql::cards::families(rb20->isChecked() ? sql::cards::Listed::Mapped : sql::cards::Listed::Unmapped));
    ADOQuery1.ParamByName("bh").setValue(vv::Variant(std::string("0")));
    ADOQuery1.Open();
    ui::fitColumnsToContents(DBGridEh2);
}

void CardMappingPage::Button42Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] { listFamilies(); });
}

void CardMappingPage::familyClicked(int row, bool listMembers)
{
    ui::guarded(ctx_.dialogs(), this, [&] {
        // A closed list or a row MoveTo cannot reach does nothing.
        if (!ADOQuery1.Active() || !ADOQuery1.MoveTo(row))
            return;
        const std::string serial = common::trimmed(ADOQuery1.FieldByName("家庭编号").AsString());
        Edit25->setText(ui::toQ(serial));
        if (!listMembers)
            return;
        // The members grid lets go of ADOQuery2 before it is closed and reopened.
        membersModel_->setDataset(nullptr);
        ADOQuery2.Close();
        ui::setStatement(ADOQuery2, sql::familyMembers());
        // The members are keyed by the session's region code followed by the trimmed family number
        // from the row.
        ADOQuery2.ParamByName("jtdm").setValue(vv::Variant(ctx_.session().RegionCode + serial));
        ADOQuery2.Open();
        membersModel_->setDataset(&ADOQuery2);
        ui::fitColumnsToContents(DBGridEh15);
    });
}

void CardMappingPage::Button29Click()
{
    const std::string card = ui::toStd(Edit26->text().trimmed());
    const std::string serial = ui::toStd(Edit25->text().trimmed());
    // The card must be longer than five characters and the family number exactly ten. For example,
    // a card of "12345" is refused, while "123456" passes.
    if (card.size() <= 5 || serial.size() != 10) {
        ctx_.dialogs().message(this, QStringLiteral("磁卡编号或家庭编号错误!"));
        Edit25->setFocus();
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [&] {
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::cards::cardInUse());
        ADOQuery3.ParamByName("ckbh").setValue(vv::Variant(card));
        ADOQuery3.Open();
        // Any existing row for the card refuses it, so a card is saved only once.
        if (ADOQuery3.RecordCount() > 0) {
            ctx_.dialogs().message(this, QStringLiteral("磁卡编号重复!"));
            Edit26->setFocus();
            return;
        }
        ADOQuery3.Close();
        ui::setStatement(ADOQuery3, sql::cards::mapCard());
        ADOQuery3.ParamByName("ckbh").setValue(vv::Variant(card));
        ADOQuery3.ParamByName("jtxh").setValue(vv::Variant(serial));
        // ExecSQL gives the number of rows changed.
        if (ADOQuery3.ExecSQL() == 0) {
            // Saying nothing would read as saved.
            ctx_.dialogs().message(this, QStringLiteral("没有家庭编号为") + ui::toQ(serial) + QStringLiteral("的家庭，磁卡对照没有保存！"));
            Edit25->setFocus();
            return;
        }
        // The list is refreshed with the current radio choice before the saved family is searched
        // for in it.
        listFamilies();
        ADOQuery1.Locate("家庭编号", vv::Variant(serial), vv::loCaseInsensitive);
        // The row is selected only when RecNo is not negative.
        if (ADOQuery1.RecNo() >= 0)
            DBGridEh2->selectRow(ADOQuery1.RecNo());
        Edit25->clear();
        Edit26->clear();
        DBGridEh2->setFocus();
    });
}

} // namespace qlnb::settlement
