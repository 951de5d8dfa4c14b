/*
 * Builds and runs the client's main window. The constructor lays out the side panel, the page
 * control and the role menus, all in the logged-out state. FormCreate reads the configuration and
 * connects the single server connection, which every page reaches through this window as its
 * ShellContext. The first show loads the settings row into the session and lands on the login
 * page. After the login page signals a login, applyRole picks a row of a role table that sets the
 * menus and the start page. Every page change, whether from a menu, a tab or a close, passes
 * mayLeaveFor first; pageChanged then runs the hide handler of the page left and the show handler
 * of the page entered.
 */
#include "client/shell/mainwindow.h"

#include "client/shell/aboutbox.h"
#include "client/shell/loginpage.h"
#include "client/shell/noticewindow.h"
#include "client/shell/passwordwindow.h"
#include "client/delivery/deliveryquerypages.h"
#include "client/delivery/requestpage.h"
#include "client/delivery/reviewpage.h"
#include "client/queries/institutionquerypage.h"
#include "client/queries/itemquerypage.h"
#include "client/queries/schemequerypage.h"
#include "client/settlement/cardmappingpage.h"
#include "client/settlement/refundpage.h"
#include "client/settlement/settlementpage.h"
#include "client/shell/webpanel.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridprinter.h"
#include "client/ui/pagecontrol.h"
#include "client/ui/qtext.h"
#include "client/ui/windowutil.h"
#include "common/format.h"
#include "common/regioncode.h"
#include "report/output.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace qlnb::shell {

namespace {

// Caption of each error box that ends the start-up in FormCreate.
QString startupErrorCaption()
{
    return QStringLiteral("错误框");
}

/// What the person is told when the server cannot be used.
QString connectionFailureText(std::int32_t code)
{
    // Chooses the message from the connection's error code after a failed connect. Any code not
    // listed falls to the default, which shows the number itself: a code of 7 puts 7 in place of
    // %1.
    switch (code) {
    case vv::kErrCannotConnect:
        return QStringLiteral("与服务器连接失败，请检查网络是否通畅或咨询合管办是否服务器故障！");
    case vv::kErrRefused:
        return QStringLiteral("服务器拒绝连接：防火墙策略限制，请咨询合管办！");
    case vv::kErrVersionMismatch:
        return QStringLiteral("客户端与服务端版本不匹配！");
    case vv::kErrConnectionLimit:
        return QStringLiteral("服务器的连接数已满，暂时无法连接，请稍后再试或咨询合管办！");
    default:
        return QStringLiteral("无法连接服务器（错误代码 %1），请咨询合管办！").arg(code);
    }
}

// True only for a non-empty run of ASCII digits. An empty string and "12a" give false; "0421"
// gives true, and its leading zero is kept because the value stays text.
bool isDigits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// kClientVersion is appended straight after the title, with no separator.
QString mainWindowCaption()
{
    return QStringLiteral("柘岭县农村合作医疗门诊统筹收费系统") + ui::toQ(kClientVersion);
}

// Sets connection defaults that FormCreate later overrides from the configuration. The port is
// always overridden; the host and name are overridden only when the configuration has them. Pages
// are built before menus, and the pop-up windows are built last.
MainWindow::MainWindow(ui::Dialogs &dialogs, Options options)
    : QMainWindow(nullptr), dialogs_(dialogs), options_(std::move(options)),
      PrintDBGridEh1(std::make_unique<ui::GridPrinter>())
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(mainWindowCaption());
    ADOConnection1.ErrorMsgType = vv::TVereriVedErrorMsgType::emtCodeAndMsg;
    ADOConnection1.setRemoteIP("127.0.0.1");
    ADOConnection1.ConnectionName = "dori_qlnb";
    ADOConnection1.RemotePort = 8008;
    // With no authString in the options, this constructor sets no provider.
    if (options_.authString)
        ADOConnection1.AuthStringProvider = options_.authString;

    buildPages();
    buildMenus();

    // Each pop-up is parented to the window, so Qt deletes it with the window; closeEvent closes
    // all three.
    Form5 = new AboutBox(*this, this);
    Form6 = new NoticeWindow(*this, this);
    Form7 = new PasswordWindow(*this, this);

    // Resized before centring, so the centring uses the final size.
    resize(kWidth, kHeight);
    ui::centreOnScreen(this);
}

MainWindow::~MainWindow() = default;

// The base output is the one from the options when given. Otherwise it is a ScreenOutput, made on
// first need, that reports its messages through dialogs_. When the configuration names a PDF
// folder, every call returns one ArchivingOutput wrapped around that base. Because config_ is
// filled only by FormCreate, a call made before it sees an empty folder and gets the base.
report::ReportOutput &MainWindow::reportOutput()
{
    if (!screenOutput_ && !options_.reportOutput)
        screenOutput_ = std::make_unique<report::ScreenOutput>(
            [this](QWidget *parent, const QString &text) { dialogs_.message(parent, text); });
    report::ReportOutput &base = options_.reportOutput ? *options_.reportOutput : *screenOutput_;
    if (config_.pdfFolder.empty())
        return base;
    // The archive is built only once, so the folder resolved on that first call stays for the rest
    // of the run.
    if (!archiveOutput_) {
        // A relative folder lies beside the configuration file.
        QString folder = ui::toQ(config_.pdfFolder);
        // A configuration at /opt/app/QVCONFIG.ini with folder "pdf" gives /opt/app/pdf; cleanPath
        // then removes any "." and ".." parts.
        if (QDir::isRelativePath(folder))
            folder = QFileInfo(configPath()).absoluteDir().filePath(folder);
        archiveOutput_ = std::make_unique<report::ArchivingOutput>(base, QDir::cleanPath(folder));
    }
    return *archiveOutput_;
}

void MainWindow::buildPages()
{
    // One row holds the fixed-width side panel and, with stretch 1, the page control, which takes
    // the rest of the width.
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralWidget"));
    auto *row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    Panel1 = new QWidget(central);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedWidth(97);
    auto *panelLayout = new QHBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    wb2 = new WebPanel(Panel1);
    wb2->setObjectName(QStringLiteral("wb2"));
    panelLayout->addWidget(wb2);

    // Hidden pages are opened from the menus only: the page control lets
    // neither the keyboard nor the wheel reach them.
    auto *pages = new ui::PageControl(central);
    cxPageControl1 = pages;
    cxPageControl1->setObjectName(QStringLiteral("cxPageControl1"));
    cxPageControl1->setTabPosition(QTabWidget::West);
    cxPageControl1->setDocumentMode(false);

    // Turning from the settlement page by its tabs asks as the menus do.
    pages->pageTabBar()->mayTurnTo = [this](int index) { return mayLeaveFor(cxPageControl1->widget(index)); };
    // The hand-over and exit callbacks below name pages assigned later in this method. This is
    // fine because they run only after construction is finished.
    cxTabSheet1 = new settlement::SettlementPage(*this, wb2, cxPageControl1);
    cxTabSheet4 = new LoginPage(*this, cxPageControl1);
    cxtbsht1 = new queries::InstitutionQueryPage(*this, cxPageControl1);
    // Sends a slip from the institution query to the refund page in refund or reprint mode. When
    // the refund page is already current, showPage emits no currentChanged, so its show handler is
    // called by hand to reset it before the slip goes in.
    cxtbsht1->onHandOver = [this](bool refund, const QString &slip, const QString &certificate) {
        const auto mode = refund ? settlement::RefundPage::Mode::Refund : settlement::RefundPage::Mode::Reprint;
        const bool wasCurrent = cxPageControl1->currentWidget() == cxtbsht3;
        showPage(cxtbsht3);
        if (wasCurrent)
            cxtbsht3->cxtbsht3Show();
        cxtbsht3->enterWithSlip(mode, slip, certificate);
    };
    cxtbsht2 = new delivery::RequestPage(*this, cxPageControl1);
    // The request page and the refund page both exit to the settlement page and put the focus on
    // its entry.
    cxtbsht2->onExit = [this] {
        showPage(cxTabSheet1);
        cxTabSheet1->focusEntry();
    };
    cxtbsht3 = new settlement::RefundPage(*this, cxPageControl1);
    cxtbsht3->onExit = [this] {
        showPage(cxTabSheet1);
        cxTabSheet1->focusEntry();
    };
    cxtbsht4 = new queries::SchemeQueryPage(*this, cxPageControl1);
    cxtbsht5 = new delivery::DeliveryListPage(*this, cxPageControl1);
    cxTabSheet2 = new queries::ItemQueryPage(*this, cxPageControl1);
    cxTabSheet3 = new delivery::ReviewPage(*this, cxPageControl1);
    cxTabSheet5 = new delivery::ConsumptionPage(*this, cxPageControl1);
    cxtbsht6 = new settlement::CardMappingPage(*this, cxPageControl1);

    // Tabs are added in this order, and that order gives the indexes pageChanged receives.
    cxPageControl1->addTab(cxTabSheet1, QStringLiteral("统筹结算"));
    cxPageControl1->addTab(cxTabSheet4, QStringLiteral("系统登录"));
    cxPageControl1->addTab(cxtbsht1, QStringLiteral("定点查询"));
    cxPageControl1->addTab(cxtbsht2, QStringLiteral("其他"));
    cxPageControl1->addTab(cxtbsht3, QStringLiteral("退费"));
    cxPageControl1->addTab(cxtbsht4, QStringLiteral("农合查询"));
    cxPageControl1->addTab(cxtbsht5, QStringLiteral("配送药品"));
    cxPageControl1->addTab(cxTabSheet2, QStringLiteral("机构费用"));
    cxPageControl1->addTab(cxTabSheet3, QStringLiteral("配送审核"));
    cxPageControl1->addTab(cxTabSheet5, QStringLiteral("配送药品"));
    cxPageControl1->addTab(cxtbsht6, QStringLiteral("磁卡对照"));

    // Logged out: settlement disabled until a clinic logs in; the card
    // mapping page is reached only through its menu item.
    setTabVisible(cxtbsht6, false);
    cxPageControl1->setTabEnabled(cxPageControl1->indexOf(cxTabSheet1), false);
    // Set before currentChanged is connected, so this switch runs no handler at all.
    cxPageControl1->setCurrentWidget(cxTabSheet4);
    connect(cxPageControl1, &QTabWidget::currentChanged, this, &MainWindow::pageChanged);
    // The login page's signal triggers applyRole, which shapes the window for the new role.
    connect(cxTabSheet4, &LoginPage::loggedIn, this, &MainWindow::applyRole);

    row->addWidget(Panel1);
    row->addWidget(cxPageControl1, 1);
    setCentralWidget(central);
}

void MainWindow::buildMenus()
{
    QMenuBar *bar = menuBar();
    // Each menu and action gets an object name equal to its member name; each action's triggered
    // signal goes to its N…Click slot.
    auto menu = [this, bar](const char *name, const char *caption) {
        QMenu *m = bar->addMenu(QString::fromUtf8(caption));
        m->setObjectName(QString::fromLatin1(name));
        return m;
    };
    auto item = [this](QMenu *m, const char *name, const char *caption, void (MainWindow::*handler)()) {
        QAction *a = m->addAction(QString::fromUtf8(caption));
        a->setObjectName(QString::fromLatin1(name));
        connect(a, &QAction::triggered, this, handler);
        return a;
    };

    N1 = menu("N1", "收费管理");
    N5 = item(N1, "N5", "门诊收费", &MainWindow::N5Click);
    N6 = item(N1, "N6", "门诊退费", &MainWindow::N6Click);
    N16 = item(N1, "N16", "结算单补打", &MainWindow::N16Click);
    N2 = menu("N2", "查询统计");
    N7 = item(N2, "N7", "定点机构补偿查询", &MainWindow::N7Click);
    N10 = item(N2, "N10", "配送药品申请", &MainWindow::N10Click);
    N3 = item(N2, "N3", "定点机构项目查询", &MainWindow::N3Click);
    N14 = menu("N14", "查询统计");
    N20 = item(N14, "N20", "合管办查询", &MainWindow::N20Click);
    N11 = item(N14, "N11", "药品配送及消耗查询", &MainWindow::N11Click);
    N17 = menu("N17", "药品配送管理");
    N19 = item(N17, "N19", "配送药品审核", &MainWindow::N19Click);
    N18 = item(N17, "N18", "配送药品查询", &MainWindow::N18Click);
    N8 = item(N17, "N8", "药品配送及消耗查询", &MainWindow::N8Click);
    N21 = menu("N21", "磁卡管理");
    N22 = item(N21, "N22", "磁卡对照", &MainWindow::N22Click);
    N4 = menu("N4", "关于");
    N12 = item(N4, "N12", "关于本系统", &MainWindow::N12Click);
    N9 = item(N4, "N9", "查看通知", &MainWindow::N9Click);
    N13 = item(N4, "N13", "退出系统", &MainWindow::N13Click);
    N15 = item(N4, "N15", "修改密码", &MainWindow::N15Click);

    // Logged out: only "关于".
    for (QMenu *m : {N1, N2, N14, N17, N21})
        m->menuAction()->setVisible(false);
}

// A path given in the options wins. Otherwise the fixed file name is looked up in the executable's
// folder, so the working directory plays no part.
QString MainWindow::configPath() const
{
    if (!options_.configPath.isEmpty())
        return options_.configPath;
    return QDir(QCoreApplication::applicationDirPath()).filePath(ui::toQ(kConfigFileName));
}

bool MainWindow::FormCreate()
{
    // The configuration must be in config_ before the connection takes its address, port and name
    // from it. Every failure path shows one error box and returns false.
    ConfigResult r = readClientConfig(ui::toStd(configPath()));
    if (!r.config) {
        dialogs_.error(this, startupErrorCaption(), ui::toQ(r.error));
        return false;
    }
    config_ = std::move(*r.config);
    ADOConnection1.setRemoteIP(config_.serverName); // empty keeps 127.0.0.1
    ADOConnection1.RemotePort = config_.port;
    // An empty database name keeps the connection name set in the constructor.
    if (!config_.databaseName.empty())
        ADOConnection1.ConnectionName = config_.databaseName;
    try {
        ADOConnection1.setConnected(true);
    } catch (const std::exception &e) {
        // No socket at all, or the admission string could not be made.
        dialogs_.error(this, startupErrorCaption(), ui::toQ(e.what()));
        return false;
    }
    // A connect that throws nothing can still leave the connection closed; its ErrorCode then
    // selects the message.
    if (!ADOConnection1.Connected()) {
        dialogs_.error(this, startupErrorCaption(), connectionFailureText(ADOConnection1.ErrorCode()));
        return false;
    }
    return true;
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // showEvent also fires on later shows, such as a restore after minimising; showSeen_ makes
    // sure FormShow is queued only once.
    if (!showSeen_) {
        // Once the window is on the screen, so that a notice shown by the
        // first show opens in front of it and keeps the focus.
        showSeen_ = true;
        QTimer::singleShot(0, this, &MainWindow::FormShow);
    }
}

void MainWindow::FormShow()
{
    // Set first so that the page switch below gets past pageChanged's early return.
    firstShown_ = true;
    setWindowTitle(mainWindowCaption());
    // The notice check reads the same row: when it could not be read, one
    // error box is enough.
    skipNoticeCheck_ = loadSettingsRow() == SettingsLoad::Failed;
    // When the login page is already current, setCurrentWidget would emit nothing, so its notice
    // check is called directly. Otherwise the switch goes through pageChanged, which runs the same
    // check.
    if (cxPageControl1->currentWidget() == cxTabSheet4)
        cxTabSheet4Show();
    else
        showPage(cxTabSheet4);
    // Cleared again so that later visits to the login page do check the notice.
    skipNoticeCheck_ = false;
    // Only the tabs are hidden; the menus can still bring these pages up through showPage.
    for (QWidget *p : std::initializer_list<QWidget *>{cxtbsht1, cxtbsht2, cxtbsht3, cxtbsht4, cxtbsht5, cxTabSheet2,
                                                       cxTabSheet3, cxTabSheet5})
        setTabVisible(p, false);
    cxTabSheet4->focusCodeBox();
    // The login counts its attempts from zero again.
    cxTabSheet4->resetAttempts();
    // The side panel decorates the login page as well.
    wb2->load(ui::toQ(session_.SidePanelAddress));
}

ShellContext::SettingsLoad MainWindow::loadSettingsRow()
{
    // Returns Loaded when a row was read, Missing when the query returned no rows, and Failed when
    // ui::guarded returns false.
    SettingsLoad result = SettingsLoad::Missing;
    const bool ran = ui::guarded(dialogs_, this, [this, &result] {
        ADOQuery4.Connection = &ADOConnection1;
        ADOQuery4.Close();
        ui::setStatement(ADOQuery4, sql::settingsRow());
        ADOQuery4.Open();
        if (ADOQuery4.RecordCount() == 0)
            return; // the login says that the settings are missing
        // Each field is trimmed before it goes into the session, so the exact comparisons
        // elsewhere (such as CardMappingSwitch against "0") see no padding.
        session_.CardMappingSwitch = common::trimmed(ADOQuery4.FieldByName("qt6").AsString());
        session_.RequiredVersion = common::trimmed(ADOQuery4.FieldByName("qt9").AsString());
        session_.SidePanelAddress = common::trimmed(ADOQuery4.FieldByName("pic2").AsString());
        session_.BannerAddress = common::trimmed(ADOQuery4.FieldByName("pic1").AsString());
        // qt11 goes to the descrambler untrimmed, as stored, together with the key from the
        // configuration.
        const std::string scrambled = ADOQuery4.FieldByName("qt11").AsString();
        const auto region = common::descrambleRegionCode(scrambled, config_.regionKey);
        // A region code is digits; anything else means the stored text or
        // the key is wrong, and every family look-up would miss.
        if (region && isDigits(*region)) {
            session_.RegionCode = *region;
        } else {
            session_.RegionCode.clear();
            dialogs_.message(this, QStringLiteral("系统设置中的地区编码无法识别（设置有误或与本机的密钥设置不一致），"
                                                  "将无法查找参合人员，请咨询合管办！"));
        }
        // The row counts as loaded even when the region code was rejected; only RegionCode is left
        // empty in that case.
        session_.SettingsLoaded = true;
        result = SettingsLoad::Loaded;
    });
    return ran ? result : SettingsLoad::Failed;
}

void MainWindow::setTabVisible(QWidget *page, bool visible)
{
    // Hides only the tab. The page stays in the control, and showPage can still make it current.
    cxPageControl1->setTabVisible(cxPageControl1->indexOf(page), visible);
}

// There are three ways to a yes: the target is the settlement page itself; the current page is not
// settlement; or the settlement page agrees to drop its lines through mayDropLines. On a close the
// target is nullptr, so only the last two tests decide.
bool MainWindow::mayLeaveFor(QWidget *page)
{
    // page: nullptr when the program closes.
    return (page && page == cxTabSheet1) || cxPageControl1->currentWidget() != cxTabSheet1 ||
           cxTabSheet1->mayDropLines();
}

bool MainWindow::showPage(QWidget *page)
{
    if (!mayLeaveFor(page))
        return false;
    // currentChanged fires only when the page really changes. For a page already current no show
    // handler runs, which is why enterRefundPage and N7Click call it by hand.
    cxPageControl1->setCurrentWidget(page);
    return true;
}

void MainWindow::pageChanged(int index)
{
    // Before the first show nothing runs here, not even the lastPage_ bookkeeping.
    if (!firstShown_)
        return;
    QWidget *page = cxPageControl1->widget(index);
    // Each page with a hide handler gets it only when it is left for a different page.
    if (lastPage_ == cxtbsht1 && page != cxtbsht1)
        cxtbsht1->cxtbsht1Hide();
    if (lastPage_ == cxtbsht4 && page != cxtbsht4)
        cxtbsht4->cxtbsht4Hide();
    if (lastPage_ == cxTabSheet2 && page != cxTabSheet2)
        cxTabSheet2->cxTabSheet2Hide();
    if (lastPage_ == cxtbsht5 && page != cxtbsht5)
        cxtbsht5->cxtbsht5Hide();
    if (lastPage_ == cxTabSheet5 && page != cxTabSheet5)
        cxTabSheet5->cxTabSheet5Hide();
    // Updated before the login check, so a page entered while logged out still gets its hide
    // handler when it is left.
    lastPage_ = page;
    // Only the login page works before a login: the server answers nothing
    // else until the institution has proved who it is.
    if (page != cxTabSheet4 && !session().loggedIn())
        return;
    if (page == cxTabSheet4)
        cxTabSheet4Show();
    else if (page == cxTabSheet1)
        cxTabSheet1->cxTabSheet1Show();
    else if (page == cxtbsht3)
        cxtbsht3->cxtbsht3Show();
    else if (page == cxtbsht1)
        cxtbsht1->cxtbsht1Show();
    else if (page == cxtbsht4)
        cxtbsht4->cxtbsht4Show();
    else if (page == cxtbsht2)
        cxtbsht2->cxtbsht2Show();
    else if (page == cxTabSheet3)
        cxTabSheet3->cxTabSheet3Show();
    else if (page == cxtbsht5)
        cxtbsht5->cxtbsht5Show();
    else if (page == cxTabSheet5)
        cxTabSheet5->cxTabSheet5Show();
    else if (page == cxTabSheet2)
        cxTabSheet2->cxTabSheet2Show();
    else if (page == cxtbsht6)
        cxtbsht6->cxtbsht6Show();
}

void MainWindow::cxTabSheet4Show()
{
    // The first show clears this flag once the settings row has failed to load, so that a single
    // error box is shown.
    if (skipNoticeCheck_)
        return;
    // Reads the settings row again with its own query. The notice opens modally only when a row
    // exists and sygb is exactly "1", with no trimming, so " 1" shows nothing. The text of gbnr is
    // put in Form6's memo before the window opens.
    ui::guarded(dialogs_, this, [this] {
        AdoQuery4.Connection = &ADOConnection1;
        AdoQuery4.Close();
        ui::setStatement(AdoQuery4, sql::settingsRow());
        AdoQuery4.Open();
        if (AdoQuery4.RecordCount() == 0 || AdoQuery4.FieldByName("sygb").AsString() != "1")
            return;
        Form6->Memo1->setPlainText(ui::toQ(AdoQuery4.FieldByName("gbnr").AsString()));
        Form6->showWindow(true);
    });
}

void MainWindow::applyRole()
{
    // The login is done by now: what fails from here on is shown on its own
    // and does not count against the login.
    ui::guarded(dialogs_, this, [this] { applyRoleUnguarded(); });
}

void MainWindow::applyRoleUnguarded()
{
    // Each row gives one role's visibility of the five role menus, whether the settlement tab is
    // enabled, and the page to land on.
    struct RoleRow {
        std::string_view type;
        bool n1, n2, n14, n17, n21;
        bool settlement;
        QWidget *page;
    };
    // Every row sets every role menu, so that a new login in the same run
    // never keeps a menu of the institution logged in before.
    const RoleRow rows[] = {
        {role::TownshipHospital, true, true, false, false, true, true, cxTabSheet1},
        {role::VillageClinic, true, true, false, false, false, true, cxTabSheet1},
        {role::SchemeOffice, false, false, true, false, false, false, cxtbsht4},
        {role::DrugDelivery, false, false, false, true, false, false, cxtbsht5},
    };
    // RoleType must match one of the four types exactly. A village clinic, for example, gets N1
    // and N2, an enabled settlement tab, and lands on settlement with the focus in its entry.
    const auto *row = std::find_if(std::begin(rows), std::end(rows),
                                   [this](const RoleRow &r) { return r.type == session_.RoleType; });
    if (row == std::end(rows))
        return; // the login refuses unknown roles
    // The scheme office is told it may not settle before its menus are changed.
    if (row->type == role::SchemeOffice)
        dialogs_.message(this, QStringLiteral("您以管理员身份登录了统筹程序！\n管理员没有进行统筹结算的权限！\n"
                                              "如需设置请打开合管办专用设置程序。"));
    N1->menuAction()->setVisible(row->n1);
    N2->menuAction()->setVisible(row->n2);
    N14->menuAction()->setVisible(row->n14);
    N17->menuAction()->setVisible(row->n17);
    N21->menuAction()->setVisible(row->n21);
    cxPageControl1->setTabEnabled(cxPageControl1->indexOf(cxTabSheet1), row->settlement);
    showPage(row->page);
    // Focus is given only when settlement is the page shown.
    if (row->page == cxTabSheet1)
        cxTabSheet1->focusEntry();
}

void MainWindow::endClient()
{
    // Goes through close(), so the check in closeEvent for unsettled lines applies here as well,
    // and the close can be refused.
    close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the program (退出系统, the window's close button) gives up
    // unsettled lines only when the person says so.
    if (!mayLeaveFor(nullptr)) {
        event->ignore();
        return;
    }
    // The pop-ups are closed too, because they may be open without being modal.
    Form5->close();
    Form6->close();
    Form7->close();
    QMainWindow::closeEvent(event);
    // Set and emitted only after the close is accepted, so hasEnded stays false when a close is
    // refused.
    ended_ = true;
    emit ended();
}

void MainWindow::N5Click()
{
    showPage(cxTabSheet1);
}

void MainWindow::enterRefundPage(settlement::RefundPage::Mode mode)
{
    // Shown afresh even when it is the page already: the server's date and
    // an empty slip list.
    const bool wasCurrent = cxPageControl1->currentWidget() == cxtbsht3;
    // When the switch is refused, enterFromMenu is not called and the refund page stays as it was.
    if (!showPage(cxtbsht3))
        return;
    // A real switch runs cxtbsht3Show through pageChanged; wasCurrent covers the case where no
    // signal fires.
    if (wasCurrent)
        cxtbsht3->cxtbsht3Show();
    cxtbsht3->enterFromMenu(mode);
}

void MainWindow::N6Click()
{
    enterRefundPage(settlement::RefundPage::Mode::Refund);
}

void MainWindow::N16Click()
{
    enterRefundPage(settlement::RefundPage::Mode::Reprint);
}

void MainWindow::N7Click()
{
    if (!mayLeaveFor(cxtbsht1))
        return;
    // Unlike the other menus, the page's enterFromMenu runs before the switch, so it comes before
    // the show handler, whether pageChanged runs that handler or it is called below.
    cxtbsht1->enterFromMenu();
    const bool wasCurrent = cxPageControl1->currentWidget() == cxtbsht1;
    cxPageControl1->setCurrentWidget(cxtbsht1); // asked already
    if (wasCurrent)
        cxtbsht1->cxtbsht1Show();
}

void MainWindow::N10Click()
{
    showPage(cxtbsht2);
}

void MainWindow::N3Click()
{
    showPage(cxTabSheet2);
}

void MainWindow::N20Click()
{
    showPage(cxtbsht4);
}

void MainWindow::N11Click()
{
    showPage(cxTabSheet5);
}

void MainWindow::N19Click()
{
    showPage(cxTabSheet3);
}

void MainWindow::N18Click()
{
    showPage(cxtbsht5);
}

void MainWindow::N8Click()
{
    showPage(cxTabSheet5);
}

void MainWindow::N22Click()
{
    // Only the exact text "0" in CardMappingSwitch, taken from qt6 of the settings row, opens the
    // card mapping page; any other value shows the paused message.
    if (session_.CardMappingSwitch == "0")
        showPage(cxtbsht6);
    else
        dialogs_.message(this, QStringLiteral("合管办已暂停该功能!"));
}

void MainWindow::N12Click()
{
    Form5->showModal();
}

void MainWindow::N9Click()
{
    // Opened without modality from the menu, unlike the modal notice shown at the login page.
    Form6->showWindow(false);
}

void MainWindow::N13Click()
{
    close();
}

void MainWindow::N15Click()
{
    Form7->showWindow();
}

} // namespace qlnb::shell
