#include "client/ui/background.h"

#include "vererived/connection.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>

#include <atomic>
#include <exception>
#include <thread>

namespace qlnb::ui {

namespace {

/// A progress window that the person cannot close while the work runs:
/// closing it would hand the window back while a statement is still on the
/// connection.
class WorkProgress : public QProgressDialog {
public:
    using QProgressDialog::QProgressDialog;
    void reject() override {}

protected:
    void closeEvent(QCloseEvent *e) override { e->ignore(); }
};

/// Drops what the person types or clicks while the work runs, and keeps
/// windows from closing: the progress window appears only after a moment,
/// and a click before it must not start a second statement on the same
/// connection.
class InputBlocker : public QObject {
public:
    bool eventFilter(QObject *, QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        case QEvent::Close:
            e->ignore();
            return true;
        default:
            return false;
        }
    }
};

/// Progress as the transport reports it, read by the window's timer.
struct Shared {
    std::atomic<int> sendPermille{-1};
    std::atomic<int> recvPermille{-1};
    std::atomic<bool> done{false};
};

} // namespace

void runWithProgress(vv::TVereriVedConnection &conn, QWidget *parent, const QString &title,
                     const std::function<void()> &work)
{
    Shared shared;
    std::exception_ptr failure;
    QEventLoop loop;

    struct BusyCursor {
        BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    } busy;
    WorkProgress progress(QStringLiteral("正在查询，请稍候……"), QString(), 0, 0, parent);
    progress.setObjectName(QStringLiteral("queryProgress"));
    progress.setWindowTitle(title);
    progress.setAccessibleName(title);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setCancelButton(nullptr);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Shown by our own timer: a statement that answers within a moment
    // never flashes a window.
    QTimer show;
    show.setSingleShot(true);
    QObject::connect(&show, &QTimer::timeout, &progress, [&] {
        if (!shared.done.load())
            progress.show();
    });

    // The window follows the exchange: the server's work (no figure to
    // show), the reply arriving (a percentage), then loading it.
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &progress, [&] {
        const int recv = shared.recvPermille.load(std::memory_order_relaxed);
        if (recv >= 1000) {
            if (progress.maximum() != 0) {
                progress.setRange(0, 0);
                progress.setLabelText(QStringLiteral("正在整理查询结果……"));
            }
        } else if (recv >= 0) {
            if (progress.maximum() != 1000) {
                progress.setRange(0, 1000);
                progress.setLabelText(QStringLiteral("正在接收查询结果……"));
            }
            progress.setValue(recv);
        } else if (shared.sendPermille.load(std::memory_order_relaxed) >= 1000) {
            progress.setLabelText(QStringLiteral("服务器正在查询，请稍候……"));
        }
    });

    // The callback is set before the exchange starts and put back only after
    // the worker has finished, so it never changes while bytes move; the
    // input filter goes with it, however this ends.
    InputBlocker blocker;
    struct Restore {
        vv::TVereriVedConnection &conn;
        vv::TOnTransProgressEvent previous;
        QObject &blocker;
        ~Restore()
        {
            qApp->removeEventFilter(&blocker);
            conn.OnProgress = std::move(previous);
        }
    } restore{conn, conn.OnProgress, blocker};
    conn.OnProgress = [&shared](double p, vv::TTransType type) {
        const int permille = static_cast<int>(p * 1000.0);
        if (type == vv::TTransType::tstRecv)
            shared.recvPermille.store(permille, std::memory_order_relaxed);
        else
            shared.sendPermille.store(permille, std::memory_order_relaxed);
    };

    qApp->installEventFilter(&blocker);
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        shared.done.store(true);
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    poll.start();
    show.start(400);
    // A statement that answers at once never shows the window; the loop
    // still runs so that the queued quit ends it.
    loop.exec();
    worker.join();
    poll.stop();
    progress.hide();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qlnb::ui
