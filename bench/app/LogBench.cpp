// Appends a million typical log lines and prints the time and memory per line:
// to the plain store, to the Qt model, then to the window's list view with
// the message queue serviced after every line as a transfer run does.
#include "app/LineStore.h"
#include "app/LogModel.h"
#include "app/Unit1.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int Lines = 1'000'000;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// A vertex line as the transfer writes it: indices, source and result.
std::string VertexLine(int i) {
    return std::to_string(i % 7) + " " + std::to_string(i % 3) + " " + std::to_string(i) + " 100000." +
           std::to_string(i % 997) + " 10000." + std::to_string(i % 991) + " 590925.865" + std::to_string(i % 10) +
           " 2243911.5631" + std::to_string(i % 10);
}

std::vector<std::string> VertexLines() {
    std::vector<std::string> lines;
    lines.reserve(Lines);
    for (int i = 0; i < Lines; ++i) lines.push_back(VertexLine(i));
    return lines;
}

using Clock = std::chrono::steady_clock;

double NanosecondsPerLine(Clock::time_point start, Clock::time_point end, int lines) {
    return std::chrono::duration<double, std::nano>(end - start).count() / lines;
}

// Times the first and the last tenth apart too: equal figures show that an
// append does not get dearer as the log grows.
template <typename Append>
void Measure(const char* what, const std::vector<std::string>& lines, Append append, const LineStore& log) {
    const int tenth = Lines / 10;
    std::size_t textBytes = 0;
    const long before = ResidentKiB();
    const auto start = Clock::now();
    Clock::time_point firstTenth, lastTenth;
    for (int i = 0; i < Lines; ++i) {
        if (i == tenth) firstTenth = Clock::now();
        if (i == Lines - tenth) lastTenth = Clock::now();
        textBytes += lines[i].size();
        append(lines[i]);
    }
    const auto end = Clock::now();
    const long grown = ResidentKiB() - before;
    std::printf(
        "%s: %d lines, %.1f ns per line (first tenth %.1f, last tenth %.1f); "
        "%.1f bytes per line resident, %.1f held by the log for %.1f of text\n",
        what, Lines, NanosecondsPerLine(start, end, Lines), NanosecondsPerLine(start, firstTenth, tenth),
        NanosecondsPerLine(lastTenth, end, tenth), grown * 1024.0 / Lines, double(log.BytesReserved()) / Lines,
        double(textBytes) / Lines);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const std::vector<std::string> lines = VertexLines();
    {
        LineStore store;
        Measure(
            "store alone", lines, [&](const std::string& line) { store.Append(line); }, store);
    }
    {
        LogModel log;
        Measure(
            "model alone", lines, [&](const std::string& line) { log.Append(line); }, log.Store());
    }
    {
        TForm1 form(U'.');
        form.show();
        QCoreApplication::processEvents();
        Measure(
            "window, queue serviced per line", lines,
            [&](const std::string& line) {
                form.AppendLog(line);
                form.ProcessMessages();
            },
            form.Log().Store());
    }
    return 0;
}
