// The native end of the one global page object that the four local pages
// get: command calls with call ids and answers, the events aimed at this
// window, the window's focus, and dragging the window from a page region.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

#include "shell/shell.h"

class QWebEnginePage;
class QWidget;

namespace qv {
class PageCapability;
}

namespace qv::shell::qt {

class PageBridge final : public QObject {
    Q_OBJECT
  public:
    PageBridge(std::string label, QWebEnginePage* page, QWidget* window,
               std::function<bool(InvokeRequest)> dispatch, const PageCapability* capability);

    // The script that installs the page object at document creation.
    QString page_object_script() const;

  public slots:
    // Answers [ok, json] when the command answered at once, else [] and the
    // answer follows as `answered`.
    QJsonArray invoke(const QString& call_id, const QString& command, const QString& args_json);
    void startDragging();
    void toggleMaximize();

  signals:
    void answered(const QString& call_id, bool ok, const QString& value_json);
    void pageEvent(const QString& name, const QString& payload_json);
    void focusChanged(bool focused);

  private:
    static QJsonArray refuse(const std::string& text);
    bool allowed(std::string_view command) const;

    std::string label_;
    QPointer<QWebEnginePage> page_;
    QPointer<QWidget> window_;
    std::function<bool(InvokeRequest)> dispatch_;
    const PageCapability* capability_;
};

// JSON text for a page; texts that are not UTF-8 are repaired, not thrown.
std::string page_json(const nlohmann::json& value);

}  // namespace qv::shell::qt
