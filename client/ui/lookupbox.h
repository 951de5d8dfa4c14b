#pragma once
// A box that searches as the person types: every change runs a prefix
// search ("like" on up to three columns, the typed text taken literally)
// and shows the hits in a list under the box; a click writes the row's text
// into the box, hides the list and reports the row's key.

#include "client/ui/query.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QTableView;
class QWidget;

namespace qlnb::ui {

class DatasetModel;
class Dialogs;

struct LookupQuery {
    sql::lookup::Kind kind;               ///< the search statement
    std::vector<std::string> shown;       ///< columns the list shows
    std::string textColumn;               ///< written into the box on a pick
    std::string keyColumn;                ///< reported on a pick
    int rows = 5;                         ///< rows the list shows
};

/// The drug catalogue by code, pinyin initials or name: shows name,
/// pack size and unit; the box takes the code.
LookupQuery drugLookup(int rows);
/// Institutions by code, pinyin initials or name: the box takes the code.
LookupQuery institutionLookup(int rows);

class LookupBox : public QObject {
    Q_OBJECT

public:
    LookupBox(vv::TVereriVedConnection &connection, Dialogs &dialogs, QLineEdit *box, QTableView *list,
              LookupQuery lookup, QWidget *page);
    ~LookupBox() override;

    void search(const QString &text);
    void picked(int row);
    /// Empties and hides the list.
    void detach();
    /// Another lookup of the page: detached whenever this one searches.
    LookupBox *other = nullptr;

signals:
    /// A row was picked: its key.
    void keyPicked(const QString &key);

private:
    Dialogs &dialogs_;
    QLineEdit *box_;
    QTableView *list_;
    LookupQuery lookup_;
    QWidget *page_;
    Query query_{"ADOQuery"};
    DatasetModel *model_;
};

} // namespace qlnb::ui
