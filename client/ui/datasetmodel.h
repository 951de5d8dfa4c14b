#pragma once
// Shows any dataset (a query result or an in-memory table) in a QTableView:
// one column per visible field, headed by its display label, one row per
// record. The model follows the dataset through DatasetObserver, so a view
// updates when the dataset opens, closes, gains, loses or changes rows.
//
// The dataset must outlive the model, or be detached with setDataset(nullptr)
// before it goes.

#include "vererived/dataset.h"

#include <QAbstractTableModel>

#include <functional>
#include <string_view>
#include <vector>

class QTableView;

namespace qlnb::ui {

class DatasetModel : public QAbstractTableModel, private vv::DatasetObserver {
    Q_OBJECT

public:
    explicit DatasetModel(QObject *parent = nullptr);
    explicit DatasetModel(vv::Dataset *dataset, QObject *parent = nullptr);
    ~DatasetModel() override;

    void setDataset(vv::Dataset *dataset);
    vv::Dataset *dataset() const { return ds_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    /// Index of the dataset field shown in a column, or -1.
    int fieldIndex(int column) const;
    /// Column that shows the named field (letter case ignored), or -1.
    int columnOfField(std::string_view fieldName) const;

signals:
    /// The dataset's current record changed (-1: none).
    void currentRowChanged(int row);

private:
    void datasetReset(vv::Dataset &) override;
    void rowsInserted(vv::Dataset &, int first, int count) override;
    void rowsRemoved(vv::Dataset &, int first, int count) override;
    void rowChanged(vv::Dataset &, int row) override;
    void currentChanged(vv::Dataset &, int row) override;
    void fieldsChanged(vv::Dataset &) override;
    void datasetDestroyed(vv::Dataset &) override;

    void rebuild();
    /// The dataset row behind a model row, or -1. The dataset reports a
    /// change after making it; while the model announces it to its views
    /// (between begin and end), it still presents the rows as they were.
    int sourceRow(int row) const;

    vv::Dataset *ds_ = nullptr;
    std::vector<int> columns_; // field index of each column
    int rows_ = 0;
    enum class Pending { None, Insert, Remove } pending_ = Pending::None;
    int pendingFirst_ = 0;
    int pendingCount_ = 0;
};

/// Grid settings every list of the client uses: whole-row, single
/// selection, no editing in place, no row header.
void setupGrid(QTableView *view);

/// Calls onRow with the grid's current row whenever it changes, by a click
/// or by the keyboard, and on a click on the current row: the row an action
/// of the page works on is the highlighted one, however it was reached.
void onCurrentRow(QTableView *view, QObject *context, std::function<void(int)> onRow);

/// Fits every column's width to its header and contents.
void fitColumnsToContents(QTableView *view);

} // namespace qlnb::ui
