// The template editor driven as a person would: open the invoice template,
// move boxes with the keyboard and the mouse, undo, save; the saved file
// differs only in what was moved, and the client's print shows the move.

#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"
#include "tplpos/designer.h"
#include "tplpos/mainform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QFile>
#include <QGraphicsView>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QAccessible>
#include <QtTest>

#include <clocale>

using tplpos::DesignerWindow;
using tplpos::TForm1;

namespace {

// The template folder of the source tree: moveUndoSaveAndPrint copies the invoice template from
// here into the working folder, and also prints this untouched copy so that it has a position to
// compare against.
const QString kTemplates = QStringLiteral(QLNB_SOURCE_DIR "/templates");

// Gives an empty array when the file cannot be opened, so a file that was never written shows up
// as a failed comparison and not as an exception.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// The left edge, in PDF points, of the first word that is exactly text.
double wordX(const QString &pdf, const QString &text)
{
    // pdftotext -bbox writes one <word> element per word, with its xMin attribute in points; the
    // pattern takes the first word whose whole content equals text, and the text is escaped so
    // that its characters match literally.
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    p.waitForFinished(30000);
    const QString html = QString::fromUtf8(p.readAllStandardOutput());
    QRegularExpression re(QStringLiteral("<word xMin=\"([0-9.]+)\"[^>]*>%1</word>").arg(QRegularExpression::escape(text)));
    auto m = re.match(html);
    // -1 stands for "not found", whether the word is absent or pdftotext gave no output within the
    // 30 seconds; callers check for a value above zero.
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// Compared as QStrings, a failing QCOMPARE prints the UTF-8 text readably instead of raw bytes.
QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

// Two text boxes. Memo1, the box the panel edits, has its values in single
// quotes; Memo2's text holds a line break and, in a path and at its end, the
// two characters backslash and n.
const char kTwoBoxes[] = R"fr3(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport Version="4.3" ScriptLanguage="PascalScript" ScriptText.Text="begin&#13;&#10;&#13;&#10;end.">
  <TfrxReportPage Name="Page1" PaperWidth="210" PaperHeight="297" LeftMargin="10" RightMargin="10" TopMargin="10" BottomMargin="10">
    <TfrxMasterData Name="MasterData1" Height="90" Left="0" Top="20" Width="718.1107">
      <TfrxMemoView Name='Memo1' Left='10' Top='5' Width='200' Height='20' Font.Name='宋体' Font.Height='-13' Font.Style='0' Text='旧文本'/>
      <TfrxMemoView Name="Memo2" Left="10" Top="40" Width="300" Height="40" Text="路径 C:\new\data，第一行&#13;&#10;第二行\n"/>
    </TfrxMasterData>
  </TfrxReportPage>
</TfrxReport>
)fr3";
// Memo2's Text attribute exactly as it stands in kTwoBoxes, with the entity still unexpanded; the
// saved file's raw attribute must equal these bytes.
const char kMemo2RawText[] = R"(路径 C:\new\data，第一行&#13;&#10;第二行\n)";
// The same value as the model holds it: the entity becomes CR LF, while the backslash-n pairs stay
// two characters.
const std::string kMemo2Text = "路径 C:\\new\\data，第一行\r\n第二行\\n";

// Fills the formal invoice with fixed values, among them the slip number SLIP0042 that wordX looks
// for, and returns the PDF path so that the call can be nested inside wordX.
QString printInvoice(const QString &templatePath, const QString &pdf)
{
    report::InvoiceValues v{"城关镇卫生院", "330102000123", "李四", "SLIP0042", "2026-03-05", "12.5", "10", "女"};
    auto r = report::prepare(report::formalInvoice(templatePath.toStdString(), v));
    report::writePdf(*r, pdf);
    return pdf;
}

} // namespace

// Every slot runs with dir_ as its current folder, so the relative name mzfp.fr3 that the form
// opens and saves resolves inside dir_; init removes that file first, so each test decides for
// itself whether a template exists.
class TestTplpos : public QObject {
    Q_OBJECT

private slots:
    // Makes C-library number conversions use a dot for decimals whatever the machine's locale, to
    // match the Left and Top values in the files.
    void initTestCase() { std::setlocale(LC_NUMERIC, "C"); }
    void init()
    {
        QVERIFY(dir_.isValid());
        // QDir::setCurrent can only succeed on a folder that exists, so the temporary folder's
        // validity is checked first.
        QVERIFY(QDir::setCurrent(dir_.path()));
        QFile::remove(QStringLiteral("mzfp.fr3"));
    }
    void mainWindow();
    void moveUndoSaveAndPrint();
    void missingAndDamagedFiles();
    void editsUndoToTheFilesBytes();
    void panelEditReadsBackAsTyped_data();
    void panelEditReadsBackAsTyped();

private:
    // One temporary folder for the whole test object, deleted with it; the PDFs and edit.fr3 are
    // written here as well.
    QTemporaryDir dir_;
};

void TestTplpos::mainWindow()
{
    TForm1 form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(form.size(), QSize(214, 169));
    QCOMPARE(form.Button1->text(), QStringLiteral("修改位置"));
    // A screen reader is told of a window named by its caption, as it is of
    // the designer (a dialog).
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&form);
    // queryAccessibleInterface can return null, so the pointer is checked before it is used.
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::Window);
    QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Form1"));
}

void TestTplpos::moveUndoSaveAndPrint()
{
    // QFile::copy will not overwrite an existing file; init has removed mzfp.fr3, so the copy can
    // succeed.
    QVERIFY(QFile::copy(kTemplates + "/mzfp.fr3", QStringLiteral("mzfp.fr3")));
    const QByteArray original = readAll(QStringLiteral("mzfp.fr3"));
    TForm1 form;
    int runs = 0;
    // Button1's click passes the designer to this callback; runs proves that it was called exactly
    // once.
    form.runDesigner = [&](DesignerWindow &d) {
        ++runs;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QGraphicsView *view = d.view();
        // The names are written in mixed case (memo9, MEMO10, Memo9 in the file), so item and find
        // are expected to match names without regard to case.
        tplpos::BoxItem *slip = d.item(QStringLiteral("memo9"));
        tplpos::BoxItem *name = d.item(QStringLiteral("MEMO10"));
        QVERIFY(slip && name);
        const report::ReportObject before9 = *d.templateModel().find("memo9");
        const report::ReportObject before10 = *d.templateModel().find("memo10");

        // Keyboard: two steps of 1 mm right, one of 0.1 mm down.
        d.select(slip);
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Right);
        QTest::keyClick(view, Qt::Key_Right);
        QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(d.undoStack()->count(), 3);
        const report::ReportObject &moved9 = *d.templateModel().find("memo9");
        QVERIFY(qAbs(moved9.left - (before9.left + 2 * report::kPxPerMm)) < 1e-4);
        QVERIFY(qAbs(moved9.top - (before9.top + 0.1 * report::kPxPerMm)) < 1e-4);
        // A trailing " *" in the title marks the template as unsaved.
        QVERIFY(d.windowTitle().endsWith(QLatin1String(" *")));

        // Mouse: drag the name box 40 pixels right and 20 down.
        const QPoint start = view->mapFromScene(d.boxSceneRect(name).topLeft() + QPointF(10, 10));
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, start);
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(20, 10)), view->viewport()->mapToGlobal(QPointF(start + QPoint(20, 10))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        QMouseEvent move2(QEvent::MouseMove, QPointF(start + QPoint(40, 20)), view->viewport()->mapToGlobal(QPointF(start + QPoint(40, 20))),
                          Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move2);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, start + QPoint(40, 20));
        // The whole drag, both moves included, makes up one undo command.
        QCOMPARE(d.undoStack()->count(), 4);
        // m11 is the view's horizontal scale: 40 viewport pixels are 40 / scale model units, for
        // example 20 at a scale of 2.
        const double scale = view->transform().m11();
        QVERIFY2(qAbs(d.templateModel().find("memo10")->left - (before10.left + 40 / scale)) < 1e-3,
                 qPrintable(QString::number(d.templateModel().find("memo10")->left)));

        // Undo the drag and the last nudge: memo10 is back where it was.
        d.undoStack()->undo();
        d.undoStack()->undo();
        QCOMPARE(d.templateModel().find("memo10")->left, before10.left);
        QCOMPARE(d.templateModel().find("memo10")->top, before10.top);
        // The top is compared with a tolerance because adding and then subtracting 0.1 mm in
        // floating point need not give back the same bits.
        QVERIFY(qAbs(d.templateModel().find("memo9")->top - before9.top) < 1e-9);

        if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
            d.grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("tplpos.png"));

        // Ctrl+S saves, and a clean undo stack shows the designer counts the file as saved.
        QTest::keyClick(&d, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(d.undoStack()->isClean());
        d.close();
    };
    form.Button1->click();
    QCOMPARE(runs, 1);

    // Saved: only memo9's Left changed, in the file's own number style.
    const QByteArray saved = readAll(QStringLiteral("mzfp.fr3"));
    QVERIFY(saved != original);
    report::Template reread = report::Template::load("mzfp.fr3");
    const report::ReportObject &memo9 = *reread.find("memo9");
    const QByteArray oldLeft = "Left=\"" +
        QByteArray::fromStdString(report::Template::formatNumber(memo9.left - 2 * report::kPxPerMm, '.')) + "\"";
    const QByteArray newLeft = "Left=\"" + QByteArray::fromStdString(report::Template::formatNumber(memo9.left, '.')) + "\"";
    // The search starts at Memo9's Name attribute, so the first Left after it is taken to be
    // Memo9's own.
    const qsizetype at = saved.indexOf("Name=\"Memo9\"");
    QVERIFY(at > 0);
    QByteArray restored = saved;
    restored.replace(saved.indexOf(newLeft, at), newLeft.size(), oldLeft);
    QCOMPARE(restored, original);

    // Printed by the client's filler, the slip number stands 2 mm further right.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    const double x0 = wordX(printInvoice(kTemplates + "/mzfp.fr3", dir_.filePath("before.pdf")), "SLIP0042");
    const double x1 = wordX(printInvoice(QStringLiteral("mzfp.fr3"), dir_.filePath("after.pdf")), "SLIP0042");
    QVERIFY(x0 > 0 && x1 > 0);
    // 2 mm is 2 * 72 / 25.4, about 5.67 points; a tolerance of 0.3 points allows for text
    // placement in the PDF.
    QVERIFY2(qAbs((x1 - x0) - 2 * 72 / 25.4) < 0.3, qPrintable(QStringLiteral("%1 -> %2").arg(x0).arg(x1)));
}

// With no mzfp.fr3, the designer opens on an empty A4 page; save asks for a path, appends .fr3 to
// "new", and the file it writes must load without throwing.
void TestTplpos::missingAndDamagedFiles()
{
    TForm1 form;
    QStringList errors;
    form.showError = [&](const QString &t) { errors << t; };
    bool opened = false;
    form.runDesigner = [&](DesignerWindow &d) {
        opened = true;
        // An empty A4 report; saving asks where.
        const report::ReportPage &p = d.templateModel().pages().at(0);
        QCOMPARE(p.paperWidth, 210.0);
        QCOMPARE(p.leftMargin, 10.0);
        QVERIFY(p.bands.empty());
        d.askSavePath = [&] { return dir_.filePath("new"); };
        QVERIFY(d.save());
        QVERIFY(QFile::exists(dir_.filePath("new.fr3")));
        report::Template::load(dir_.filePath("new.fr3").toStdString());
    };
    form.Button1->click();
    QVERIFY(opened);
    QVERIFY(errors.isEmpty());

    // A truncated template: the designer is not opened, exactly one error names the file, and the
    // form is still usable.
    QFile f(QStringLiteral("mzfp.fr3"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<TfrxReport><TfrxReportPage>");
    f.close();
    opened = false;
    form.Button1->click();
    QVERIFY(!opened);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains(QStringLiteral("mzfp.fr3")) && errors[0].contains(QStringLiteral("已损坏")), qPrintable(errors[0]));
    QVERIFY(form.isEnabled());
}

void TestTplpos::editsUndoToTheFilesBytes()
{
    // Sample 03 has positions with eight decimals and boxes with their own
    // fonts; the default slip has boxes without text.
    const QString sample = QStringLiteral(QLNB_SAMPLES_DIR "/fr3/03_v4.7.18_wholesale-receipt-58mm.fr3");
    // The sample is used when present; otherwise the default slip template is used.
    const QString file = QFile::exists(sample) ? sample : kTemplates + "/mzjsd.fr3";
    QVERIFY(QFile::copy(file, QStringLiteral("mzfp.fr3")));
    const QByteArray original = readAll(QStringLiteral("mzfp.fr3"));
    TForm1 form;
    form.runDesigner = [&](DesignerWindow &d) {
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        report::Template &t = d.templateModel();
        // Every text box: text, font, bold and alignment changed through
        // the panel, then everything undone.
        int edits = 0;
        for (const auto &page : t.pages())
            for (const auto &band : page.bands)
                for (const auto &o : band.objects) {
                    if (o.kind != report::ObjectKind::Memo || edits >= 6)
                        continue;
                    tplpos::BoxItem *item = d.item(QString::fromStdString(o.name));
                    d.select(item);
                    auto *text = d.findChild<QLineEdit *>(QStringLiteral("textEdit"));
                    auto *bold = d.findChild<QCheckBox *>(QStringLiteral("boldEdit"));
                    auto *size = d.findChild<QSpinBox *>(QStringLiteral("sizeEdit"));
                    auto *align = d.findChild<QComboBox *>(QStringLiteral("alignEdit"));
                    auto *left = d.findChild<QDoubleSpinBox *>(QStringLiteral("leftEdit"));
                    text->setText(QStringLiteral("新文本"));
                    emit text->editingFinished();
                    bold->toggle();
                    size->setValue(size->value() + 3);
                    // The alignment cycles through the combo's four entries, wrapping from the
                    // last back to the first.
                    align->setCurrentIndex((align->currentIndex() + 1) % 4);
                    left->setValue(left->value() + 1.5);
                    ++edits;
                }
        QVERIFY(edits > 0);
        QVERIFY(t.serialize() != original.toStdString());
        // Once everything is undone, serializing must give the original bytes, including positions
        // with eight decimals.
        while (d.undoStack()->canUndo())
            d.undoStack()->undo();
        QCOMPARE(QByteArray::fromStdString(t.serialize()), original);

        // A value typed but not yet committed is not lost on closing: the
        // designer asks, and saves when told to.
        d.undoStack()->setClean();
        tplpos::BoxItem *first = nullptr;
        for (const auto &band : t.pages().at(0).bands)
            for (const auto &o : band.objects)
                if (!first && o.kind == report::ObjectKind::Memo)
                    first = d.item(QString::fromStdString(o.name));
        d.select(first);
        auto *text = d.findChild<QLineEdit *>(QStringLiteral("textEdit"));
        text->setFocus();
        text->setText(QStringLiteral("未提交"));
        QStringList asked;
        d.askYesNoCancel = [&](const QString &q) {
            asked << q;
            return 1;
        };
        d.close();
        QCOMPARE(asked, QStringList{QStringLiteral("模板已修改，是否保存？")});
    };
    form.Button1->click();
    QVERIFY(readAll(QStringLiteral("mzfp.fr3")).contains("未提交"));
}

// In the text field a backslash followed by n becomes a CR LF line break and a doubled backslash
// one backslash; for example, typing a doubled backslash and then n saves a single backslash and
// n; the font field takes what is typed literally.
void TestTplpos::panelEditReadsBackAsTyped_data()
{
    QTest::addColumn<QString>("field");    // the panel's field typed into
    QTest::addColumn<QString>("typed");    // what is typed there
    QTest::addColumn<QString>("expected"); // the value the saved file then holds

    const QString text = QStringLiteral("textEdit"), font = QStringLiteral("fontEdit");
    QTest::newRow("text: backslash-n is not a line break")
        << text << QStringLiteral("备注\\\\n不换行") << QStringLiteral("备注\\n不换行");
    QTest::newRow("text: backslashes") << text << QStringLiteral("C:\\\\合作医疗\\\\") << QStringLiteral("C:\\合作医疗\\");
    QTest::newRow("text: line break") << text << QStringLiteral("第一行\\n第二行") << QStringLiteral("第一行\r\n第二行");
    QTest::newRow("text: single quote") << text << QStringLiteral("it's '甲'") << QStringLiteral("it's '甲'");
    QTest::newRow("text: double quote") << text << QStringLiteral("他说\"好\"") << QStringLiteral("他说\"好\"");
    QTest::newRow("text: ampersand") << text << QStringLiteral("A & B &amp; C") << QStringLiteral("A & B &amp; C");
    QTest::newRow("text: less-than") << text << QStringLiteral("x < 1 </TfrxMemoView>") << QStringLiteral("x < 1 </TfrxMemoView>");
    QTest::newRow("text: CJK") << text << QStringLiteral("县新农合办公室") << QStringLiteral("县新农合办公室");
    QTest::newRow("font: single quote") << font << QStringLiteral("Tom's Hand") << QStringLiteral("Tom's Hand");
    QTest::newRow("font: quote, ampersand") << font << QStringLiteral("A&B \"C\" <D>") << QStringLiteral("A&B \"C\" <D>");
    QTest::newRow("font: CJK") << font << QStringLiteral("仿宋_GB2312") << QStringLiteral("仿宋_GB2312");
}

void TestTplpos::panelEditReadsBackAsTyped()
{
    // One value of Memo1 typed in the panel, after Memo2 was moved through
    // the panel: saved and read again, Memo1 holds exactly what was typed
    // and shows it again as typed; Memo2's text is the file's own bytes.
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    const QString path = dir_.filePath(QStringLiteral("edit.fr3"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The template is written without the terminating NUL of the array.
        QVERIFY(f.write(kTwoBoxes) == qint64(sizeof kTwoBoxes - 1));
    }
    double movedLeft = 0;
    {
        // The designer lives in its own block, so it is gone before the file is read again.
        DesignerWindow d(report::Template::load(path.toStdString()));
        auto *edit = d.findChild<QLineEdit *>(field);
        auto *text = d.findChild<QLineEdit *>(QStringLiteral("textEdit"));
        auto *left = d.findChild<QDoubleSpinBox *>(QStringLiteral("leftEdit"));
        QVERIFY(edit && text && left);

        d.select(d.item(QStringLiteral("Memo2")));
        // Moving Memo2 is one command; finishing the text field while it shows Memo2's unchanged
        // text must add none, so the count stays 1.
        left->setValue(left->value() + 1);
        emit text->editingFinished(); // the text field left as shown
        QCOMPARE(d.undoStack()->count(), 1);
        movedLeft = d.templateModel().find("memo2")->left;
        QVERIFY(movedLeft > 10);
        QCOMPARE(qs(d.templateModel().find("memo2")->text), qs(kMemo2Text));
        // The panel shows each backslash doubled and CR LF as backslash-n, so that the display
        // reads back to the same value.
        QCOMPARE(text->text(), QStringLiteral("路径 C:\\\\new\\\\data，第一行\\n第二行\\\\n"));

        d.select(d.item(QStringLiteral("Memo1")));
        edit->setText(typed);
        emit edit->editingFinished();
        QCOMPARE(d.undoStack()->count(), 2);
        QVERIFY(d.save());
    }

    // The reread is wrapped so that a parse error fails the test with its message.
    std::optional<report::Template> reread;
    try {
        reread = report::Template::load(path.toStdString());
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    const report::ReportObject *memo1 = reread->find("memo1");
    const report::ReportObject *memo2 = reread->find("memo2");
    QVERIFY(memo1 && memo2);
    const bool isText = field == QLatin1String("textEdit");
    // The edited field holds the expected value; the other field keeps its value from kTwoBoxes.
    QCOMPARE(qs(isText ? memo1->text : memo1->font.name), expected);
    QCOMPARE(qs(isText ? memo1->font.name : memo1->text), isText ? QStringLiteral("宋体") : QStringLiteral("旧文本"));
    QVERIFY(qAbs(memo2->left - movedLeft) < 1e-6);
    QCOMPARE(qs(memo2->text), qs(kMemo2Text));
    // rawValue gives the attribute's undecoded bytes: Memo2 was moved, yet its Text was written
    // back unchanged.
    const auto raw = reread->document().rawValue(memo2->element, "Text");
    QVERIFY(raw);
    QCOMPARE(QByteArray(raw->data(), static_cast<qsizetype>(raw->size())), QByteArray(kMemo2RawText));

    // Opened again, the panel shows the value as it was typed.
    DesignerWindow again(std::move(*reread));
    again.select(again.item(QStringLiteral("Memo1")));
    QCOMPARE(again.findChild<QLineEdit *>(field)->text(), typed);
}

QTEST_MAIN(TestTplpos)
#include "tst_tplpos.moc"
