// The web profile of the editor windows: kept in the data folder so the
// service's web login lasts between runs, shared by no local page, and the
// one place where downloads a remote page starts are decided.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>

class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineProfile;

namespace qv::shell::qt {

class ShellWindow;

class EditorProfile final : public QObject {
    Q_OBJECT
  public:
    // `window_of` finds the window showing a page (or null).
    EditorProfile(const std::filesystem::path& data_dir,
                  std::function<ShellWindow*(QWebEnginePage*)> window_of, QObject* parent);

    QWebEngineProfile* profile() const { return profile_; }

  private:
    void on_download(QWebEngineDownloadRequest* request);

    QWebEngineProfile* profile_ = nullptr;
    std::function<ShellWindow*(QWebEnginePage*)> window_of_;
};

}  // namespace qv::shell::qt
