// Start-up and shut-down of the tool.
#include "app/Boxes.h"
#include "app/BusCommands.h"
#include "app/Unit1.h"
#include "transfer/HostReferences.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    const char32_t decimalSeparator = ReadDecimalSeparator();
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(ApplicationTitle());
    // The host link opens its bus connection on first use: nothing to
    // initialise before the window.

    Form1 = new TForm1(decimalSeparator, BusCommands());
    Form1->show();
    QApplication::exec();

    delete Form1;
    Form1 = nullptr;
    // Host references go while the bus connection they came through still exists.
    transfer::ReleaseHostReferences();
    return 0;
}
