#pragma once
// What the pages and pop-up windows use of the main window: the one server
// connection, the session, the configuration and the message boxes.

#include "client/shell/clientconfig.h"
#include "client/shell/session.h"

class QWidget;

namespace vv {
class TVereriVedConnection;
}

namespace qlnb::ui {
class Dialogs;
class GridPrinter;
}

namespace report {
class ReportOutput;
}

namespace qlnb::shell {

class ShellContext {
public:
    virtual vv::TVereriVedConnection &connection() = 0;
    virtual Session &session() = 0;
    virtual const ClientConfig &config() const = 0;
    virtual ui::Dialogs &dialogs() = 0;
    /// Where every print goes: preview, printer, and the PDF folder of the
    /// configuration when one is set.
    virtual report::ReportOutput &reportOutput() = 0;
    /// The one grid printer of the main window; it keeps its font and
    /// footer from one print job to the next.
    virtual ui::GridPrinter &gridPrinter() = 0;
    /// The figures of the latest fee query.
    virtual QueryTotals &queryTotals() = 0;
    /// Closes the main window, which ends the client.
    virtual void endClient() = 0;

    enum class SettingsLoad { Loaded, Missing, Failed };
    /// Reads the settings row into the session. Failed: the error has been shown.
    virtual SettingsLoad loadSettingsRow() = 0;

protected:
    ~ShellContext() = default;
};

} // namespace qlnb::shell
