// Saves a picture of the main window, to check by eye that every caption
// shows whole. Run it on a real or virtual X display:
//   xvfb-run -a build/app/msk74_screenshot docs/window.png
// With --transfer-all it first runs "Перенос всех" against the host on the
// session bus and saves the whole screen when the end message shows (so a
// host window beside it is in the picture too).
#include "app/BusCommands.h"
#include "app/Unit1.h"
#include "transfer/HostReferences.h"

#include <QApplication>
#include <QMessageBox>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>
#include <cstring>

namespace {

// Whole or not at all: an earlier picture at the path stays until the new
// one is complete on disk.
bool SavePicture(const QPixmap& picture, const char* path) {
    QSaveFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") && file.commit()) return true;
    std::fprintf(stderr, "msk74_screenshot: cannot write %s: %s\n", path, file.errorString().toLocal8Bit().constData());
    return false;
}

bool SaveWindow(TForm1& form, const char* path) {
    const QRect frame = form.frameGeometry();
    const QPixmap shot = form.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    return SavePicture(shot, path);
}

// Waits for the command's end message, takes the screen with it, closes it.
void SaveScreenAtEndMessage(const char* path, bool& saved) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path, &saved] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        poll->stop();
        QTimer::singleShot(300, [box, path, &saved] {
            saved = SavePicture(box->screen()->grabWindow(0), path);
            box->accept();
        });
    });
    poll->start(50);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: msk74_screenshot OUTPUT.png [--transfer-all]\n");
        return 2;
    }
    const bool transferAll = argc > 2 && std::strcmp(argv[2], "--transfer-all") == 0;
    TForm1 form(U'.', BusCommands());
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    QTest::qWait(300);  // let the window manager, if any, draw its frame
    if (!transferAll) return SaveWindow(form, argv[1]) ? 0 : 1;

    bool saved = false;
    SaveScreenAtEndMessage(argv[1], saved);
    form.Button4Click();
    transfer::ReleaseHostReferences();
    return saved ? 0 : 1;
}
