// A progress bar that takes every value at once but is painted at most once
// a frame. QProgressBar repaints itself synchronously on every visible step;
// during a run that is one paint per vertex, which cost more than the
// vertex's whole trip to the host. Nobody sees more than a frame's worth.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProgressBar>
#include <QTimer>

class PacedBar : public QObject {
public:
    // Milliseconds between paints: a 60 Hz screen's frame.
    static constexpr int kFrameMs = 16;

    explicit PacedBar(QProgressBar& bar);
    void Set(int value);

private:
    void PaintLatest();

    QProgressBar& bar_;
    QElapsedTimer painted_;
    QTimer later_;
};
