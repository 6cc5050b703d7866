// Appends a million typical log lines to the Win32 window, the progress
// set and the message queue serviced after every line as a transfer run does, and prints the
// time per line over the first and the last tenth: equal figures show that
// an append does not get dearer as the log grows. With a display it also
// shows the window as it ends. Run: wine win32_log_bench.exe [lines]
#include "app/win32/Unit1.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double NanosecondsPerLine(Clock::time_point start, Clock::time_point end, int lines) {
    return std::chrono::duration<double, std::nano>(end - start).count() / lines;
}

// A vertex line as the transfer writes it: indices, source and result.
std::string VertexLine(int i) {
    return std::to_string(i % 7) + " " + std::to_string(i % 3) + " " + std::to_string(i) + " 100000." +
           std::to_string(i % 997) + " 10000." + std::to_string(i % 991) + " 590925.865" + std::to_string(i % 10) +
           " 2243911.5631" + std::to_string(i % 10);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    const int tenth = lines / 10;
    std::vector<std::string> text;
    text.reserve(lines);
    for (int i = 0; i < lines; ++i) text.push_back(VertexLine(i));

    TForm1 form(U'.');
    form.Show();
    form.ProcessMessages();
    const auto start = Clock::now();
    Clock::time_point firstTenth, lastTenth;
    for (int i = 0; i < lines; ++i) {
        if (i == tenth) firstTenth = Clock::now();
        if (i == lines - tenth) lastTenth = Clock::now();
        form.SetVertexProgress(static_cast<int>(std::int64_t{i} * 100 / lines));
        form.AppendLog(text[i]);
        form.ProcessMessages();
    }
    const auto end = Clock::now();
    std::printf(
        "window, queue serviced per line: %d lines, %.1f ns per line (first tenth %.1f, last tenth %.1f); "
        "%.1f bytes per line held by the log\n",
        lines, NanosecondsPerLine(start, end, lines), NanosecondsPerLine(start, firstTenth, tenth),
        NanosecondsPerLine(lastTenth, end, tenth), double(form.Log().BytesReserved()) / lines);
    std::fflush(stdout);
    if (std::getenv("MSK74_BENCH_LINGER")) Sleep(std::atoi(std::getenv("MSK74_BENCH_LINGER")));  // for a picture
    return 0;
}
