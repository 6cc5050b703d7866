// Start-up and shut-down of the tool.
#include "Boxes.h"
#include "Commands.h"
#include "HostReferences.h"
#include "Unit1.h"

#include <QApplication>

namespace {

// The four command bodies, each attaching to the running host on the bus.
WindowCommands TransferCommands()
{
    const transfer::AttachFunction attach = [] { return tavrel::AttachToHost(); };
    return {
        [attach](CommandWindow& window) { transfer::Button1Click(window, attach); },
        [attach](CommandWindow& window) { transfer::Button4Click(window, attach); },
        [attach](CommandWindow& window) { transfer::SpeedButton1Click(window, attach); },
        [attach](CommandWindow& window) { transfer::Button2Click(window, attach); },
    };
}

}  // namespace

int main(int argc, char* argv[])
{
    const char32_t decimalSeparator = ReadDecimalSeparator();
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(ApplicationTitle());
    // The host link opens its bus connection on first use: nothing to
    // initialise before the window.

    Form1 = new TForm1(decimalSeparator, TransferCommands());
    Form1->show();
    QApplication::exec();

    delete Form1;
    Form1 = nullptr;
    // Host references go while the bus connection they came through still exists.
    transfer::ReleaseHostReferences();
    return 0;
}
