// Driving the window as a user's desktop does: files dropped onto it, and the event loop run
// until something has happened.
#pragma once

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace morva::test {

// Processes events until APredicate holds or ASeconds have passed; whether it held.
inline bool RunUntil(const std::function<bool()>& APredicate, int ASeconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Drops the paths onto the window, as a file manager does, proposing AAction; the action
// the window took, or IgnoreAction when it refused the drop.
inline Qt::DropAction Drop(QWidget& AWindow, const std::vector<std::string>& APaths,
                           Qt::DropAction AAction = Qt::CopyAction) {
    QList<QUrl> urls;
    for (const std::string& path : APaths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
    QMimeData data;
    data.setUrls(urls);
    const QPointF centre = QRectF(AWindow.rect()).center();
    QDragEnterEvent enter(centre.toPoint(), AAction | Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&AWindow, &enter);
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDropEvent drop(centre, AAction | Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(AAction);
    QCoreApplication::sendEvent(&AWindow, &drop);
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
}

}  // namespace morva::test
