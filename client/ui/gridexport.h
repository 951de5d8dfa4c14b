#pragma once
// Exporting a grid to a spreadsheet file (.xls): the visible columns in
// screen order with their titles, then every row. Columns of numeric fields
// are written as numbers; every other column as text, so numbers written
// with leading zeros (certificate numbers, codes) stay as they are.

#include <QString>

class QTableView;
class QWidget;

namespace vv {
class Dataset;
}

namespace qlnb::ui {

class Dialogs;

/// The name the file is written under: the chosen path, with ".xls"
/// appended unless it already ends so (any letter case).
QString exportFileName(const QString &chosen);

/// Exports the grid that shows source. An empty (or closed) source gives
/// "没有数据被导出!" and no dialog; otherwise the save dialog asks for the
/// file (nothing happens when it is cancelled). A file that cannot be
/// written is reported in an error box and any older file of that name is
/// left as it was. Returns the file written, or empty.
QString exportGrid(const QTableView &grid, const vv::Dataset *source, Dialogs &dialogs, QWidget *parent);

} // namespace qlnb::ui
