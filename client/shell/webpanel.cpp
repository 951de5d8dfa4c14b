/*
 * Shows the content at an address in one of three stacked views: an empty widget, a label for
 * pictures, or a text browser for pages. load cancels any running transfer and blanks the panel.
 * It then either starts a network get whose finished handler calls showContent, or reads a local
 * file at once. showContent decides from the bytes whether they are a picture, text or neither,
 * and resizeEvent keeps a shown picture fitted to the panel. reply_ marks the one transfer that
 * still counts, so the handlers of older replies see a different value and do nothing.
 */
#include "client/shell/webpanel.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStackedLayout>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

namespace qlnb::shell {

namespace {
constexpr int kTransferTimeoutMs = 15000;

bool looksLikeText(const QByteArray &bytes, const QString &contentType)
{
    // A text type, or any type naming html, is shown as a page whatever the bytes are. Any other
    // declared type, such as application/pdf, is refused.
    if (contentType.startsWith(QLatin1String("text/"), Qt::CaseInsensitive)
        || contentType.contains(QLatin1String("html"), Qt::CaseInsensitive))
        return true;
    if (!contentType.isEmpty())
        return false;
    // No type given (local files): a document without NUL bytes in its head.
    return !bytes.left(4096).contains('\0');
}
} // namespace

WebPanel::WebPanel(QWidget *parent) : QWidget(parent)
{
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    blank_ = new QWidget(this);
    image_ = new QLabel(this);
    image_->setAlignment(Qt::AlignCenter);
    image_->setMinimumSize(1, 1);
    page_ = new QTextBrowser(this);
    page_->setFrameShape(QFrame::NoFrame);
    // Clicking a link does not navigate away from the loaded page.
    page_->setOpenLinks(false);
    // A decoration of fixed size: no scroll bars (the wheel still scrolls).
    page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_->setFocusPolicy(Qt::NoFocus);
    stack_->addWidget(blank_);
    stack_->addWidget(image_);
    stack_->addWidget(page_);
    // The panel starts on the empty view, which matches the initial State::Blank.
    stack_->setCurrentWidget(blank_);
}

WebPanel::~WebPanel()
{
    cancel();
}

void WebPanel::cancel()
{
    if (reply_) {
        // reply_ is cleared before the abort and this panel's connections are cut. The reply's
        // finished handler therefore cannot show or signal anything for a transfer that has been
        // dropped.
        QNetworkReply *r = reply_;
        reply_ = nullptr;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
}

void WebPanel::showBlank()
{
    pixmap_ = QPixmap();
    image_->clear();
    page_->clear();
    stack_->setCurrentWidget(blank_);
    state_ = State::Blank;
}

void WebPanel::load(const QString &address)
{
    // A new address always replaces the old one. The running transfer is dropped and the old
    // picture or page is cleared before anything else happens.
    cancel();
    showBlank();
    address_ = address.trimmed();
    if (address_.isEmpty()) {
        // On this path finished is emitted before load returns; the other paths emit it later.
        emit finished();
        return;
    }
    QUrl url(address_);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // The network manager is made when it is first needed and is then kept for later loads.
        if (!network_)
            network_ = new QNetworkAccessManager(this);
        QNetworkRequest request(url);
        request.setTransferTimeout(kTransferTimeoutMs);
        // Redirects are followed, except a redirect from https to http.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        state_ = State::Loading;
        reply_ = network_->get(request);
        QNetworkReply *r = reply_;
        connect(r, &QNetworkReply::downloadProgress, this, [this, r](qint64 received, qint64) {
            // Once more than kMaxBytes (8 MiB) has arrived, the transfer is aborted. The finished
            // handler then sees an error and blanks the panel.
            if (received > kMaxBytes && r == reply_)
                r->abort();
        });
        connect(r, &QNetworkReply::finished, this, [this, r] {
            // The reply is deleted later in every case, including when a newer load has overtaken
            // it.
            r->deleteLater();
            if (r != reply_)
                return;
            reply_ = nullptr;
            // Only a reply without an error is shown, and its Content-Type header is passed on to
            // guide showContent.
            if (r->error() == QNetworkReply::NoError)
                showContent(r->readAll(), r->url(), r->header(QNetworkRequest::ContentTypeHeader).toString());
            else
                showBlank();
            emit finished();
        });
        return;
    }
    // A local file: a file: address or a plain path.
    QString path;
    // A scheme other than file, http, https or a single letter leaves path empty. Nothing is shown
    // in that case, but finished still follows.
    if (scheme == QLatin1String("file"))
        path = url.toLocalFile();
    else if (url.isRelative() || scheme.size() == 1) // "C:/..." reads as scheme "c"
        path = address_;
    QFile file(path);
    // A missing file reports size 0 and then fails to open, and a file larger than kMaxBytes is
    // never read. In both cases the panel stays blank.
    if (!path.isEmpty() && file.size() <= kMaxBytes && file.open(QIODevice::ReadOnly))
        showContent(file.readAll(), QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()), QString());
    // Let the caller finish what it is doing before it hears the outcome,
    // as with an address loaded over the network.
    QTimer::singleShot(0, this, [this] { emit finished(); });
}

void WebPanel::showContent(const QByteArray &bytes, const QUrl &base, const QString &contentType)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage img;
    // Pictures are tried first, judged by the bytes alone, so an image served under a text type
    // still shows as a picture.
    if (reader.canRead() && reader.read(&img) && !img.isNull()) {
        pixmap_ = QPixmap::fromImage(img);
        stack_->setCurrentWidget(image_);
        state_ = State::Image;
        scalePixmap();
        return;
    }
    if (!looksLikeText(bytes, contentType)) {
        showBlank();
        return;
    }
    page_->document()->setBaseUrl(base);
    if (base.isLocalFile()) // pictures next to a local page can be shown
        page_->setSearchPaths({QFileInfo(base.toLocalFile()).absolutePath()});
    const QString text = QString::fromUtf8(bytes);
    // The text is decoded as UTF-8. It is shown as HTML when Qt guesses markup or the type names
    // html, and as plain text otherwise.
    if (Qt::mightBeRichText(text) || contentType.contains(QLatin1String("html"), Qt::CaseInsensitive))
        page_->setHtml(text);
    else
        page_->setPlainText(text);
    stack_->setCurrentWidget(page_);
    state_ = State::Page;
}

void WebPanel::scalePixmap()
{
    if (pixmap_.isNull())
        return;
    const QSize room = size();
    // A picture is only ever shrunk, never enlarged. For example, a 1200 by 300 picture in an 897
    // by 97 panel is scaled by 97/300 to about 388 by 97, keeping its proportions.
    if (pixmap_.width() <= room.width() && pixmap_.height() <= room.height())
        image_->setPixmap(pixmap_);
    else
        image_->setPixmap(pixmap_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void WebPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Every resize refits from the kept original pixmap_, so shrinking the panel and then growing
    // it again loses no detail.
    scalePixmap();
}

} // namespace qlnb::shell
