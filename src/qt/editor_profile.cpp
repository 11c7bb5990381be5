/*
 * Keeps the editor pages' web data on disk and routes their downloads through the window that
 * shows the page. For each request the window's download_begin supplies the target file, the web
 * engine writes to it, and download_end is told how it ended. A request without a window, without
 * both hooks or without a file is cancelled.
 */
#include "qt/editor_profile.h"

#include <QFile>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include <thread>

#include "qt/shell_window.h"

namespace qv::shell::qt {

EditorProfile::EditorProfile(const std::filesystem::path& data_dir,
                             std::function<ShellWindow*(QWebEnginePage*)> window_of,
                             QObject* parent)
    : QObject(parent), window_of_(std::move(window_of)) {
    const std::filesystem::path root = data_dir / "editor-web";
    // A profile with a name can store data on disk; one without a name is off the record.
    profile_ = new QWebEngineProfile(QStringLiteral("editor"), this);
    profile_->setPersistentStoragePath(QFile::decodeName(root.c_str()));
    profile_->setCachePath(QFile::decodeName((root / "cache").c_str()));
    connect(profile_, &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* request) { on_download(request); });
}

void EditorProfile::on_download(QWebEngineDownloadRequest* request) {
    ShellWindow* window = window_of_ ? window_of_(request->page()) : nullptr;
    // Both hooks are required before starting, since a file from the first needs the second to
    // finish it.
    if (window == nullptr || !window->download_begin() || !window->download_end()) {
        request->cancel();
        return;
    }
    const std::string suggested = request->suggestedFileName().toStdString();
    const std::optional<std::filesystem::path> file = window->download_begin()(suggested);
    if (!file) {
        request->cancel();
        return;
    }
    // The core made this file, new, to write into: the page's download
    // replaces only it, and the core then gives it its name.
    request->setDownloadDirectory(QFile::decodeName(file->parent_path().c_str()));
    request->setDownloadFileName(QFile::decodeName(file->filename().c_str()));
    // Copied, so the end can be reported even if the window closes during the download.
    auto end = window->download_end();
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this,
            [request, end, file = *file, suggested] {
                if (!request->isFinished()) {
                    return;
                }
                // False for a cancelled or interrupted download; the hook is called then too, with
                // the same file.
                const bool complete =
                    request->state() == QWebEngineDownloadRequest::DownloadCompleted;
                // Naming the file may notify; keep the main thread free.
                std::thread([end, file, suggested, complete] {
                    end(file, suggested, complete);
                }).detach();
            });
    // Last, because the folder and name must be set before the download is accepted.
    request->accept();
}

}  // namespace qv::shell::qt
