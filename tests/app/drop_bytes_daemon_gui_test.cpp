// A file whose name is not UTF-8, dropped from a file manager (which percent-encodes the
// name's bytes in its URL): the window finds it and the server gets it under the same bytes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <string>

#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

TEST(DropBytes, ADroppedNameThatIsNotUtf8IsUploadedUnderItsOwnBytes) {
    TFtpDaemon daemon;
    TEnvironmentOverride account{DaemonAccount(daemon)};
    TEnvironmentOverride oneSession{{{"MORVA_FTP_CONNECTIONS", "1"}}};
    TWindowRun run;
    TLocalFile file("caf\xe9 com leite.txt", "caf\xe9");
    QMimeData data;
    data.setUrls({QUrl::fromEncoded("file://" + QByteArray::fromStdString(file.Path()).toPercentEncoding("/"))});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(run.Window.get(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QCoreApplication::sendEvent(run.Window.get(), &drop);
    ASSERT_TRUE(RunUntil([&] { return !run.Boxes.empty() && !run.Window->Busy(); }));
    EXPECT_EQ(run.Boxes.back(), SuccessBox);
    EXPECT_TRUE(daemon.FileOnServer("/httpdocs/caf\xe9 com leite.txt") == std::string("caf\xe9"));
}

}  // namespace
}  // namespace morva::test
