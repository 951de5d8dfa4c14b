/*
 * Builds the delivery request page: a search box whose text runs a catalogue query in ADOQuery1, a
 * result grid from which a drug is picked into four labels, a quantity field, and the in-memory
 * table dxmtbl2 shown as the request list. Picking a drug fills drugCode_ and drugPinyin_, and
 * Button20Click copies these and the label texts into a new dxmtbl2 row; Button38Click deletes the
 * list's current row. Button21Click turns every dxmtbl2 row into a RequestLine for saveRequest and
 * empties the table only once the request is known to be stored. The labels carry state between
 * picking and adding: an empty Label51 means no drug is picked.
 */
#include "client/delivery/requestpage.h"

#include "client/delivery/requestsave.h"
#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "client/ui/query.h"
#include "common/format.h"

#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace qlnb::delivery {

RequestPage::RequestPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht2"));
    ADOQuery1.Connection = &ctx_.connection();
    // These seven string fields are dxmtbl2's columns; Button20Click and Button21Click address
    // them by the same names, so a renamed field must be renamed there too.
    for (auto [name, size] : {std::pair{"药品编码", 20}, {"药品名称", 30}, {"数量", 10}, {"规格", 20}, {"单位", 10},
                              {"剂型", 20}, {"药品拼音码", 10}})
        dxmtbl2.addStringField(name, size);
    // Opened here so the list model bound below sees a live table; cxtbsht2Show opens it again
    // each time the page is shown.
    dxmtbl2.Open();

    auto *page = new QVBoxLayout(this);
    auto *group = new QGroupBox(QStringLiteral("申请配送"), this);
    auto *g = new QGridLayout(group);
    Edit11 = new QLineEdit(group);
    Edit11->setObjectName(QStringLiteral("Edit11"));
    Edit11->setMaxLength(ui::kSearchChars);
    auto *searchCaption = new QLabel(QStringLiteral("药品编码："), group);
    searchCaption->setBuddy(Edit11);
    g->addWidget(searchCaption, 0, 0);
    g->addWidget(Edit11, 0, 1);
    Label51 = new QLabel(group);
    Label55 = new QLabel(group);
    Label54 = new QLabel(group);
    Label58 = new QLabel(group);
    // Each caption and label pair takes two grid columns, so the four pairs fill columns 2 to 9,
    // which is why the button row below spans 8 columns from column 2.
    int col = 2;
    for (auto [label, name, caption] : {std::tuple{Label51, "Label51", "药品名称："}, {Label55, "Label55", "药品规格："},
                                        {Label54, "Label54", "药品单位："}, {Label58, "Label58", "药品剂型："}}) {
        label->setObjectName(QString::fromLatin1(name));
        label->setMinimumWidth(60);
        auto *c = new QLabel(QString::fromUtf8(caption), group);
        c->setBuddy(label);
        // chopped(1) drops the trailing full-width colon, so "药品名称：" gives the accessible name
        // "药品名称".
        label->setAccessibleName(QString::fromUtf8(caption).chopped(1));
        g->addWidget(c, 0, col++, Qt::AlignRight);
        g->addWidget(label, 0, col++);
    }
    Edit18 = new QLineEdit(QStringLiteral("1"), group);
    Edit18->setObjectName(QStringLiteral("Edit18"));
    auto *qtyCaption = new QLabel(QStringLiteral("数量："), group);
    qtyCaption->setBuddy(Edit18);
    g->addWidget(qtyCaption, 1, 0);
    g->addWidget(Edit18, 1, 1);
    Button20 = new QPushButton(QStringLiteral("添加"), group);
    Button38 = new QPushButton(QStringLiteral("删除"), group);
    Button21 = new QPushButton(QStringLiteral("存盘"), group);
    Button22 = new QPushButton(QStringLiteral("退出"), group);
    auto *buttons = new QHBoxLayout;
    for (auto [b, name] : {std::pair{Button20, "Button20"}, {Button38, "Button38"}, {Button21, "Button21"}, {Button22, "Button22"}}) {
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(true);
        buttons->addWidget(b);
    }
    g->addLayout(buttons, 1, 2, 1, 8);
    page->addWidget(group);

    auto *catalogueGroup = new QGroupBox(QStringLiteral("药品信息"), this);
    auto *cl = new QVBoxLayout(catalogueGroup);
    DBGridEh13 = new QTableView(catalogueGroup);
    DBGridEh13->setObjectName(QStringLiteral("DBGridEh13"));
    DBGridEh13->setAccessibleName(QStringLiteral("药品信息"));
    catalogueModel_ = new ui::DatasetModel(this);
    DBGridEh13->setModel(catalogueModel_);
    ui::setupGrid(DBGridEh13);
    cl->addWidget(DBGridEh13);
    page->addWidget(catalogueGroup, 1);
    DBGridEh14 = new QTableView(this);
    DBGridEh14->setObjectName(QStringLiteral("DBGridEh14"));
    DBGridEh14->setAccessibleName(QStringLiteral("申请列表"));
    listModel_ = new ui::DatasetModel(&dxmtbl2, this);
    DBGridEh14->setModel(listModel_);
    ui::setupGrid(DBGridEh14);
    page->addWidget(DBGridEh14, 1);

    ui::moveFocusOnEnter(Edit18, Button20);
    // Every change of the text reruns the search, so the catalogue grid follows each keystroke.
    connect(Edit11, &QLineEdit::textChanged, this, &RequestPage::searchCatalogue);
    // A click and Enter on the catalogue grid both pick the current row; an invalid index is
    // ignored.
    connect(DBGridEh13, &QTableView::clicked, this, [this](const QModelIndex &i) {
        if (i.isValid())
            drugPicked(i.row());
    });
    ui::onEnter(DBGridEh13, [this] {
        if (const QModelIndex cur = DBGridEh13->currentIndex(); cur.isValid())
            drugPicked(cur.row());
    });
    connect(Button20, &QPushButton::clicked, this, &RequestPage::Button20Click);
    connect(Button38, &QPushButton::clicked, this, &RequestPage::Button38Click);
    connect(Button21, &QPushButton::clicked, this, &RequestPage::Button21Click);
    connect(Button22, &QPushButton::clicked, this, [this] {
        if (onExit)
            onExit();
    });
}

// The models are children of this widget and are only deleted by the base destructor, after the
// dxmtbl2 and ADOQuery1 members are gone; detaching them here keeps them from holding destroyed
// datasets.
RequestPage::~RequestPage()
{
    catalogueModel_->setDataset(nullptr);
    listModel_->setDataset(nullptr);
}

// Each showing clears the search and the picked drug, resets the quantity to 1 and enables 存盘
// again.
void RequestPage::cxtbsht2Show()
{
    dxmtbl2.Open();
    Edit11->clear();
    Edit11->setFocus();
    Edit18->setText(QStringLiteral("1"));
    for (QLabel *l : {Label51, Label55, Label54, Label58})
        l->clear();
    Button21->setEnabled(true);
}

// The grid is detached and the query closed first, so an empty search or a refused role leaves an
// empty grid rather than stale results.
void RequestPage::searchCatalogue(const QString &text)
{
    catalogueModel_->setDataset(nullptr);
    ADOQuery1.Close();
    const std::string role = ctx_.session().RoleType;
    // Only township hospitals and village clinics search the catalogue; the statement differs for
    // a village clinic.
    if (text.isEmpty() || (role != shell::role::TownshipHospital && role != shell::role::VillageClinic))
        return;
    ui::guarded(ctx_.dialogs(), this, [&] {
        ui::setStatement(ADOQuery1, sql::delivery::catalogueSearch(role == shell::role::VillageClinic));
        const std::string p = ui::likePrefix(ui::toStd(text.trimmed()));
        // The one prefix pattern built from the trimmed text is bound to all three parameters t1,
        // t2 and t3.
        for (const char *n : {"t1", "t2", "t3"})
            ADOQuery1.ParamByName(n).setValue(vv::Variant(p));
        ADOQuery1.Open();
        catalogueModel_->setDataset(&ADOQuery1);
        ui::fitColumnsToContents(DBGridEh13);
    });
}

// A row outside the result, or a closed query, picks nothing and leaves the labels as they were.
void RequestPage::drugPicked(int row)
{
    if (!ADOQuery1.Active() || !ADOQuery1.MoveTo(row))
        return;
    // A null pack size or unit is shown as a single space, while name and form are taken as their
    // plain string values.
    auto orBlank = [this](const char *f) {
        const vv::Field &v = ADOQuery1.FieldByName(f);
        return v.IsNull() ? QStringLiteral(" ") : ui::toQ(v.AsString());
    };
    drugCode_ = ADOQuery1.FieldByName("药品编码").AsString();
    drugPinyin_ = ADOQuery1.FieldByName("药品拼音码").AsString();
    Label51->setText(ui::toQ(ADOQuery1.FieldByName("药品名称").AsString()));
    Label58->setText(ui::toQ(ADOQuery1.FieldByName("药品剂型").AsString()));
    Label55->setText(orBlank("药品规格"));
    Label54->setText(orBlank("药品单位"));
    // Focus moves to the quantity with its text selected, so typing replaces the default 1.
    Edit18->setFocus();
    Edit18->selectAll();
}

// Clearing Label51 here is what makes Button20Click refuse another add until a drug is picked
// again.
void RequestPage::resetEntry()
{
    Edit11->clear();
    Edit18->setText(QStringLiteral("1"));
    for (QLabel *l : {Label51, Label55, Label54, Label58})
        l->clear();
    Edit11->setFocus();
}

void RequestPage::Button20Click()
{
    if (Label51->text().isEmpty()) {
        ctx_.dialogs().message(this, QStringLiteral("请选择一个药品再添加！"));
        Edit11->setFocus();
        return;
    }
    // Only a whole number above 0 reaches the list.
    const auto q = common::parseNumber(ui::toStd(Edit18->text().trimmed()));
    // For example "3" passes, "2.5" fails the floor test and "0" or "-1" fail the sign test; the
    // 1e9 bound keeps the later cast to int in Button21Click in range and the text "1000000000"
    // within the ten characters of the 数量 field.
    if (!q || *q <= 0 || *q != std::floor(*q) || *q > 1e9) {
        ctx_.dialogs().message(this, QStringLiteral("数量必须是大于0的整数，请重新输入！"));
        Edit18->setFocus();
        Edit18->selectAll();
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [&] {
        dxmtbl2.AppendRow([&] {
            dxmtbl2.SetFieldValue("药品编码", vv::Variant(drugCode_));
            dxmtbl2.SetFieldValue("药品名称", vv::Variant(ui::toStd(Label51->text())));
            dxmtbl2.SetFieldValue("数量", vv::Variant(common::formatGeneral(*q)));
            dxmtbl2.SetFieldValue("规格", vv::Variant(ui::toStd(Label55->text())));
            dxmtbl2.SetFieldValue("单位", vv::Variant(ui::toStd(Label54->text())));
            dxmtbl2.SetFieldValue("剂型", vv::Variant(ui::toStd(Label58->text())));
            dxmtbl2.SetFieldValue("药品拼音码", vv::Variant(drugPinyin_));
        });
        ui::fitColumnsToContents(DBGridEh14);
    });
    // The entry is cleared after each add, so the same drug must be picked again to add it twice.
    resetEntry();
}

void RequestPage::Button38Click()
{
    // The table cursor is moved to the grid's current row first; with no current index the table's
    // own cursor decides which row is deleted.
    if (const QModelIndex cur = DBGridEh14->currentIndex(); cur.isValid())
        dxmtbl2.MoveTo(cur.row());
    if (dxmtbl2.RecordCount() == 0 || dxmtbl2.RecNo() < 0) {
        ctx_.dialogs().message(this, QStringLiteral("申请列表中没有可删除的药品！"));
        return;
    }
    // The row is deleted only after the user answers yes.
    if (ctx_.dialogs().question(this, QStringLiteral("确定要删除该记录么？")))
        dxmtbl2.Delete();
}

void RequestPage::Button21Click()
{
    // Disabled while saving so a second click cannot start another save; every catch below falls
    // through to the re-enable at the end.
    Button21->setEnabled(false);
    std::vector<RequestLine> lines;
    // Values are read by row index, so collecting the lines does not move the table cursor.
    auto field = [this](int r, const char *f) { return dxmtbl2.valueAt(r, dxmtbl2.FieldByName(f).Index()).toString(); };
    // The quantity was stored as text by Button20Click and is parsed back here; text that does not
    // parse becomes 0.
    for (int r = 0; r < dxmtbl2.RecordCount(); ++r)
        lines.push_back({field(r, "药品编码"), field(r, "药品名称"), field(r, "规格"), field(r, "单位"), field(r, "剂型"),
                         field(r, "药品拼音码"), static_cast<int>(common::parseNumber(field(r, "数量")).value_or(0))});
    // One timestamp feeds both date and time, so the two stored parts always agree.
    const QDateTime now = QDateTime::currentDateTime();
    // Shared by a plain success and by a commit that requestStored later confirms.
    auto saved = [this] {
        ctx_.dialogs().message(this, QStringLiteral("本次药品配送申请存盘成功！"));
        dxmtbl2.EmptyTable(); // only a stored request leaves the page
    };
    try {
        // An empty list makes saveRequest throw RequestRefused, whose message is shown below while
        // the list stays.
        saveRequest(ctx_.connection(), ctx_.session().InstitutionCode, lines,
                    ui::toStd(now.date().toString(QStringLiteral("yyyy-MM-dd"))),
                    ui::toStd(now.time().toString(QStringLiteral("HH:mm:ss"))));
        saved();
    } catch (const RequestUnconfirmed &e) {
        // The commit went out but its answer did not come back: saving
        // again would store the request twice. Asked on a fresh exchange;
        // if even that fails, the list stays and the error is shown.
        bool stored = false;
        QString failure = QString::fromUtf8(e.what());
        try {
            // The number carried by the exception is the one the unanswered commit would have
            // stored.
            stored = requestStored(ctx_.connection(), e.requestNumber, ctx_.session().InstitutionCode);
        } catch (const std::exception &again) {
            failure = QString::fromUtf8(again.what());
        }
        if (stored)
            saved();
        else
            ctx_.dialogs().message(this, QStringLiteral("存盘失败！错误信息：\r\n") + failure);
    } catch (const RequestRefused &e) {
        ctx_.dialogs().message(this, QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        // The list stays on the page: save again once the fault is gone.
        ctx_.dialogs().message(this, QStringLiteral("存盘失败！错误信息：\r\n") + QString::fromUtf8(e.what()));
    }
    // Runs after every outcome, including failures that keep the list.
    resetEntry();
    Button21->setEnabled(true);
}

} // namespace qlnb::delivery
