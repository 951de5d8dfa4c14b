/*
 * Drives a type-ahead search. Each text change in the box reopens query_ with the typed prefix,
 * points the DatasetModel at it, shows only the configured columns and places the list just under
 * the box. A click moves the query to that row, writes its text into the box and reports its key.
 * The model is detached from the query before each reopen, on detach and on destruction.
 */
#include "client/ui/lookupbox.h"

#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/qtext.h"
#include "client/ui/query.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>

#include <algorithm>

namespace qlnb::ui {

LookupQuery drugLookup(int rows)
{
    return {sql::lookup::Kind::Drug, {"mc1", "gg", "dw"}, "bm", "bm", rows};
}

LookupQuery institutionLookup(int rows)
{
    return {sql::lookup::Kind::Institution, {"czybm", "ddmc"}, "czybm", "czybm", rows};
}

LookupBox::LookupBox(vv::TVereriVedConnection &connection, Dialogs &dialogs, QLineEdit *box, QTableView *list,
                     LookupQuery lookup, QWidget *page)
    : QObject(page), dialogs_(dialogs), box_(box), list_(list), lookup_(std::move(lookup)), page_(page)
{
    query_.Connection = &connection;
    // Typed text is capped at kSearchChars: a larger limit on the box is lowered, a smaller one is
    // kept.
    if (box_->maxLength() > kSearchChars)
        box_->setMaxLength(kSearchChars);
    model_ = new DatasetModel(&query_, this);
    list_->setModel(model_);
    setupGrid(list_);
    list_->horizontalHeader()->hide();
    list_->hide();
    connect(box_, &QLineEdit::textChanged, this, &LookupBox::search);
    connect(list_, &QTableView::clicked, this, [this](const QModelIndex &i) { picked(i.row()); });
}

LookupBox::~LookupBox()
{
    model_->setDataset(nullptr);
}

void LookupBox::detach()
{
    model_->setDataset(nullptr);
    list_->hide();
}

void LookupBox::search(const QString &text)
{
    // Detaching the partner lookup first keeps one list from covering the other on the page.
    if (other)
        other->detach();
    if (text.trimmed().isEmpty()) {
        list_->hide();
        return;
    }
    guarded(dialogs_, page_, [&] {
        model_->setDataset(nullptr);
        query_.Close();
        setStatement(query_, sql::lookup::search(lookup_.kind));
        // Every parameter of the search is the typed prefix.
        const std::string pattern = likePrefix(toStd(text.trimmed()));
        for (int i = 0; i < query_.Parameters.Count(); ++i)
            query_.Parameters.Items(i).setValue(vv::Variant(pattern));
        query_.Open();
        model_->setDataset(&query_);
        for (int c = 0; c < model_->columnCount(); ++c) {
            const int field = model_->fieldIndex(c);
            // A column with no dataset field gets an empty name and is hidden unless shown lists
            // an empty name.
            const std::string name = field >= 0 ? query_.FieldAt(field).FieldName() : std::string();
            list_->setColumnHidden(c, std::find(lookup_.shown.begin(), lookup_.shown.end(), name) == lookup_.shown.end());
        }
        fitColumnsToContents(list_);
        const int width = std::max(box_->width(), 360);
        // Placed under the box in page coordinates, at least 360 pixels wide and tall enough for
        // lookup_.rows rows of 22 pixels plus 4, so 5 rows give 114.
        list_->setGeometry(QRect(box_->mapTo(page_, QPoint(0, box_->height())), QSize(width, lookup_.rows * 22 + 4)));
        list_->show();
        list_->raise();
    });
}

void LookupBox::picked(int row)
{
    // A click is ignored when the query is not open or cannot move to that row.
    if (!query_.Active() || !query_.MoveTo(row))
        return;
    {
        // The text written is the pick itself: no new search.
        const QSignalBlocker block(box_);
        box_->setText(toQ(query_.FieldByName(lookup_.textColumn).AsString()));
    }
    list_->hide();
    // The key is read from the same current row as the text.
    emit keyPicked(toQ(query_.FieldByName(lookup_.keyColumn).AsString()));
}

} // namespace qlnb::ui
