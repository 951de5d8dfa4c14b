// Shared client pieces: the dataset-to-view model, message boxes and error
// display, digit boxes, and the web panel.

#include "clientfixture.h"

#include "client/shell/aboutbox.h"
#include "client/shell/webpanel.h"
#include "client/ui/background.h"
#include "client/ui/query.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "memtable/dxmemtable.h"
#include "vererived/query.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QApplication>
#include <QVBoxLayout>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace clienttest;
using qlnb::shell::WebPanel;
using qlnb::ui::DatasetModel;
using qlnb::ui::RecordingDialogs;

namespace {

/// A line list as the client keeps one: code, name, amount and a hidden key.
std::unique_ptr<vv::TDxMemTable> lineTable()
{
    // Builds an open in-memory table with three shown fields and a fourth, "id", made invisible.
    // The display labels become the model's header texts, so the model tests compare against those
    // labels rather than against field names.
    auto t = std::make_unique<vv::TDxMemTable>("dxmtbl1");
    t->addStringField("bm", 10).setDisplayLabel("编码");
    t->addStringField("mc", 40).setDisplayLabel("名称");
    t->declareField({"je", vv::FieldType::ftFloat, 0, false}).setDisplayLabel("金额");
    t->addStringField("id", 10).setVisible(false);
    t->Open();
    return t;
}

void append(vv::TDxMemTable &t, const char *bm, const char *mc, double je)
{
    // Each call appends and posts one complete row. The hidden key is built from the code, so code
    // "A01" gets key "kA01"; modelFieldChanges reads that key back once the id field is made
    // visible.
    t.Append();
    t.FieldByName("bm").setAsString(bm);
    t.FieldByName("mc").setAsString(mc);
    t.FieldByName("je").setValue(je);
    t.FieldByName("id").setAsString(std::string("k") + bm);
    t.Post();
}

QStringList column(const QAbstractItemModel &m, int c)
{
    // Collects the display text of column c from every row, top to bottom, so a whole column can
    // be checked in one QCOMPARE.
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.data(m.index(r, c)).toString();
    return out;
}

QStringList headers(const QAbstractItemModel &m)
{
    // Reads the horizontal header of each column the model reports. A field hidden in the table
    // never shows up here, because the model leaves it out of columnCount.
    QStringList out;
    for (int c = 0; c < m.columnCount(); ++c)
        out << m.headerData(c, Qt::Horizontal).toString();
    return out;
}

/// Answers each HTTP request on loopback with one prepared response.
class TinyHttp : public QObject {
public:
    // These three values are read only when a request has fully arrived, so a test sets them
    // before it loads an address. An empty type leaves the Content-Type header out of the
    // response.
    QByteArray status = "200 OK", type, body;
    TinyHttp()
    {
        // Listens on a free loopback port chosen by the system. url() reads serverPort(), so each
        // instance has its own address.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            // Bytes can arrive in several pieces. They are gathered until the blank line that ends
            // the headers appears, and only then is the one prepared response written.
            connect(s, &QTcpSocket::readyRead, s, [this, s] {
                request += s->readAll();
                if (!request.contains("\r\n\r\n"))
                    return;
                QByteArray r = "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
                               + "\r\nConnection: close\r\n";
                if (!type.isEmpty())
                    r += "Content-Type: " + type + "\r\n";
                s->write(r + "\r\n" + body);
                // The response announces Connection: close and the server closes its side after
                // writing. The disconnected signal then frees the socket through deleteLater.
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        });
    }
    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(QLatin1String(path));
    }
    QTcpServer server;
    QByteArray request;
};

QByteArray pngBytes()
{
    // Encodes a 40×20 picture as PNG in memory. The same bytes serve as a local file and as an
    // HTTP body, so both ways of loading see identical data.
    QImage img(40, 20, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

} // namespace

// Each private slot is one QtTest case. A slot with a _data twin runs once for each row that twin
// adds.
class TestUi : public QObject {
    Q_OBJECT

private slots:
    void modelFollowsMemTable();
    void modelShowsQueryResult();
    void modelFieldChanges();
    void grid();
    void digitBox_data();
    void digitBox();
    void digitBoxRefusesPastedText();
    void digitBoxClipboardKeys_data();
    void digitBoxClipboardKeys();
    void digitKeyFilter_data();
    void digitKeyFilter();
    void recordingDialogs();
    void exceptionMessages_data();
    void exceptionMessages();
    void guardedHandler();
    void webPanel_data();
    void webPanel();
    void aboutBoxOpensWebAddressesOnly_data();
    void aboutBoxOpensWebAddressesOnly();
    void likePatternsTakeTextLiterally();
    void longWorkKeepsWindowAliveAndBlocksInput();
};

void TestUi::modelFollowsMemTable()
{
    auto t = lineTable();
    DatasetModel model(t.get());
    // From here on, the tester checks the model's consistency on every signal the model emits and
    // turns any breach into a QtTest failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    QCOMPARE(headers(model), (QStringList{"编码", "名称", "金额"})); // the hidden key is not shown
    append(*t, "A01", "阿莫西林胶囊", 12.5);
    append(*t, "B02", "板蓝根颗粒", 3);
    append(*t, "C03", "注射费", 0.75);
    // Each Append followed by Post must arrive as its own rowsInserted signal, not as a model
    // reset.
    QCOMPARE(inserted.count(), 3);
    QCOMPARE(column(model, 0), (QStringList{"A01", "B02", "C03"}));
    QCOMPARE(column(model, 2), (QStringList{"12.5", "3", "0.75"}));
    // The float field is right-aligned and the string field left-aligned. The result is masked
    // because the returned alignment may also carry vertical flags.
    QCOMPARE(model.data(model.index(0, 2), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
             Qt::AlignRight);
    QCOMPARE(model.data(model.index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignLeft,
             Qt::AlignLeft);

    // Editing a row announces that row, and no other (the table may announce
    // an edited value before the post as well as at the post).
    QVERIFY(t->MoveTo(1));
    t->Edit();
    t->FieldByName("je").setValue(4.0);
    t->Post();
    // dataChanged may fire more than once for one edit. Every emission must begin and end on row
    // 1, the row that MoveTo selected.
    QVERIFY(!changed.isEmpty());
    for (const QList<QVariant> &c : std::as_const(changed)) {
        QCOMPARE(c.at(0).toModelIndex().row(), 1);
        QCOMPARE(c.at(1).toModelIndex().row(), 1);
    }
    QCOMPARE(model.data(model.index(1, 2)).toString(), QStringLiteral("4"));

    // Deleting a row in the middle: the rows after it move up.
    t->Delete();
    // Delete removes the current row, row 1. Argument 1 of rowsRemoved is the first removed row.
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().at(1).toInt(), 1);
    QCOMPARE(column(model, 0), (QStringList{"A01", "C03"}));

    // EmptyTable clears the grid. The reset count below shows that the clearing is reported as
    // removals.
    t->EmptyTable();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(reset.count(), 0); // inserts and removals are announced as such

    // Closed, the grid is empty; the kept rows come back on the next open.
    append(*t, "D04", "碘伏", 6);
    // Closing takes both rows and columns to zero. Opening again brings back the three visible
    // columns and the row appended before the close.
    t->Close();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 0);
    t->Open();
    QCOMPARE(column(model, 0), QStringList{"D04"});
    QCOMPARE(model.columnCount(), 3);

    // Detaching with nullptr empties the model, and later changes to the table are ignored.
    model.setDataset(nullptr);
    QCOMPARE(model.rowCount(), 0);
    append(*t, "E05", "纱布", 1); // no longer observed
    QCOMPARE(model.rowCount(), 0);

    // A grid's model may outlive its table (a window's tables go before its
    // widgets): it empties and never touches the table again.
    auto gone = lineTable();
    append(*gone, "F06", "棉签", 2);
    auto outliving = std::make_unique<DatasetModel>(gone.get());
    QSignalSpy emptied(outliving.get(), &QAbstractItemModel::modelReset);
    // Destroying the observed table makes the model emit exactly one modelReset and report no rows
    // or columns.
    gone.reset();
    QCOMPARE(emptied.count(), 1);
    QCOMPARE(outliving->rowCount(), 0);
    QCOMPARE(outliving->columnCount(), 0);
    outliving.reset(); // under the sanitizers: no use of the freed table
}

void TestUi::modelShowsQueryResult()
{
    SchemeServer server({}, false); // statements of its own
    auto cx = std::make_unique<vv::TVereriVedConnection>();
    cx->RemotePort = server.port();
    cx->ConnectionName = "dori_qlnb";
    // The connection gets its auth string from this callback; a fixed value is enough for the
    // test.
    cx->AuthStringProvider = [] { return std::string("00-11-22-33-44-55"); };
    cx->setConnected(true);
    QVERIFY(cx->Connected());

    vv::TVereriVedQuery q("ADOQuery1");
    q.Connection = cx.get();
    DatasetModel model(&q);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Column aliases in the statement become the header texts. The unaliased qt1 keeps its field
    // name.
    q.SQL.Add("select czybm as 机构代码, ddmc as 机构名称, qt1 from czyxx where ddlx=:lx order by czybm");
    // The :lx placeholder is bound by name before Open.
    q.ParamByName("lx") = std::string("2");
    q.Open();
    QCOMPARE(headers(model), (QStringList{"机构代码", "机构名称", "qt1"}));
    QCOMPARE(column(model, 0), (QStringList{"0101", "0102", "0103"}));
    QCOMPARE(column(model, 1), (QStringList{"东村卫生室", "西村卫生室", "南村卫生室"}));

    // Hiding a field of an open query takes its column out of the model at once, with no reopen.
    q.FieldByName("qt1").setVisible(false);
    QCOMPARE(headers(model), (QStringList{"机构代码", "机构名称"}));

    q.Close();
    q.SQL.Clear();
    q.SQL.Add("select czybm from czyxx where czybm='none'");
    // After reopening with a new statement, the columns come from the new field list even when no
    // row matches.
    q.Open();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(headers(model), QStringList{"czybm"});
    q.Close();
    // Closing the query leaves the model with no columns at all.
    QCOMPARE(model.columnCount(), 0);
}

void TestUi::modelFieldChanges()
{
    auto t = lineTable();
    append(*t, "A01", "阿莫西林胶囊", 12.5);
    DatasetModel model(t.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Changing a display label renames the header at once.
    t->FieldByName("mc").setDisplayLabel("药品名称");
    QCOMPARE(headers(model), (QStringList{"编码", "药品名称", "金额"}));
    // With bm hidden and id shown, the visible columns are mc, je and id, in field order.
    t->FieldByName("bm").setVisible(false);
    t->FieldByName("id").setVisible(true);
    QCOMPARE(headers(model), (QStringList{"药品名称", "金额", "id"}));
    // fieldIndex maps a view column to the table's field index. Column 0 is now mc, the table's
    // second field, so the index is 1.
    QCOMPARE(model.fieldIndex(0), 1);
    // The lookup ignores case: "ID" finds id at column 2. The hidden bm has no column and gives
    // -1.
    QCOMPARE(model.columnOfField("ID"), 2);
    QCOMPARE(model.columnOfField("bm"), -1);
    QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("kA01"));
}

void TestUi::grid()
{
    auto t = lineTable();
    append(*t, "A01", "复方甘草口服溶液（100毫升每瓶）", 12.5);
    append(*t, "B02", "棉签", 3);
    DatasetModel model(t.get());
    QTableView view;
    view.setModel(&model);
    // setupGrid selects whole rows and turns off editing. fitColumnsToContents then sizes each
    // column to its widest text.
    qlnb::ui::setupGrid(&view);
    qlnb::ui::fitColumnsToContents(&view);
    QCOMPARE(view.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(view.editTriggers(), QAbstractItemView::NoEditTriggers);
    // The long name gets the room it needs; the short code column does not.
    QVERIFY(view.columnWidth(1) >= view.fontMetrics().horizontalAdvance(QStringLiteral("复方甘草口服溶液（100毫升每瓶）")));
    QVERIFY(view.columnWidth(0) < view.columnWidth(1));
    view.selectRow(1);
    QCOMPARE(view.selectionModel()->selectedRows().size(), 1);
    // A selected row covers three indexes, not four, because the hidden id is no column.
    QCOMPARE(view.selectionModel()->selectedIndexes().size(), 3); // whole row

    // Tab leaves a list for the next control (a read-only list must not
    // keep the keyboard from the page's buttons); the arrows move in it.
    // The row an action works on follows the highlight, by key or click.
    QWidget page;
    // A page holding a second grid and a button, used to check keyboard focus and current-row
    // reporting.
    auto *layout = new QVBoxLayout(&page);
    auto *grid = new QTableView;
    auto *button = new QPushButton(QStringLiteral("退费"));
    layout->addWidget(grid);
    layout->addWidget(button);
    grid->setModel(&model);
    qlnb::ui::setupGrid(grid);
    QList<int> rows;
    // The callback records every row it is told about. The page is passed as the connection's
    // context object.
    qlnb::ui::onCurrentRow(grid, &page, [&rows](int row) { rows << row; });
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.activateWindow();
    grid->setFocus();
    grid->setCurrentIndex(model.index(0, 0));
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(grid->currentIndex().row(), 1);
    // A click on row 0 while row 1 is current.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(model.index(0, 1)).center());
    // The first row the list took as current by itself is nobody's choice;
    // a click that makes a row current counts once.
    QCOMPARE(rows, (QList<int>{1, 0}));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(model.index(0, 1)).center());
    // The callback fires again on a click even when the clicked row is already current.
    QCOMPARE(rows, (QList<int>{1, 0, 0})); // a click on the current row again
    grid->setFocus();
    // Tab moves focus out of the grid to the button instead of to the next cell.
    QTest::keyClick(grid, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(button));
}

void TestUi::digitBox_data()
{
    // decimalPoint is passed to makeDigitBox; typed is what keyClicks sends; text is what the box
    // must then hold.
    QTest::addColumn<bool>("decimalPoint");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");

    QTest::newRow("digits pass") << false << "0123456789" << "0123456789";
    QTest::newRow("letters, signs and blanks swallowed") << false << "1a2B-3+ 4" << "1234";
    QTest::newRow("no decimal point") << false << "12.5" << "125";
    QTest::newRow("decimal point where allowed") << true << "12.5" << "12.5";
    // After the first point, any further point is dropped: "1.2.5" becomes "1.25".
    QTest::newRow("one decimal point at most") << true << "1.2.5" << "1.25";
    QTest::newRow("no sign with a decimal point either") << true << "-0.5" << "0.5";
}

void TestUi::digitBox()
{
    QFETCH(bool, decimalPoint);
    QFETCH(QString, typed);
    QFETCH(QString, text);

    QLineEdit edit;
    qlnb::ui::makeDigitBox(&edit, decimalPoint);
    // keyClicks sends one key event per character, so every character passes through the box's key
    // filter.
    QTest::keyClicks(&edit, typed);
    QCOMPARE(edit.text(), text);

    // Backspace and moving the cursor still work.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    // Worked example: "0123456789" becomes "012345678" after Backspace. Home and 9 then give
    // "9012345678".
    QCOMPARE(edit.text(), text.chopped(1));
    QTest::keyClick(&edit, Qt::Key_Home);
    QTest::keyClick(&edit, Qt::Key_9);
    QCOMPARE(edit.text(), QLatin1Char('9') + text.chopped(1));
}

void TestUi::digitBoxRefusesPastedText()
{
    QLineEdit edit;
    qlnb::ui::makeDigitBox(&edit);
    QTest::keyClicks(&edit, QStringLiteral("12"));
    QApplication::clipboard()->setText(QStringLiteral("3x4"));
    // Pasting through the widget is all or nothing. "3x4" contains a letter, so it is refused
    // whole and the box keeps "12". "34" is appended, giving "1234".
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("12"));
    QApplication::clipboard()->setText(QStringLiteral("34"));
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("1234"));
}

void TestUi::digitKeyFilter_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    // digitsOnly is the expected result of accepts(e, false); withPoint is the expected result of
    // accepts(e, true).
    QTest::addColumn<bool>("digitsOnly");
    QTest::addColumn<bool>("withPoint");

    QTest::newRow("digit") << int(Qt::Key_5) << 0 << "5" << true << true;
    QTest::newRow("letter") << int(Qt::Key_A) << 0 << "a" << false << false;
    QTest::newRow("blank") << int(Qt::Key_Space) << 0 << " " << false << false;
    QTest::newRow("decimal point") << int(Qt::Key_Period) << 0 << "." << false << true;
    QTest::newRow("comma") << int(Qt::Key_Comma) << 0 << "," << false << false;
    // A full-width digit is refused in both modes; only ASCII digits count.
    QTest::newRow("wide digit") << int(Qt::Key_unknown) << 0 << "５" << false << false;
    // Editing and navigation keys are accepted even though their event text holds a control
    // character.
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << 0 << "\b" << true << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << 0 << "\r" << true << true;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r" << true << true;
    QTest::newRow("arrow") << int(Qt::Key_Left) << 0 << "" << true << true;
    QTest::newRow("Delete") << int(Qt::Key_Delete) << 0 << "" << true << true;
    // Delete, Tab and Esc keep their work even where the platform gives them
    // a control character: they put nothing into the box.
    QTest::newRow("Delete typing DEL") << int(Qt::Key_Delete) << 0 << "\x7f" << true << true;
    QTest::newRow("Tab") << int(Qt::Key_Tab) << 0 << "\t" << true << true;
    QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << "" << true << true;
    QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << "\t" << true << true;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << 0 << "\x1b" << true << true;
    QTest::newRow("Home") << int(Qt::Key_Home) << 0 << "" << true << true;
    // Every other control character is swallowed, shortcuts included.
    QTest::newRow("Ctrl+C") << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03" << false << false;
    QTest::newRow("Ctrl+V") << int(Qt::Key_V) << int(Qt::ControlModifier) << "\x16" << false << false;
    QTest::newRow("Ctrl+X") << int(Qt::Key_X) << int(Qt::ControlModifier) << "\x18" << false << false;
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << int(Qt::ControlModifier) << "\x01" << false << false;
    QTest::newRow("Ctrl+Z") << int(Qt::Key_Z) << int(Qt::ControlModifier) << "\x1a" << false << false;
    QTest::newRow("Ctrl+V without text") << int(Qt::Key_V) << int(Qt::ControlModifier) << "" << false << false;
    // These keys carry no text but have clipboard meanings, so they are refused in both modes.
    QTest::newRow("Shift+Insert (paste)") << int(Qt::Key_Insert) << int(Qt::ShiftModifier) << "" << false << false;
    QTest::newRow("Shift+Delete (cut)") << int(Qt::Key_Delete) << int(Qt::ShiftModifier) << "" << false << false;
    // With Ctrl held, the typed "%" is refused.
    QTest::newRow("Ctrl+Shift+5") << int(Qt::Key_Percent) << int(Qt::ControlModifier | Qt::ShiftModifier) << "%"
                                  << false << false;
}

void TestUi::digitBoxClipboardKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    // Every key combination that pastes, cuts or copies.
    QTest::newRow("Ctrl+V") << int(Qt::Key_V) << int(Qt::ControlModifier);
    QTest::newRow("Shift+Insert") << int(Qt::Key_Insert) << int(Qt::ShiftModifier);
    QTest::newRow("Ctrl+X") << int(Qt::Key_X) << int(Qt::ControlModifier);
    QTest::newRow("Shift+Delete") << int(Qt::Key_Delete) << int(Qt::ShiftModifier);
    QTest::newRow("Ctrl+C") << int(Qt::Key_C) << int(Qt::ControlModifier);
    QTest::newRow("Ctrl+Insert") << int(Qt::Key_Insert) << int(Qt::ControlModifier);
}

void TestUi::digitBoxClipboardKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);

    // The clipboard keys neither bring digits in nor take them out.
    for (const bool decimalPoint : {false, true}) {
        QLineEdit edit;
        qlnb::ui::makeDigitBox(&edit, decimalPoint);
        QTest::keyClicks(&edit, QStringLiteral("12"));
        // With all text selected, a cut or paste would replace or remove everything, so an
        // unchanged "12" proves the key did nothing.
        edit.selectAll();
        QApplication::clipboard()->setText(QStringLiteral("34"));
        QTest::keyClick(&edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(edit.text(), QStringLiteral("12"));
        // End clears the selection, and the key is tried again with the cursor at the end. The
        // untouched clipboard text shows that copy was blocked too.
        QTest::keyClick(&edit, Qt::Key_End);
        QTest::keyClick(&edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(edit.text(), QStringLiteral("12"));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("34"));
    }
}

void TestUi::digitKeyFilter()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(bool, digitsOnly);
    QFETCH(bool, withPoint);

    // A synthetic event is judged by the static accepts() directly, with no widget involved.
    const QKeyEvent e(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
    QCOMPARE(qlnb::ui::DigitKeyFilter::accepts(e, false), digitsOnly);
    QCOMPARE(qlnb::ui::DigitKeyFilter::accepts(e, true), withPoint);
}

void TestUi::recordingDialogs()
{
    RecordingDialogs d;
    // Answers are queued and used in order by the following questions.
    d.answer(true);
    d.answer(false);
    QVERIFY(d.question(nullptr, QStringLiteral("第一问")));
    QVERIFY(!d.question(nullptr, QStringLiteral("第二问")));
    QCOMPARE(d.unansweredQuestions(), 0);
    QVERIFY(!d.question(nullptr, QStringLiteral("第三问"))); // nothing queued: No
    // An unanswered question counts toward unansweredQuestions and returns false.
    QCOMPARE(d.unansweredQuestions(), 1);
    d.error(nullptr, QStringLiteral("错误框"), QStringLiteral("出错了"));
    d.message(nullptr, QStringLiteral("好了"));
    // texts() lists every dialog in call order, whatever its kind. entries() also keeps each
    // caption and kind.
    QCOMPARE(d.texts(), (QStringList{"第一问", "第二问", "第三问", "出错了", "好了"}));
    QCOMPARE(d.entries().at(3).caption, QStringLiteral("错误框"));
    QCOMPARE(d.entries().at(3).kind, RecordingDialogs::Kind::Error);
    QCOMPARE(d.entries().at(4).kind, RecordingDialogs::Kind::Message);
}

void TestUi::exceptionMessages_data()
{
    QTest::addColumn<int>("kind"); // 0 layer error with code, 1 dataset error, 2 other
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("begins");

    // Codes 10002 and 100021 share one message, 10004 has its own, and code 1 stands for a failed
    // statement.
    QTest::newRow("connection lost") << 0 << 10002 << "与服务器的连接中断，本次操作未完成";
    QTest::newRow("refused") << 0 << 100021 << "与服务器的连接中断，本次操作未完成";
    QTest::newRow("transaction lost") << 0 << 10004 << "与服务器的连接中断，未完成的修改已被服务器撤销";
    QTest::newRow("statement failed") << 0 << 1 << "服务器处理数据时出错，本次操作未完成";
    QTest::newRow("field not found") << 1 << 0 << "数据处理出错，本次操作未完成";
    QTest::newRow("anything else") << 2 << 0 << "程序出错，本次操作未完成";
}

void TestUi::exceptionMessages()
{
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QString, begins);

    // The detail text names the query, in the form the data layer gives it.
    const char *detail = "ADOQuery1:(1)no such table: czyxx.";
    QString text;
    if (kind == 0)
        text = qlnb::ui::describeException(vv::EVereriVedException(detail, code, "x"));
    else if (kind == 1)
        text = qlnb::ui::describeException(vv::EDatabaseError(detail));
    else
        text = qlnb::ui::describeException(std::runtime_error(detail));
    QVERIFY2(text.startsWith(begins), qPrintable(text));
    // describeException puts its prefix before the exception's own text and keeps that text whole
    // at the end.
    QVERIFY(text.endsWith(QString::fromUtf8(detail))); // the layer's own text stays for the scheme office
}

void TestUi::guardedHandler()
{
    RecordingDialogs d;
    // guarded returns true and shows nothing when the handler returns normally.
    QVERIFY(qlnb::ui::guarded(d, nullptr, [] {}));
    QCOMPARE(d.count(), 0);
    QVERIFY(!qlnb::ui::guarded(d, nullptr, [] { throw vv::EDatabaseError("Field 'x' not found"); }));
    // Any thrown value, even a non-exception like 42, makes guarded return false after showing
    // exactly one error dialog.
    QVERIFY(!qlnb::ui::guarded(d, nullptr, [] { throw 42; }));
    QCOMPARE(d.count(), 2);
    for (const auto &e : d.entries()) {
        QCOMPARE(e.kind, RecordingDialogs::Kind::Error);
        QCOMPARE(e.caption, QStringLiteral("错误"));
    }
    // A value that is not an exception gets a fixed text, since it carries no message of its own.
    QCOMPARE(d.texts().at(1), QStringLiteral("程序发生未知错误，本次操作未完成。"));
}

void TestUi::webPanel_data()
{
    // source is a token that picks, in webPanel below, how the address is built. state is the
    // expected WebPanel state.
    QTest::addColumn<QString>("source"); // how the address is made
    QTest::addColumn<int>("state");

    QTest::newRow("no address") << "empty" << int(WebPanel::State::Blank);
    QTest::newRow("picture file by path") << "png-path" << int(WebPanel::State::Image);
    QTest::newRow("picture file by file: address") << "png-url" << int(WebPanel::State::Image);
    QTest::newRow("page file") << "html-path" << int(WebPanel::State::Page);
    QTest::newRow("missing file") << "missing" << int(WebPanel::State::Blank);
    QTest::newRow("file neither picture nor text") << "binary" << int(WebPanel::State::Blank);
    QTest::newRow("picture over http") << "http-png" << int(WebPanel::State::Image);
    QTest::newRow("page over http") << "http-html" << int(WebPanel::State::Page);
    QTest::newRow("http not found") << "http-404" << int(WebPanel::State::Blank);
    QTest::newRow("nobody listening") << "http-closed" << int(WebPanel::State::Blank);
    QTest::newRow("other scheme") << "ftp" << int(WebPanel::State::Blank);
}

void TestUi::webPanel()
{
    QFETCH(QString, source);
    QFETCH(int, state);

    QTemporaryDir dir;
    // Writes a file into the temporary directory and returns its full path. The directory and its
    // files go away when the test row ends.
    auto write = [&dir](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(QLatin1String(name)));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    // A server is made for every row, but only the http rows set its response or use its address.
    TinyHttp http;
    QString address;
    if (source == "png-path")
        address = write("side.png", pngBytes());
    else if (source == "png-url")
        address = QUrl::fromLocalFile(write("side.png", pngBytes())).toString();
    else if (source == "html-path")
        address = write("banner.html", "<html><body><h1>欢迎</h1></body></html>");
    else if (source == "missing")
        address = dir.filePath(QStringLiteral("none.png"));
    else if (source == "binary")
        address = write("blob.bin", QByteArray("\x00\x01\x02\x03garbage", 11));
    else if (source == "http-png") {
        http.type = "image/png";
        http.body = pngBytes();
        address = http.url("/side.png");
    } else if (source == "http-html") {
        http.type = "text/html; charset=utf-8";
        http.body = "<p>通知</p>";
        address = http.url("/banner.html");
    } else if (source == "http-404") {
        http.status = "404 Not Found";
        http.body = "<p>not found</p>";
        address = http.url("/none.png");
    } else if (source == "http-closed") {
        // This server lives only inside this block. It is destroyed before load, so the port has
        // no listener when the panel connects.
        QTcpServer s;
        s.listen(QHostAddress::LocalHost);
        address = QStringLiteral("http://127.0.0.1:%1/x.png").arg(s.serverPort());
    } else if (source == "ftp") {
        address = QStringLiteral("ftp://127.0.0.1/x.png");
    }

    WebPanel panel;
    panel.resize(97, 600);
    QSignalSpy finished(&panel, &WebPanel::finished);
    panel.load(address);
    // finished may already have been emitted inside load, so the count is checked before waiting,
    // with a 10-second limit.
    QVERIFY(finished.count() > 0 || finished.wait(10000));
    QCOMPARE(int(panel.state()), state);
    // A later empty address clears whatever was shown.
    panel.load(QString());
    QCOMPARE(panel.state(), WebPanel::State::Blank);
}

void TestUi::aboutBoxOpensWebAddressesOnly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("opened");
    QTest::newRow("https") << "https://www.example.com/qlnb/" << "https://www.example.com/qlnb/";
    QTest::newRow("http") << " http://support.example " << "http://support.example";
    QTest::newRow("bare host") << "www.example.com" << "http://www.example.com";
    QTest::newRow("file") << "file:///etc/passwd" << "";
    QTest::newRow("local path") << "/usr/bin/xterm" << "";
    QTest::newRow("other scheme") << "ftp://example.com/x" << "";
    QTest::newRow("javascript") << "javascript:alert(1)" << "";
    QTest::newRow("empty") << "" << "";
}

void TestUi::aboutBoxOpensWebAddressesOnly()
{
    QFETCH(QString, address);
    QFETCH(QString, opened);
    QCOMPARE(qlnb::shell::webAddress(address).toString(), opened);
}

void TestUi::likePatternsTakeTextLiterally()
{
    // Worked example: "C%1" becomes "C[%]1%". %, _ and [ are each wrapped in brackets, and a
    // trailing % makes the pattern a prefix match. Empty input gives "%", which matches
    // everything.
    const std::pair<const char *, const char *> cases[] = {
        {"amxl", "amxl%"}, {"C%1", "C[%]1%"}, {"a_b", "a[_]b%"}, {"[x]", "[[]x]%"}, {"阿莫", "阿莫%"}, {"", "%"},
    };
    for (const auto &[typed, pattern] : cases)
        QCOMPARE(qlnb::ui::likePrefix(typed), std::string(pattern));
}


void TestUi::longWorkKeepsWindowAliveAndBlocksInput()
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("农合查询"));
    auto *button = new QPushButton(QStringLiteral("查询"), &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int clicks = 0;
    connect(button, &QPushButton::clicked, [&] { ++clicks; });

    vv::TVereriVedConnection conn;
    bool ownCallback = false;
    // This callback of the test's own is installed so the test can check that runWithProgress puts
    // it back afterwards.
    conn.OnProgress = [&](double, vv::TTransType) { ownCallback = true; };

    // While the work runs the event loop keeps going: timers fire, the
    // progress window comes up, and a click on the page is dropped.
    int ticks = 0;
    // A 20 ms timer running across the 900 ms of work. At least 10 ticks show that the caller's
    // event loop kept running.
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    bool progressShown = false, modal = false;
    QString progressTitle;
    // A click 100 ms in, while the work runs; it must be dropped.
    QTimer::singleShot(100, &window, [&] { QTest::mouseClick(button, Qt::LeftButton); });
    // At 650 ms the dialog is looked up by object name. Its visibility, modality and title are
    // recorded, and a second click is made, which must also be dropped.
    QTimer::singleShot(650, &window, [&] {
        if (auto *p = window.findChild<QProgressDialog *>(QStringLiteral("queryProgress"))) {
            progressShown = p->isVisible();
            modal = p->windowModality() == Qt::ApplicationModal;
            progressTitle = p->windowTitle();
        }
        QTest::mouseClick(button, Qt::LeftButton);
    });
    std::thread::id workThread;
    // The lambda runs on another thread, as workThread proves, while the calling thread handles
    // events. runWithProgress returns only after the work ends.
    qlnb::ui::runWithProgress(conn, &window, QStringLiteral("农合查询"), [&] {
        workThread = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    });
    tick.stop();
    QVERIFY(workThread != std::this_thread::get_id());
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY(progressShown);
    QVERIFY(modal);
    QCOMPARE(progressTitle, QStringLiteral("农合查询"));
    QCOMPARE(clicks, 0);
    // Afterwards, the progress dialog is gone and no override cursor is left.
    QVERIFY(!window.findChild<QProgressDialog *>(QStringLiteral("queryProgress")));
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // The callback of the connection is its own again, and input works.
    conn.OnProgress(1.0, vv::TTransType::tstRecv);
    QVERIFY(ownCallback);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicks, 1);

    // A failure of the work is raised in the caller, as it was thrown.
    bool caught = false;
    // The exception from the work thread comes out of runWithProgress with its type, code and
    // message intact.
    try {
        qlnb::ui::runWithProgress(conn, &window, QStringLiteral("农合查询"),
                                  [] { throw vv::EVereriVedException("服务器拒绝了查询", 30001, "x"); });
    } catch (const vv::EVereriVedException &e) {
        caught = e.ErrorCode == 30001 && QString::fromUtf8(e.what()) == QStringLiteral("服务器拒绝了查询");
    }
    QVERIFY(caught);
    // The override cursor is cleared on the failure path as well.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

QTEST_MAIN(TestUi)
#include "tst_ui.moc"
