// Start-up and shut-down of the tool.
#include "app/Boxes.h"
#include "app/BusCommands.h"
#include "app/Unit1.h"
#include "transfer/HostReferences.h"
#include "version/Version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kUsage[] =
    "usage: msk74 [--version | --help]\n"
    "Opens the tool's window; each command attaches to the host running on the session bus.\n"
    "  --version   print the program's version and exit\n"
    "  --help      print this text and exit\n";

// Answered before anything starts: no window, no bus. Other arguments are
// Qt's (-platform, -style, ...).
bool AnsweredAlone(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("msk74 %s\n", version::kVersion);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnsweredAlone(argc, argv)) return 0;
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
