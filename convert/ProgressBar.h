// A progress line on a terminal for runs longer than a second: features and
// vertices done, the rate, and with a known total a bar and the time left.
// Redrawn at most ten times a second, so it costs nothing against the work.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// n with its thousands marked: "6,000,000".
inline std::string Grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

class ProgressBar {
public:
    explicit ProgressBar(bool enabled, std::FILE* out = stderr) : enabled_(enabled), out_(out) {
        winsize size{};
        if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) columns_ = size.ws_col;
    }

    // finishing: every feature is written and the file is being closed and
    // flushed, which takes a while of its own for a large one.
    void Show(std::uint64_t features, std::uint64_t total, std::uint64_t vertices, bool finishing = false) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) || (!finishing && now - drawn_ < std::chrono::milliseconds(100)))
            return;
        drawn_ = now;
        Draw(features, total, vertices, now, finishing);
    }

    // Ends the line once drawn, so the next output starts on its own.
    void Finish() {
        if (shown_) std::fputc('\n', out_);
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    void Draw(std::uint64_t features, std::uint64_t total, std::uint64_t vertices, Clock::time_point now,
              bool finishing) {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string text = Grouped(features) + (total ? "/" + Grouped(total) : "") + " features, " + Short(vertices) +
                           " vertices, " + Short(static_cast<std::uint64_t>(vertices / seconds)) + "/s";
        if (finishing)
            text += ", finishing the file";
        else if (total > features && features > 0)
            text += ", " + std::to_string(static_cast<int>(seconds * (total - features) / features + 0.5)) + " s left";
        // The bar takes what the terminal leaves: a wider line would wrap,
        // and \r would redraw only its end.
        std::string line = "\r";
        const int room = static_cast<int>(columns_) - static_cast<int>(text.size()) - 9;
        if (total > 0 && room >= 8) {
            const int width = std::min(room, kWidth);
            const double part = features < total ? static_cast<double>(features) / total : 1.0;
            const int filled = static_cast<int>(part * width);
            line += "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
            line += std::to_string(static_cast<int>(part * 100)) + "% ";
        }
        line += text;
        if (line.size() > columns_) line.resize(columns_);
        line += "\x1b[K";  // clears what a longer line left
        std::fputs(line.c_str(), out_);
        std::fflush(out_);
        shown_ = true;
    }

    // Millions as "5.81 M", less as digits grouped.
    static std::string Short(std::uint64_t n) {
        if (n < 1'000'000) return Grouped(n);
        char text[32];
        std::snprintf(text, sizeof text, "%.2f M", n / 1e6);
        return text;
    }

    static constexpr int kWidth = 24;
    bool enabled_;
    std::FILE* out_;
    bool shown_ = false;
    std::size_t columns_ = 80;  // of the terminal, the \r included
    Clock::time_point start_ = Clock::now(), drawn_{};
};
