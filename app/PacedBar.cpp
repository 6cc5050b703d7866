#include "app/PacedBar.h"

PacedBar::PacedBar(QProgressBar& bar) : QObject(&bar), bar_(bar) {
    later_.setSingleShot(true);
    later_.setInterval(kFrameMs);
    connect(&later_, &QTimer::timeout, this, &PacedBar::PaintLatest);
}

void PacedBar::Set(int value) {
    if (bar_.updatesEnabled() && (!painted_.isValid() || painted_.hasExpired(kFrameMs))) {
        bar_.setValue(value);  // painted now, if the step shows
        painted_.start();
        return;
    }
    // Within the frame: the value is taken, its paint waits for the timer,
    // which any servicing of the message queue fires on time.
    bar_.setUpdatesEnabled(false);
    bar_.setValue(value);
    if (!later_.isActive()) later_.start();
}

void PacedBar::PaintLatest() {
    bar_.setUpdatesEnabled(true);  // posts a paint of the latest value
    painted_.start();
}
