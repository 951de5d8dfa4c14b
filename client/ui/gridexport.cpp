/*
 * Exports what a grid shows to an .xls file. It first checks that the dataset has records and asks
 * for a file name. It then collects the visible columns in their on-screen order and writes every
 * row through report::XlsWriter under a progress window that can be cancelled. For a DatasetModel,
 * cells come from the stored dataset values and number fields are marked numeric; for any other
 * model they are the display text. Declining a name, cancelling or a failed write all return an
 * empty path.
 */
#include "client/ui/gridexport.h"

#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "report/xlswriter.h"
#include "vererived/dataset.h"

#include <QHeaderView>
#include <QProgressDialog>
#include <QTableView>

#include <vector>

namespace qlnb::ui {

QString exportFileName(const QString &chosen)
{
    // Case is ignored, so a.XLS is kept unchanged while a becomes a.xls.
    return chosen.endsWith(QLatin1String(".xls"), Qt::CaseInsensitive) ? chosen : chosen + QLatin1String(".xls");
}

QString exportGrid(const QTableView &grid, const vv::Dataset *source, Dialogs &dialogs, QWidget *parent)
{
    if (!source || !source->Active() || source->RecordCount() < 1) {
        dialogs.message(parent, QStringLiteral("没有数据被导出!"));
        return {};
    }
    const QString chosen = dialogs.saveFileName(parent, QStringLiteral("Execl File (*.xls)"));
    if (chosen.isEmpty())
        return {};
    const QString path = exportFileName(chosen);

    const QAbstractItemModel *model = grid.model();
    const auto *datasetModel = qobject_cast<const DatasetModel *>(model);
    const QHeaderView *header = grid.horizontalHeader();
    std::vector<int> columns;
    std::vector<report::XlsColumn> xlsColumns;
    // Stepping through visual positions and mapping each one to its logical column keeps the order
    // the person set by dragging headers. Hidden columns are skipped.
    for (int visual = 0; model && visual < header->count(); ++visual) {
        const int col = header->logicalIndex(visual);
        if (col < 0 || grid.isColumnHidden(col))
            continue;
        columns.push_back(col);
        report::XlsColumn c;
        c.title = model->headerData(col, Qt::Horizontal).toString().toStdString();
        const int field = datasetModel ? datasetModel->fieldIndex(col) : -1;
        // The flag comes from the field's data type, not from the cells, so it is set only when
        // the model is a DatasetModel.
        c.numeric = field >= 0 && vv::isNumericType(datasetModel->dataset()->FieldAt(field).DataType());
        // Screen pixels to characters of about 7 pixels.
        c.widthChars = std::max(4.0, grid.columnWidth(col) / 7.0);
        // For example, a 140-pixel column becomes 20 characters, and a 21-pixel one becomes 3,
        // which is raised to the minimum of 4.
        xlsColumns.push_back(std::move(c));
    }
    const int rows = model ? model->rowCount() : 0;
    // A year of a county is hundreds of thousands of rows: a progress window
    // after a moment, which can stop the export (nothing is written then).
    QProgressDialog progress(QStringLiteral("正在导出……"), QStringLiteral("停止"), 0, rows, parent);
    progress.setWindowTitle(QStringLiteral("导出到Execl"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    try {
        report::XlsWriter writer(std::move(xlsColumns), "数据");
        std::vector<std::string> values(columns.size());
        for (int r = 0; r < rows; ++r) {
            // The label, the value and the cancel check are updated only every 2000 rows, so the
            // event handling inside setValue costs little on long lists.
            if (r % 2000 == 0) {
                progress.setLabelText(QStringLiteral("正在导出第 %1 行，共 %2 行……").arg(r + 1).arg(rows));
                progress.setValue(r);
                // Cancelling returns before save, so no file is written.
                if (progress.wasCanceled())
                    return {};
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const int field = datasetModel ? datasetModel->fieldIndex(columns[i]) : -1;
                if (field >= 0) {
                    // The stored value, not its screen form, so numbers keep every digit.
                    const vv::Variant v = datasetModel->dataset()->valueAt(r, field);
                    values[i] = v.isNull() ? std::string() : v.toString();
                } else {
                    // Without a dataset field behind the column, the cell's display text is
                    // exported as it is.
                    values[i] = model->data(model->index(r, columns[i])).toString().toStdString();
                }
            }
            writer.addRow(values);
        }
        progress.setLabelText(QStringLiteral("正在写入文件……"));
        // The value stops at rows - 1 so the window stays open with the writing label while save
        // runs. Reaching the maximum would reset and hide it.
        progress.setValue(rows - 1);
        writer.save(path.toStdString());
        progress.setValue(rows);
    } catch (const std::exception &e) {
        // Only the exception's own text is shown here, not the describeException wording, and the
        // caller gets an empty path.
        dialogs.error(parent, errorCaption(), QString::fromUtf8(e.what()));
        return {};
    }
    // The returned path includes any .xls suffix that exportFileName added.
    return path;
}

} // namespace qlnb::ui
