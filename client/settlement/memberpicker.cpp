/*
 * A non-modal, always-on-top dialog that shows a members dataset it does not own and reports the
 * picked row through memberChosen. showMembers attaches the dataset, fits the columns, selects the
 * first row, then centres, raises and focuses the window. clearMembers detaches the dataset again.
 */
#include "client/settlement/memberpicker.h"

#include "client/ui/datasetmodel.h"
#include "client/ui/windowutil.h"

#include <QKeyEvent>
#include <QTableView>
#include <QVBoxLayout>

namespace qlnb::settlement {

TForm2::TForm2(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("参合人员信息"));
    setModal(false);
    resize(636, 348);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    DBGridEh1 = new QTableView(this);
    DBGridEh1->setObjectName(QStringLiteral("DBGridEh1"));
    DBGridEh1->setAccessibleName(QStringLiteral("参合人员"));
    // Built without a dataset; rows appear only after showMembers.
    model_ = new ui::DatasetModel(this);
    DBGridEh1->setModel(model_);
    ui::setupGrid(DBGridEh1);
    DBGridEh1->installEventFilter(this);
    layout->addWidget(DBGridEh1);
    connect(DBGridEh1, &QTableView::clicked, this, [this](const QModelIndex &i) {
        if (i.isValid())
            emit memberChosen(i.row());
    });
}

void TForm2::showMembers(vv::Dataset *members)
{
    model_->setDataset(members);
    ui::fitColumnsToContents(DBGridEh1);
    if (model_->rowCount() > 0)
        DBGridEh1->selectRow(0);
    ui::centreOnScreen(this);
    show();
    raise();
    activateWindow();
    DBGridEh1->setFocus();
}

void TForm2::clearMembers()
{
    model_->setDataset(nullptr);
}

bool TForm2::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == DBGridEh1 && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Enter picks the current row, or row 0 when no cell is current. The key is consumed, so
        // the dialog's own key handling never sees it.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            const QModelIndex cur = DBGridEh1->currentIndex();
            emit memberChosen(cur.isValid() ? cur.row() : 0);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qlnb::settlement
