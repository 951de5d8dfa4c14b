#pragma once
// The main window of the clinic client: the menus, the page control with
// its tabs on the left, the side panel, the one server connection, the
// session, and the pop-up windows (about box, notice window, password
// window).
//
// Start-up: construct, then FormCreate() reads QVCONFIG.ini and connects;
// when it returns false the reason has been shown in an error box and the
// client ends (an exception of the connection step, such as no socket to be
// had, is one of those reasons). The first show loads the settings row and
// leaves the window on the login page.

#include "client/settlement/refundpage.h"
#include "client/shell/clientconfig.h"
#include "client/shell/session.h"
#include "client/shell/shellcontext.h"
#include "vererived/connection.h"
#include "client/ui/query.h"
#include "vererived/query.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QTabWidget;

namespace qlnb::ui {
class Dialogs;
class GridPrinter;
}

namespace qlnb::delivery {
class RequestPage;
class ReviewPage;
class DeliveryListPage;
class ConsumptionPage;
}

namespace qlnb::queries {
class InstitutionQueryPage;
class SchemeQueryPage;
class ItemQueryPage;
}

namespace qlnb::settlement {
class SettlementPage;
class RefundPage;
class CardMappingPage;
}

namespace qlnb::shell {

class AboutBox;
class LoginPage;
class NoticeWindow;
class PasswordWindow;
class WebPanel;

class MainWindow : public QMainWindow, public ShellContext {
    Q_OBJECT

public:
    struct Options {
        /// The configuration file; empty: QVCONFIG.ini beside the executable.
        QString configPath;
        /// Supplies the authentication string of the admission; empty: the
        /// network adapter's address.
        std::function<std::string()> authString;
        /// Where prints go; null: the print preview and the default printer.
        report::ReportOutput *reportOutput;
    };

    static constexpr int kWidth = 1009;
    static constexpr int kHeight = 674;

    explicit MainWindow(ui::Dialogs &dialogs, Options options = {});
    ~MainWindow() override;

    /// Reads the configuration and connects to the server. False when the
    /// client cannot go on: the reason has been shown in an error box.
    bool FormCreate();
    /// What the first show does: settings row, login page, tabs, focus.
    /// Runs right after the window first appears.
    void FormShow();
    bool firstShowDone() const { return firstShown_; }
    /// The main window was closed: the client ends.
    bool hasEnded() const { return ended_; }

    /// Makes a page the active page; its tab may stay hidden.
    /// Shows a page from a menu; false (and nothing changes) when the
    /// settlement page has unsettled lines the person keeps.
    bool showPage(QWidget *page);
    /// True when the current page may be left for page.
    bool mayLeaveFor(QWidget *page);
    /// The configuration file FormCreate reads.
    QString configPath() const;

    // ShellContext
    vv::TVereriVedConnection &connection() override { return ADOConnection1; }
    Session &session() override { return session_; }
    const ClientConfig &config() const override { return config_; }
    ui::Dialogs &dialogs() override { return dialogs_; }
    report::ReportOutput &reportOutput() override;
    ui::GridPrinter &gridPrinter() override { return *PrintDBGridEh1; }
    QueryTotals &queryTotals() override { return queryTotals_; }
    void endClient() override;
    SettingsLoad loadSettingsRow() override;

    vv::TVereriVedConnection ADOConnection1{"ADOConnection1"};

    QWidget *Panel1;
    WebPanel *wb2;
    QTabWidget *cxPageControl1;
    settlement::SettlementPage *cxTabSheet1;
    LoginPage *cxTabSheet4;
    queries::InstitutionQueryPage *cxtbsht1;
    delivery::RequestPage *cxtbsht2;
    settlement::RefundPage *cxtbsht3;
    queries::SchemeQueryPage *cxtbsht4;
    delivery::DeliveryListPage *cxtbsht5;
    queries::ItemQueryPage *cxTabSheet2;
    delivery::ReviewPage *cxTabSheet3;
    delivery::ConsumptionPage *cxTabSheet5;
    settlement::CardMappingPage *cxtbsht6;

    QMenu *N1, *N2, *N14, *N17, *N21, *N4;
    QAction *N5, *N6, *N16, *N7, *N10, *N3, *N20, *N11, *N19, *N18, *N8, *N22, *N12, *N9, *N13, *N15;

    AboutBox *Form5;
    NoticeWindow *Form6;
    PasswordWindow *Form7;

signals:
    /// The main window closed; the application quits.
    void ended();

public slots:
    void N5Click();
    void N6Click();
    void N16Click();
    void N7Click();
    void N10Click();
    void N3Click();
    void N20Click();
    void N11Click();
    void N19Click();
    void N18Click();
    void N8Click();
    void N22Click();
    void N12Click();
    void N9Click();
    void N13Click();
    void N15Click();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildMenus();
    void buildPages();
    /// Shapes menus and pages for the role of the institution just logged
    /// in; whatever fails is shown in an error box.
    void applyRole();
    void applyRoleUnguarded();
    void pageChanged(int index);
    /// The notice check each time the login page shows.
    void cxTabSheet4Show();
    void setTabVisible(QWidget *page, bool visible);
    void enterRefundPage(settlement::RefundPage::Mode mode);

    ui::Dialogs &dialogs_;
    Options options_;
    std::unique_ptr<ui::GridPrinter> PrintDBGridEh1;
    std::unique_ptr<report::ReportOutput> screenOutput_;
    std::unique_ptr<report::ReportOutput> archiveOutput_;
    ClientConfig config_;
    Session session_;
    QueryTotals queryTotals_;
    QWidget *lastPage_ = nullptr;
    bool showSeen_ = false;
    bool firstShown_ = false;
    bool ended_ = false;
    bool skipNoticeCheck_ = false;
    ui::Query ADOQuery4{"ADOQuery4"};
    ui::Query AdoQuery4{"AdoQuery4"};
};

/// The caption of the main window.
QString mainWindowCaption();

} // namespace qlnb::shell
