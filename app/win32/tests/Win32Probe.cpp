/*
 * Reads back what the window tests check (text, class, bounds in the parent's client area) and
 * drives modal boxes. WithBox puts a stack-held watch in a thread-local pointer and starts a 10 ms
 * thread timer before running the call that opens the box. The timer fires inside the box's own
 * message loop: OnTimer finds the visible dialog of class "#32770" on this thread, records it with
 * Probe, clears the watch and only then runs the answer. If `open` returns with the watch still
 * set, no box was found and WithBox kills the timer itself.
 */
#include "app/win32/tests/Win32Probe.h"

#include <algorithm>
#include <cstdio>

std::wstring TextOf(HWND window) {
    // GetWindowTextLengthW leaves out the terminator, so one more unit is allocated; the resize
    // keeps only the units actually copied and drops the null.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    // The buffer is zeroed, so a failed call gives an empty name; longer class names are cut to 63
    // characters.
    GetClassNameW(window, name, 64);
    return name;
}

RECT ClientBoundsOf(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    // The RECT is passed as its two corner POINTs; a null source means screen coordinates, so both
    // corners end up in the parent's client coordinates.
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

bool Equal(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

std::string Show(const RECT& r) {
    char text[64];
    std::snprintf(text, sizeof text, "(%ld,%ld %ldx%ld)", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return text;
}

void DrainQuit() {
    MSG message;
    // The filter's lower and upper bounds are both WM_QUIT, so only quit messages are removed and
    // the rest of the queue is left alone.
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

bool QuitPosted() {
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

BoxAnswer PressKey(UINT key) {
    return [key](HWND box) {
        const HWND focus = GetFocus();
        // A key goes to the focused control when focus is inside the box, as typed input would;
        // otherwise it goes to the box itself.
        PostMessageW(focus && IsChild(box, focus) ? focus : box, WM_KEYDOWN, key, 0);
    };
}

BoxAnswer ClickButton(const std::wstring& text) {
    return [text](HWND box) {
        // Posted rather than sent, so the click is handled by the box's loop after the timer
        // callback has returned; every button with matching text is clicked.
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (ClassOf(child) == L"Button" && TextOf(child) == text) PostMessageW(child, BM_CLICK, 0, 0);
    };
}

BoxAnswer CloseBox() {
    return [](HWND box) { PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); };
}

namespace {

// State shared by one WithBox call and OnTimer: the answer to run, the owner to inspect, what was
// seen, and the timer id to kill.
struct BoxWatch {
    BoxAnswer answer;
    HWND owner;
    SeenBox seen;
    UINT_PTR timer = 0;
};

// Thread timers run on the thread that set them, so one pointer per thread suffices; null means no
// call is waiting or its box has already been handled.
thread_local BoxWatch* watch = nullptr;

HWND FindBox() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM result) {
            // Returning FALSE stops the enumeration at the first visible dialog-class window; any
            // other window lets it go on.
            if (ClassOf(window) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(result) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

SeenBox Probe(HWND box, HWND owner) {
    SeenBox seen;
    seen.opened = true;
    seen.title = TextOf(box);
    // The text is read from the child whose control id is 0xFFFF.
    seen.text = TextOf(GetDlgItem(box, 0xFFFF));
    std::vector<std::pair<LONG, std::wstring>> buttons;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child)) continue;
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (ClassOf(child) == L"Static" && (style & SS_TYPEMASK) == SS_ICON)
            seen.icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        if (ClassOf(child) != L"Button") continue;
        buttons.emplace_back(ClientBoundsOf(child).left, TextOf(child));
        // If several buttons carry the default style, the last one walked wins.
        if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) seen.defaultButton = TextOf(child);
    }
    // Pairs sort by left edge first, so buttons come out left to right; text breaks ties.
    std::sort(buttons.begin(), buttons.end());
    for (const auto& button : buttons) seen.buttons.push_back(button.second);
    if (owner) seen.ownerEnabled = IsWindowEnabled(owner) != 0;
    RECT boxRect, work;
    GetWindowRect(box, &boxRect);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Integer centres: a box spanning 100..300 in a work area spanning 0..1000 gives 200 − 500 =
    // −300.
    seen.centreOffset = {(boxRect.left + boxRect.right) / 2 - (work.left + work.right) / 2,
                         (boxRect.top + boxRect.bottom) / 2 - (work.top + work.bottom) / 2};
    return seen;
}

// Runs inside the box's own message loop.
void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (!watch) return;
    const HWND box = FindBox();
    // The box is not up yet; the timer stays alive for the next tick.
    if (!box) return;
    KillTimer(nullptr, watch->timer);
    watch->seen = Probe(box, watch->owner);
    // The answer is copied out first, then the watch is cleared before answering, so later ticks
    // do nothing and WithBox can see that a box was handled.
    BoxAnswer answer = watch->answer;
    watch = nullptr;
    answer(box);
}

}  // namespace

SeenBox WithBox(const std::function<void()>& open, const BoxAnswer& answer, HWND owner) {
    // Lives on this frame until `open` returns, which spans the box's whole modal loop.
    BoxWatch state{answer, owner, {}};
    watch = &state;
    // A null window makes this a thread timer whose callback is dispatched by any message loop on
    // this thread, including the box's.
    state.timer = SetTimer(nullptr, 0, 10, OnTimer);
    open();
    if (watch) KillTimer(nullptr, state.timer);  // no box came
    watch = nullptr;
    return state.seen;
}
