// Saves a picture of the main window as it opens, to check by eye that every
// caption shows whole. Run it on a real or virtual X display:
//   xvfb-run -a build-app/app/msk74_screenshot docs/window.png
#include "Unit1.h"

#include <QApplication>
#include <QScreen>
#include <QtTest/QTest>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: msk74_screenshot OUTPUT.png\n");
        return 2;
    }
    TForm1 form(U'.');
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    QTest::qWait(300);  // let the window manager, if any, draw its frame
    const QRect frame = form.frameGeometry();
    const QPixmap shot = form.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                   frame.height());
    return shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
