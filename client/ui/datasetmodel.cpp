#include "client/ui/datasetmodel.h"

#include "client/ui/qtext.h"
#include "common/format.h"

#include <QHeaderView>
#include <QTableView>

#include <memory>
#include <utility>

namespace qlnb::ui {

DatasetModel::DatasetModel(QObject *parent) : QAbstractTableModel(parent) {}

DatasetModel::DatasetModel(vv::Dataset *dataset, QObject *parent) : QAbstractTableModel(parent)
{
    setDataset(dataset);
}

DatasetModel::~DatasetModel()
{
    if (ds_)
        ds_->removeObserver(this);
}

void DatasetModel::setDataset(vv::Dataset *dataset)
{
    if (dataset == ds_)
        return;
    beginResetModel();
    if (ds_)
        ds_->removeObserver(this);
    ds_ = dataset;
    if (ds_)
        ds_->addObserver(this);
    rebuild();
    endResetModel();
}

void DatasetModel::datasetDestroyed(vv::Dataset &)
{
    ds_ = nullptr; // what is left of it must not be asked for anything
    beginResetModel();
    rebuild();
    endResetModel();
}

void DatasetModel::rebuild()
{
    columns_.clear();
    rows_ = 0;
    pending_ = Pending::None;
    if (!ds_ || !ds_->Active())
        return;
    for (int i = 0; i < ds_->FieldCount(); ++i)
        if (ds_->FieldAt(i).Visible())
            columns_.push_back(i);
    rows_ = ds_->RecordCount();
}

int DatasetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int DatasetModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

int DatasetModel::fieldIndex(int column) const
{
    if (column < 0 || column >= static_cast<int>(columns_.size()))
        return -1;
    return columns_[static_cast<size_t>(column)];
}

int DatasetModel::columnOfField(std::string_view fieldName) const
{
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c] < ds_->FieldCount() && common::equalsIgnoreCase(ds_->FieldAt(columns_[c]).FieldName(), fieldName))
            return static_cast<int>(c);
    return -1;
}

int DatasetModel::sourceRow(int row) const
{
    switch (pending_) {
    case Pending::None:
        return row;
    case Pending::Insert: // the new rows are not announced yet
        return row < pendingFirst_ ? row : row + pendingCount_;
    case Pending::Remove: // the removed rows are still announced
        if (row < pendingFirst_)
            return row;
        if (row < pendingFirst_ + pendingCount_)
            return -1;
        return row - pendingCount_;
    }
    return -1;
}

QVariant DatasetModel::data(const QModelIndex &index, int role) const
{
    if (!ds_ || !index.isValid() || index.row() >= rows_ || index.column() >= columnCount())
        return {};
    if (role != Qt::DisplayRole && role != Qt::TextAlignmentRole && role != Qt::ToolTipRole)
        return {};
    const int row = sourceRow(index.row());
    const int field = columns_[static_cast<size_t>(index.column())];
    if (row < 0 || row >= ds_->RecordCount() || field >= ds_->FieldCount())
        return {};
    try {
        const vv::Variant v = ds_->valueAt(row, field);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment((v.isNumber() ? Qt::AlignRight : Qt::AlignLeft)
                                                     | Qt::AlignVCenter));
        return toQ(v.toString());
    } catch (const std::exception &) {
        // A value that cannot be read shows as an empty cell; the model is
        // read by views inside paint events, where nothing may throw.
        return {};
    }
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Vertical)
        return section + 1;
    const int field = fieldIndex(section);
    if (!ds_ || field < 0 || field >= ds_->FieldCount())
        return {};
    return toQ(ds_->FieldAt(field).DisplayLabel());
}

Qt::ItemFlags DatasetModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

void DatasetModel::datasetReset(vv::Dataset &)
{
    beginResetModel();
    rebuild();
    endResetModel();
}

void DatasetModel::fieldsChanged(vv::Dataset &)
{
    beginResetModel();
    rebuild();
    endResetModel();
}

void DatasetModel::rowsInserted(vv::Dataset &, int first, int count)
{
    if (count <= 0 || columns_.empty() || first < 0 || first > rows_) {
        datasetReset(*ds_);
        return;
    }
    pending_ = Pending::Insert;
    pendingFirst_ = first;
    pendingCount_ = count;
    beginInsertRows(QModelIndex(), first, first + count - 1);
    pending_ = Pending::None;
    rows_ += count;
    endInsertRows();
}

void DatasetModel::rowsRemoved(vv::Dataset &, int first, int count)
{
    if (count <= 0 || first < 0 || first + count > rows_) {
        datasetReset(*ds_);
        return;
    }
    pending_ = Pending::Remove;
    pendingFirst_ = first;
    pendingCount_ = count;
    beginRemoveRows(QModelIndex(), first, first + count - 1);
    pending_ = Pending::None;
    rows_ -= count;
    endRemoveRows();
}

void DatasetModel::rowChanged(vv::Dataset &, int row)
{
    if (row < 0 || row >= rows_ || columns_.empty())
        return;
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void DatasetModel::currentChanged(vv::Dataset &, int row)
{
    emit currentRowChanged(row);
}

void setupGrid(QTableView *view)
{
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    // Compact rows of one fixed height: a list shows as many rows as it can,
    // and a view of hundreds of thousands of rows never measures them.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setHighlightSections(false);
    // Fitting a column measures the rows in view and at most 1000 others,
    // however long the list.
    view->horizontalHeader()->setResizeContentsPrecision(1000);
    view->setAlternatingRowColors(true);
    view->setWordWrap(false);
    // Tab leaves the list for the next control, as in every other box;
    // the arrow keys move within it.
    view->setTabKeyNavigation(false);
}

void onCurrentRow(QTableView *view, QObject *context, std::function<void(int)> onRow)
{
    // The row a change of the current row handled last: the click that made
    // it current is not handled again, a later click on it is.
    auto changedTo = std::make_shared<int>(-1);
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, context,
                     [changedTo, onRow](const QModelIndex &current, const QModelIndex &previous) {
                         // A first current row that the list takes by
                         // itself (when it gets the focus) is nobody's
                         // choice; a click on it still counts.
                         if (!current.isValid() || !previous.isValid())
                             return;
                         *changedTo = current.row();
                         onRow(current.row());
                     });
    QObject::connect(view, &QAbstractItemView::clicked, context, [changedTo, onRow](const QModelIndex &i) {
        if (!i.isValid())
            return;
        if (std::exchange(*changedTo, -1) == i.row())
            return;
        onRow(i.row());
    });
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, context, [changedTo] { *changedTo = -1; });
}

void fitColumnsToContents(QTableView *view)
{
    view->resizeColumnsToContents();
}

} // namespace qlnb::ui
