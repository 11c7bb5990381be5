// The private URL scheme of the application's own pages, answered from the
// embedded asset table. Remote content never reaches it: only the profile of
// the local pages has the handler.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include <string>

namespace qv::shell::qt {

inline constexpr char kPageScheme[] = "qvpage";
inline constexpr char kPageHost[] = "app";

// Must run before the application object exists.
void register_page_scheme();

// "main.html#lessons" -> qvpage://app/main.html#lessons
QUrl page_url(const std::string& page);

bool is_page_url(const QUrl& url);

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace qv::shell::qt
