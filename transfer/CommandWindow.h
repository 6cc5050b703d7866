// What the transfer commands need of the window they run in. The window
// implements it; tests use a scripted fake. Texts are UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class CommandWindow {
public:
    virtual ~CommandWindow() = default;

    // Inputs, read at the moment of use and never cached.
    virtual std::string MeridianText() = 0;   // the axial meridian as typed
    virtual std::string ZoneText() = 0;       // the zone as typed or chosen
    virtual bool VisibleMapsChecked() = 0;    // visible (true) or hidden maps
    virtual bool WhollyInsideChecked() = 0;   // only objects wholly inside the map window
    virtual char32_t DecimalSeparator() = 0;  // the user's locale

    // Outputs.
    virtual void AppendLog(std::string_view line) = 0;  // never selects or scrolls
    virtual void SetVertexProgress(int position) = 0;   // 0..100
    virtual void SetShapeProgress(int position) = 0;    // 0..100
    virtual void ProcessMessages() = 0;                 // dispatch what waits, never block

    // Modal boxes.
    virtual void ShowMessage(std::string_view text) = 0;
    virtual bool Confirm(std::string_view question) = 0;  // true only for Yes
};

using WindowCommand = std::function<void(CommandWindow&)>;

// The command bodies behind the four buttons; an empty one does nothing.
struct WindowCommands {
    WindowCommand transferSelected = {};      // Button1
    WindowCommand transferAll = {};           // Button4
    WindowCommand transferByVisibility = {};  // SpeedButton1
    WindowCommand transferInsideView = {};    // Button2
};
