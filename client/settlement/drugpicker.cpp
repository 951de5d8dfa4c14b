/*
 * A floating tool window that lists catalogue rows matching its search box and reports the chosen
 * row by signal. Each change of the box reruns searchCatalogue on ADOQuery1, using the connection
 * and the role set earlier, and the grid shows ADOQuery1 through a DatasetModel. A click on a
 * valid cell or Enter in the grid emits itemChosen with the row. A failed search emits
 * searchFailed instead of letting the error escape.
 */
#include "client/settlement/drugpicker.h"

#include "client/settlement/catalogue.h"
#include "client/ui/datasetmodel.h"
#include "client/ui/qtext.h"
#include "client/ui/query.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QVBoxLayout>

namespace qlnb::settlement {

TForm3::TForm3(vv::TVereriVedConnection &connection, QWidget *parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), connection_(connection)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("信息"));
    setModal(false);
    setFixedSize(817, 373);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    DBGridEh1 = new QTableView(this);
    DBGridEh1->setObjectName(QStringLiteral("DBGridEh1"));
    DBGridEh1->setAccessibleName(QStringLiteral("药品目录"));
    model_ = new ui::DatasetModel(&ADOQuery1, this);
    DBGridEh1->setModel(model_);
    ui::setupGrid(DBGridEh1);
    DBGridEh1->installEventFilter(this);
    layout->addWidget(DBGridEh1, 1);
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(QStringLiteral("检索："), this);
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setMaxLength(ui::kSearchChars);
    label->setBuddy(Edit1);
    row->addWidget(label);
    row->addWidget(Edit1, 1);
    layout->addLayout(row);
    connect(Edit1, &QLineEdit::textChanged, this, &TForm3::Edit1Change);
    connect(DBGridEh1, &QTableView::clicked, this, [this](const QModelIndex &i) {
        if (i.isValid())
            emit itemChosen(i.row());
    });
}

void TForm3::showAt(const QPoint &topLeft, const QString &text)
{
    move(topLeft);
    show();
    raise();
    activateWindow(); // the keys go to the picker's list
    // setText emits textChanged only when the text differs, so an unchanged text is searched by
    // calling Edit1Change directly.
    if (Edit1->text() == text)
        Edit1Change(text); // the same text searches again
    else
        Edit1->setText(text);
    // Focus goes to the grid after the search, so Enter picks the first row, which Edit1Change has
    // selected.
    DBGridEh1->setFocus();
    fitColumns();
}

void TForm3::Edit1Change(const QString &text)
{
    // An empty box changes nothing.
    if (text.trimmed().isEmpty())
        return;
    try {
        // The return value is ignored: for a role without a search, nothing runs and the grid
        // keeps the previous result.
        searchCatalogue(ADOQuery1, connection_, roleType_, ui::toStd(text));
    } catch (const std::exception &e) {
        emit searchFailed(QString::fromUtf8(e.what()));
        return;
    }
    fitColumns();
    if (model_->rowCount() > 0)
        DBGridEh1->selectRow(0);
}

void TForm3::fitColumns()
{
    ui::fitColumnsToContents(DBGridEh1);
}

bool TForm3::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == DBGridEh1 && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Enter on an empty result passes on to the dialog; with rows but no current cell it picks
        // row 0.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && model_->rowCount() > 0) {
            const QModelIndex cur = DBGridEh1->currentIndex();
            emit itemChosen(cur.isValid() ? cur.row() : 0);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qlnb::settlement
