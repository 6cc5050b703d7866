// Start-up and shut-down of the tool.
#include "Boxes.h"
#include "Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    const char32_t decimalSeparator = ReadDecimalSeparator();
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(ApplicationTitle());
    // The host link opens its bus connection on first use: nothing to
    // initialise before the window.

    Form1 = new TForm1(decimalSeparator);  // command bodies: none yet
    Form1->show();
    QApplication::exec();

    delete Form1;
    Form1 = nullptr;
    // Shut-down: release every shared host reference here, after the window
    // and before the process ends (transfer/ provides the release call).
    return 0;
}
