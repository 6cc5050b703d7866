// A progress line on a terminal for runs longer than a second: features and
// vertices done, the rate, and with a known total a bar and the time left.
// Redrawn at most ten times a second, so it costs nothing against the work.
#pragma once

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
    explicit ProgressBar(bool enabled, std::FILE* out = stderr) : enabled_(enabled), out_(out) {}

    void Show(std::uint64_t features, std::uint64_t total, std::uint64_t vertices) {
        if (!enabled_) return;
        const auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        Draw(features, total, vertices, now);
    }

    // Ends the line once drawn, so the next output starts on its own.
    void Finish() {
        if (shown_) std::fputc('\n', out_);
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    void Draw(std::uint64_t features, std::uint64_t total, std::uint64_t vertices, Clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::string line = "\r";
        if (total > 0) {
            const double part = features < total ? static_cast<double>(features) / total : 1.0;
            const int filled = static_cast<int>(part * kWidth);
            line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
            line += std::to_string(static_cast<int>(part * 100)) + "% ";
        }
        line += Grouped(features) + (total ? "/" + Grouped(total) : "") + " features, " + Grouped(vertices) +
                " vertices, " + Grouped(static_cast<std::uint64_t>(vertices / seconds)) + " vertices/s";
        if (total > features && features > 0)
            line += ", " + std::to_string(static_cast<int>(seconds * (total - features) / features + 0.5)) + " s left";
        line += "\x1b[K";  // clears what a longer line left
        std::fputs(line.c_str(), out_);
        std::fflush(out_);
        shown_ = true;
    }

    static constexpr int kWidth = 24;
    bool enabled_;
    std::FILE* out_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now(), drawn_{};
};
