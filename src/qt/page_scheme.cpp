/*
 * Serves the application's own pages from embedded assets under a private scheme. The scheme is
 * registered first, page names are then turned into URLs, and the handler answers each request for
 * them with bytes or a failure. The same scheme and host test tells other code whether a URL is
 * one of these pages.
 */
#include "qt/page_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app_context/assets.h"

namespace qv::shell::qt {

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    // Host syntax gives the URLs a host but no port or user part.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure context, like the pages would have over HTTPS; nothing more.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url(const std::string& page) {
    QUrl url;
    url.setScheme(kPageScheme);
    url.setHost(kPageHost);
    const QString text = QString::fromStdString(page);
    // For main.html#lessons the hash is at index 9, giving the path /main.html and the fragment
    // lessons. Left in the path, the hash would be encoded as part of the file name.
    const qsizetype hash = text.indexOf('#');
    url.setPath("/" + (hash < 0 ? text : text.left(hash)));
    if (hash >= 0) {
        url.setFragment(text.mid(hash + 1));
    }
    return url;
}

bool is_page_url(const QUrl& url) {
    return url.scheme() == kPageScheme && url.host() == kPageHost;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != kPageHost) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Still percent-encoded: the resolver decodes by its own rules.
    auto asset = resolve_page_asset(url.path(QUrl::FullyEncoded).toStdString());
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job reads the body after this function returns, so the buffer is the job's child and
    // holds its own copy of the bytes.
    auto* body = new QBuffer(job);
    body->setData(QByteArray(asset->bytes.data(), static_cast<qsizetype>(asset->bytes.size())));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(asset->content_type), body);
}

}  // namespace qv::shell::qt
