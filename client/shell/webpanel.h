#pragma once
// A light panel that shows the page or image at an address: http(s) through
// QNetworkAccessManager, or a local file (a path or a file: address). When
// the address cannot be loaded the panel stays blank and says nothing; the
// panels only decorate the window.

#include <QByteArray>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QStackedLayout;
class QTextBrowser;

namespace qlnb::shell {

class WebPanel : public QWidget {
    Q_OBJECT

public:
    enum class State { Blank, Loading, Image, Page };

    explicit WebPanel(QWidget *parent = nullptr);
    ~WebPanel() override;

    /// Starts showing the address; an empty one leaves the panel blank.
    void load(const QString &address);
    const QString &address() const { return address_; }
    State state() const { return state_; }

    /// Largest document accepted, in bytes.
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

signals:
    /// Loading ended, shown or not.
    void finished();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showContent(const QByteArray &bytes, const QUrl &base, const QString &contentType);
    void showBlank();
    void cancel();
    void scalePixmap();

    QString address_;
    State state_ = State::Blank;
    QStackedLayout *stack_;
    QWidget *blank_;
    QLabel *image_;
    QTextBrowser *page_;
    QPixmap pixmap_;
    QNetworkAccessManager *network_ = nullptr;
    QPointer<QNetworkReply> reply_;
};

} // namespace qlnb::shell
