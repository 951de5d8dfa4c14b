/*
 * One page serves two modes: refunding a slip of today and reprinting a slip. Button13 loads the
 * slip summary into ADOQuery1 and its lines into ADOQuery2, shown in DBGridEh3, using the mode's
 * statements. Button14 passes the two boxes to refundSlip and reports each result other than
 * success. Button26 copies the loaded lines into the in-memory reprintLines_ table and previews
 * the slip report. Both actions end in finish; ADOQuery3 only reads the server date.
 */
#include "client/settlement/refundpage.h"

#include "client/settlement/posting.h"
#include "client/shell/shellcontext.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "common/format.h"
#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <stdexcept>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace qlnb::settlement {

RefundPage::RefundPage(shell::ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxtbsht3"));
    // All three queries run on the shell's shared connection.
    for (ui::Query *q : {&ADOQuery1, &ADOQuery2, &ADOQuery3})
        q->Connection = &ctx_.connection();
    // Columns of the in-memory reprint table, filled line by line in Button26Click.
    for (const char *f : {"药品编码", "药品名称", "单价", "数量", "金额", "补偿金额", "规格", "单位", "药品拼音码"})
        reprintLines_.addStringField(f, 60);

    auto *page = new QVBoxLayout(this);
    auto *form = new QGridLayout;
    auto *slipCaption = new QLabel(QStringLiteral("结算单编号："), this);
    Edit8 = new QLineEdit(this);
    Edit8->setObjectName(QStringLiteral("Edit8"));
    Edit8->setMaxLength(20); // a slip number
    slipCaption->setBuddy(Edit8);
    auto *certCaption = new QLabel(QStringLiteral("农合证号："), this);
    Edit9 = new QLineEdit(this);
    Edit9->setObjectName(QStringLiteral("Edit9"));
    Edit9->setMaxLength(12);
    certCaption->setBuddy(Edit9);
    ui::makeDigitBox(Edit8);
    ui::makeDigitBox(Edit9);
    Button13 = new QPushButton(QStringLiteral("查询"), this);
    Button13->setObjectName(QStringLiteral("Button13"));
    form->addWidget(slipCaption, 0, 0);
    form->addWidget(Edit8, 0, 1);
    form->addWidget(certCaption, 0, 2);
    form->addWidget(Edit9, 0, 3);
    form->addWidget(Button13, 0, 4);
    form->setColumnStretch(5, 1);
    page->addLayout(form);

    DBGridEh3 = new QTableView(this);
    DBGridEh3->setObjectName(QStringLiteral("DBGridEh3"));
    DBGridEh3->setAccessibleName(QStringLiteral("收费单明细"));
    linesModel_ = new ui::DatasetModel(this);
    DBGridEh3->setModel(linesModel_);
    ui::setupGrid(DBGridEh3);
    page->addWidget(DBGridEh3, 1);

    Label37 = new QLabel(this);
    Label37->setObjectName(QStringLiteral("Label37"));
    page->addWidget(Label37);
    auto *buttons = new QHBoxLayout;
    Label35 = new QLabel(this);
    Label35->setObjectName(QStringLiteral("Label35"));
    QPalette red = Label35->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Label35->setPalette(red);
    buttons->addWidget(Label35, 1);
    Button14 = new QPushButton(QStringLiteral("退费"), this);
    Button14->setObjectName(QStringLiteral("Button14"));
    Button26 = new QPushButton(QStringLiteral("打印"), this);
    Button26->setObjectName(QStringLiteral("Button26"));
    Button15 = new QPushButton(QStringLiteral("退出"), this);
    Button15->setObjectName(QStringLiteral("Button15"));
    for (QPushButton *b : {Button14, Button26, Button15}) {
        b->setAutoDefault(true);
        buttons->addWidget(b);
    }
    Button13->setAutoDefault(true);
    page->addLayout(buttons);

    // Enter moves from the slip box to the certificate box and then to the query button, so the
    // whole lookup can be typed.
    ui::moveFocusOnEnter(Edit8, Edit9);
    ui::moveFocusOnEnter(Edit9, Button13);
    // The filter checks the certificate's length each time the box loses focus.
    Edit9->installEventFilter(this);
    connect(Button13, &QPushButton::clicked, this, &RefundPage::Button13Click);
    connect(Button14, &QPushButton::clicked, this, &RefundPage::Button14Click);
    connect(Button26, &QPushButton::clicked, this, &RefundPage::Button26Click);
    // The owner supplies onExit; if none is set, the button does nothing.
    connect(Button15, &QPushButton::clicked, this, [this] {
        if (onExit)
            onExit();
    });
    applyMode(Mode::Refund);
}

RefundPage::~RefundPage()
{
    // Members such as ADOQuery2 are destroyed after this body, but the child model lives until the
    // QWidget base destructor, so the grid is detached first.
    linesModel_->setDataset(nullptr);
}

void RefundPage::applyMode(Mode mode)
{
    mode_ = mode;
    const bool refund = mode == Mode::Refund;
    Button14->setVisible(refund);
    // The action button stays disabled until a lookup in Button13Click enables it.
    Button14->setEnabled(false);
    Button26->setVisible(!refund);
    Button26->setEnabled(false);
    Label35->setText(refund ? QStringLiteral("提示：只有当天的收费单可以退！") : QString());
}

void RefundPage::enterFromMenu(Mode mode)
{
    applyMode(mode);
    Edit8->clear();
    Edit9->clear();
    Edit8->setFocus();
}

// Unlike enterFromMenu, this fills both boxes and focuses the query button, leaving the operator
// to press it.
void RefundPage::enterWithSlip(Mode mode, const QString &slipNumber, const QString &certificate)
{
    applyMode(mode);
    Edit8->setText(slipNumber);
    Edit9->setText(certificate);
    Button13->setFocus();
}

std::string RefundPage::fetchServerDate()
{
    ui::Query &q = ADOQuery3;
    q.Close();
    ui::setStatement(q, sql::serverDate());
    q.Open();
    // Only the first ten characters, the yyyy-MM-dd date part, are kept; substr keeps a shorter
    // text whole.
    return common::trimmed(q.FieldByName("datetime").AsString().substr(0, 10));
}

void RefundPage::cxtbsht3Show()
{
    // Showing the page drops any loaded slip and refreshes serverDate_, which Button13Click binds
    // as sfrq in refund mode. If the read throws, serverDate_ keeps its previous value.
    linesModel_->setDataset(nullptr);
    ADOQuery2.Close();
    Label37->clear();
    ui::guarded(ctx_.dialogs(), this, [this] { serverDate_ = fetchServerDate(); });
}

bool RefundPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit9 && event->type() == QEvent::FocusOut)
        Edit9Exit();
    return QWidget::eventFilter(watched, event);
}

void RefundPage::Edit9Exit()
{
    const QString t = Edit9->text().trimmed();
    // An empty box passes; any length other than 12 is refused and focus is put back.
    if (!t.isEmpty() && t.size() != 12) {
        ctx_.dialogs().message(this, QStringLiteral("农合证编号必须为12位!"));
        // Queued with a zero timer so the focus returns after the current focus change and the
        // message have finished.
        QTimer::singleShot(0, Edit9, [this] { Edit9->setFocus(); });
    }
}

void RefundPage::Button13Click()
{
    (mode_ == Mode::Refund ? Button14 : Button26)->setEnabled(true);
    if (Edit8->text().isEmpty() || Edit9->text().isEmpty()) {
        ctx_.dialogs().message(this, QStringLiteral("信息不全！"));
        Edit8->setFocus();
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [this] {
        const bool refund = mode_ == Mode::Refund;
        // Summary and lines are bound alike: certificate, slip, institution and unrefunded flag 0.
        // Refund mode also restricts them to serverDate_, read when the page was shown.
        auto bind = [&](vv::TVereriVedQuery &q) {
            q.ParamByName("nhzh").setValue(vv::Variant(ui::toStd(Edit9->text())));
            q.ParamByName("sfid").setValue(vv::Variant(ui::toStd(Edit8->text())));
            q.ParamByName("czybm").setValue(vv::Variant(ctx_.session().InstitutionCode));
            q.ParamByName("tfbj").setValue(vv::Variant(0));
            if (refund)
                q.ParamByName("sfrq").setValue(vv::Variant(serverDate_));
        };
        // The grid is detached while ADOQuery2 is closed and reopened, and reattached after Open.
        linesModel_->setDataset(nullptr);
        ADOQuery1.Close();
        ui::setStatement(ADOQuery1, sql::refund::slipSummary(mode_));
        bind(ADOQuery1);
        ADOQuery1.Open();
        ADOQuery2.Close();
        ui::setStatement(ADOQuery2, sql::refund::slipLines(mode_));
        bind(ADOQuery2);
        ADOQuery2.Open();
        linesModel_->setDataset(&ADOQuery2);
        ui::fitColumnsToContents(DBGridEh3);
        // With no summary row, the totals read 0.00, while the grid shows whatever lines the query
        // returned.
        QString fee = QStringLiteral("0.00"), paid = QStringLiteral("0.00");
        if (ADOQuery1.RecordCount() > 0) {
            fee = ui::toQ(ui::storedMoney(ADOQuery1.FieldByName("ypzje")).general());
            paid = ui::toQ(ui::storedMoney(ADOQuery1.FieldByName("ypbcje")).general());
        }
        Label37->setText(QStringLiteral("该收费单药品总金额为") + fee + QStringLiteral("元，补偿总金额为") + paid + QStringLiteral("元"));
    });
}

// Common end of refund and reprint: clears the boxes and releases the lines, but leaves
// ADOQuery1's summary and the totals label as they were.
void RefundPage::finish()
{
    Edit8->clear();
    Edit9->clear();
    Edit8->setFocus();
    linesModel_->setDataset(nullptr);
    ADOQuery2.Close();
}

void RefundPage::Button14Click()
{
    if (!ctx_.dialogs().question(this, QStringLiteral("确认退掉这张收费单吗？")))
        return;
    // Disabled before the server work, so a second click cannot start another refund; a new lookup
    // in Button13Click enables it again.
    Button14->setEnabled(false);
    try {
        // The same-day rule compares with the server's date now, not when
        // the page was shown (a page left open over midnight).
        RefundInput in;
        in.serverDate = fetchServerDate();
        in.institutionCode = ctx_.session().InstitutionCode;
        in.certificate = ui::toStd(Edit9->text());
        in.slipNumber = ui::toStd(Edit8->text());
        // Refunded shows no message; each other result says why nothing was written.
        switch (refundSlip(ctx_.connection(), in)) {
        case RefundResult::Refunded: break;
        case RefundResult::NoSuchSlip: ctx_.dialogs().message(this, QStringLiteral("无效的收费单号！")); break;
        case RefundResult::AlreadyRefunded:
            ctx_.dialogs().message(this, QStringLiteral("这张收费单已经退费，不能重复退费！"));
            break;
        case RefundResult::NoAccount: ctx_.dialogs().message(this, QStringLiteral("没有找到该家庭的账户，不能退费！")); break;
        case RefundResult::NothingPaid:
            ctx_.dialogs().message(this, QStringLiteral("该家庭账户没有补偿支付记录，不能退费！"));
            break;
        }
    } catch (const std::exception &e) {
        // Errors thrown by refundSlip, which has already rolled back, are reported here instead of
        // escaping the click.
        ctx_.dialogs().message(this, QStringLiteral("本次退费失败！错误信息：\r\n") + QString::fromUtf8(e.what()));
    }
    finish();
}

void RefundPage::Button26Click()
{
    // The summary and the lines must both be open and non-empty, since the report takes header
    // fields from the first and rows from the second.
    if (!ADOQuery2.Active() || ADOQuery2.RecordCount() == 0 || !ADOQuery1.Active() || ADOQuery1.RecordCount() == 0) {
        ctx_.dialogs().message(this, QStringLiteral("无数据可打印!"));
        Edit8->setFocus();
        return;
    }
    ui::guarded(ctx_.dialogs(), this, [this] {
        // Reopened and emptied each time, so the table holds only the current slip's lines.
        reprintLines_.Open();
        reprintLines_.EmptyTable();
        // A null cell becomes empty text. A value that parses as a number is rewritten with
        // formatGeneral, except in the 编码 and 名称 fields, which keep the stored text.
        auto value = [this](int row, const char *f) {
            const vv::Variant v = ADOQuery2.valueAt(row, ADOQuery2.FieldByName(f).Index());
            if (v.isNull())
                return std::string();
            const auto n = common::parseNumber(v.toString());
            return n && std::string_view(f) != "编码" && std::string_view(f) != "名称" ? common::formatGeneral(*n) : v.toString();
        };
        for (int r = 0; r < ADOQuery2.RecordCount(); ++r) {
            reprintLines_.AppendRow([&] {
                reprintLines_.SetFieldValue("药品编码", vv::Variant(value(r, "编码")));
                reprintLines_.SetFieldValue("药品名称", vv::Variant(value(r, "名称")));
                for (const char *f : {"单价", "数量", "金额", "补偿金额"})
                    reprintLines_.SetFieldValue(f, vv::Variant(value(r, f)));
                // The pinyin, spec and unit columns get a single space instead of data.
                for (const char *f : {"药品拼音码", "规格", "单位"})
                    reprintLines_.SetFieldValue(f, vv::Variant(std::string(" ")));
            });
        }
        report::ReprintValues v;
        v.institutionName = ctx_.session().InstitutionName;
        auto text = [this](const char *f) { return ADOQuery1.FieldByName(f).AsString(); };
        v.sfrq = text("sfrq");
        v.sfid = text("sfid");
        v.xm = text("xm");
        v.xb = text("xb");
        v.nhzh = text("nhzh");
        v.grxh = text("grxh");
        v.grndlj = text("grndlj");
        v.jtndlj = text("jtndlj");
        v.ypzje = ui::storedMoney(ADOQuery1.FieldByName("ypzje"));
        v.ypbcje = ui::storedMoney(ADOQuery1.FieldByName("ypbcje"));
        // The print time comes from the desk's local clock, not the server.
        v.printedAt = ui::toStd(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        auto prepared = report::prepare(report::reprintSlip(report::kSlipTemplate, v, reprintLines_));
        ctx_.reportOutput().preview(*prepared, this);
    });
    finish();
}

} // namespace qlnb::settlement
