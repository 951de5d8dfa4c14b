// qlnb: the clinic client of the outpatient settlement system.

#include "client/shell/application.h"
#include "client/shell/mainwindow.h"
#include "client/ui/dialogs.h"

#include <QApplication>

// Builds the application and the main window, exits with 1 when FormCreate fails, and quits the
// event loop through a queued connection once the window emits ended.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qlnb::shell::prepareApplication(app);

    qlnb::ui::QtDialogs dialogs;
    qlnb::shell::MainWindow window(dialogs);
    if (!window.FormCreate())
        return 1;
    QObject::connect(&window, &qlnb::shell::MainWindow::ended, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    window.show();
    return app.exec();
}
