// The scheme office's "全部费用查询" over a county of real size, as the page
// does it: the query with its figures, showing and fitting the list,
// scrolling to the end, and the first page of the list print.
//
//   bench_scheme [slips]    (default 300000; the database is made once in /tmp)

#include "admin/db.h"
#include "admin/demo.h"
#include "client/queries/schemequerypage.h"
#include "client/shell/shellcontext.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridprinter.h"
#include "report/output.h"
#include "report/preview.h"
#include "server/server.h"

#include <QApplication>
#include <QDateEdit>
#include <QImage>
#include <QPainter>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A shell context that records dialogs and prints instead of showing them, so the page runs
// without a person. loadSettingsRow reports Loaded without asking the server.
class BenchContext : public qlnb::shell::ShellContext {
public:
    explicit BenchContext(const QString &prints) : prints_(prints) {}
    vv::TVereriVedConnection &connection() override { return conn; }
    qlnb::shell::Session &session() override { return session_; }
    const qlnb::shell::ClientConfig &config() const override { return config_; }
    qlnb::ui::Dialogs &dialogs() override { return dialogs_; }
    report::ReportOutput &reportOutput() override { return prints_; }
    qlnb::ui::GridPrinter &gridPrinter() override { return printer_; }
    qlnb::shell::QueryTotals &queryTotals() override { return totals_; }
    void endClient() override {}
    SettingsLoad loadSettingsRow() override { return SettingsLoad::Loaded; }

    vv::TVereriVedConnection conn{"ADOConnection1"};
    qlnb::shell::Session session_;
    qlnb::shell::ClientConfig config_;
    qlnb::ui::RecordingDialogs dialogs_;
    report::RecordingOutput prints_;
    qlnb::ui::GridPrinter printer_;
    qlnb::shell::QueryTotals totals_;
};

} // namespace

int main(int argc, char **argv)
{
    // Uses the offscreen platform unless the caller chose one.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Set after QApplication, which takes the locale from the environment, so numbers keep a
    // decimal point.
    std::setlocale(LC_NUMERIC, "C");
    const long long slips = argc > 1 ? std::atoll(argv[1]) : 300000;
    // The file name carries the slip count, so each size is built once and reused by later runs.
    const std::string db = "/tmp/bench-scheme-" + std::to_string(slips) + ".db";
    if (!std::filesystem::exists(db)) {
        std::fprintf(stderr, "making %s ...\n", db.c_str());
        vvadmin::Database d(db, vvadmin::Database::Mode::CreateIfMissing);
        vvadmin::fillDemo(d, {});
        vvadmin::addLoadSlips(d, slips, 1);
    }
    vvs::ServerConfig cfg;
    // Port 0 lets the system pick a free port; server.port() reports the one chosen.
    cfg.port = 0;
    cfg.databases["dori_qlnb"] = db;
    std::FILE *devnull = std::fopen("/dev/null", "w");
    vvs::Logger log(devnull);
    vvs::Server server(cfg, log);
    if (!server.start().empty())
        return 1;
    // The server runs on its own thread while this thread drives the page and its event loop.
    std::thread serving([&] { server.run(); });

    QTemporaryDir prints;
    BenchContext ctx(prints.path());
    ctx.conn.RemotePort = server.port();
    ctx.conn.ConnectionName = "dori_qlnb";
    ctx.conn.AuthStringProvider = [] { return std::string(); };
    ctx.conn.setConnected(true);
    ctx.session_.InstitutionName = "县合管办";
    ctx.session_.RoleType = "0";

    qlnb::queries::SchemeQueryPage page(ctx);
    page.resize(1000, 700);
    page.show();
    page.cxtbsht4Show();
    page.rb4->click();
    // The query covers January 1 of the current year up to today.
    const QDate today = QDate::currentDate();
    page.dtp3->setDate(QDate(today.year(), 1, 1));
    page.dtp4->setDate(today);

    // How long the window goes without answering: a timer that should tick
    // every 10 ms records the longest gap between its ticks.
    double longestGap = 0;
    // The ticker fires only when the event loop runs. Work done inside Button12Click without
    // returning to the loop therefore shows up as one long gap.
    auto lastTick = Clock::now();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, since(lastTick));
        lastTick = Clock::now();
    });
    ticker.start(10);

    auto t0 = Clock::now();
    lastTick = t0;
    page.Button12Click();
    // Lets queued showing and fitting of the list finish inside the timed span.
    app.processEvents();
    const double tQuery = since(t0);
    ticker.stop();
    const double queryGap = longestGap;
    const int rows = page.DBGridEh5->model()->rowCount();

    t0 = Clock::now();
    page.DBGridEh5->scrollToBottom();
    app.processEvents();
    const double tScroll = since(t0);

    t0 = Clock::now();
    ctx.printer_.setGrid(page.DBGridEh5);
    ctx.printer_.headerLines() = qlnb::ui::schemeOfficeHeader("a", "b", {});
    auto doc = ctx.printer_.document("bench", {}, "bench");
    // The page size in millimetres becomes pixels at 96 per inch, 25.4 mm to the inch. A 210 mm
    // width gives 793 pixels.
    QImage img(static_cast<int>(doc->pageSizeMm(0).width() * 96 / 25.4), static_cast<int>(doc->pageSizeMm(0).height() * 96 / 25.4),
               QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter painter(&img);
    doc->paintPage(painter, 0);
    painter.end();
    const double tPrint = since(t0);

    // The preview opens on page 1 and goes to the last page painting only
    // what is in view.
    t0 = Clock::now();
    report::PreviewDialog preview(*doc, {});
    preview.resize(1000, 760);
    preview.show();
    QImage shot = preview.grab().toImage();
    const double tPreview = since(t0);
    t0 = Clock::now();
    // Pages are counted from 0, so the last page is pageCount() - 1.
    preview.view()->showPage(doc->pageCount() - 1);
    QImage lastShot = preview.grab().toImage();
    const double tLast = since(t0);
    // Screenshots are saved only when QLNB_SCREENSHOT_DIR is set.
    if (const QByteArray dir = qgetenv("QLNB_SCREENSHOT_DIR"); !dir.isEmpty()) {
        shot.save(QString::fromUtf8(dir) + QStringLiteral("/bench-preview-first.png"));
        lastShot.save(QString::fromUtf8(dir) + QStringLiteral("/bench-preview-last.png"));
    }

    std::printf("全部费用查询 over %d slips (a year of the county):\n", rows);
    std::printf("  query, figures, list shown and fitted: %.2f s\n", tQuery);
    std::printf("  scroll to the end:                     %.3f s\n", tScroll);
    std::printf("  longest the window did not answer:    %.3f s\n", queryGap);
    std::printf("  list print prepared (%d pages), page 1 painted: %.2f s\n", doc->pageCount(), tPrint);
    std::printf("  preview open on page 1:                %.3f s (%d pages painted)\n", tPreview,
                preview.view()->pagesPainted());
    std::printf("  preview to the last page:              %.3f s\n", tLast);
    // stop() lets run() return on the serving thread, so the join below can finish.
    ctx.conn.setConnected(false);
    server.stop();
    serving.join();
    return 0;
}
