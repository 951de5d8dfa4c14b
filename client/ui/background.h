#pragma once
// Long statements without a frozen window. The data-layer calls of a query
// run on a worker thread while the window keeps painting behind a busy
// cursor and a progress window that blocks every other input and follows
// the reply as it arrives.

#include <QString>

#include <functional>

class QWidget;

namespace vv {
class TVereriVedConnection;
}

namespace qlnb::ui {

/// Runs work on a worker thread and returns when it is done; an exception of
/// work is raised again here. work may only call the data layer (queries of
/// conn): no widget, and no model showing a dataset that work fills. The
/// progress window appears when work takes longer than a moment.
void runWithProgress(vv::TVereriVedConnection &conn, QWidget *parent, const QString &title,
                     const std::function<void()> &work);

} // namespace qlnb::ui
