// A scripted stand-in for the tool's window: inputs the test sets (and may
// change at the N-th turn of the message loop), outputs it records.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/CommandWindow.h"

class FakeWindow : public CommandWindow {
public:
    std::string meridian = "60";
    std::string zone = "1";
    bool visibleMaps = true;
    bool whollyInside = true;
    char32_t separator = U'.';
    bool answer = true;

    std::vector<std::string> log;
    std::vector<int> vertexProgress, shapeProgress;
    std::vector<std::string> messages, questions;
    int turns = 0;  // how often the message loop was serviced
    std::function<void(FakeWindow&)> onTurn;

    std::string MeridianText() override { return meridian; }
    std::string ZoneText() override { return zone; }
    bool VisibleMapsChecked() override { return visibleMaps; }
    bool WhollyInsideChecked() override { return whollyInside; }
    char32_t DecimalSeparator() override { return separator; }
    void AppendLog(std::string_view line) override { log.emplace_back(line); }
    void SetVertexProgress(int position) override { vertexProgress.push_back(position); }
    void SetShapeProgress(int position) override { shapeProgress.push_back(position); }
    void ProcessMessages() override {
        ++turns;
        if (onTurn) onTurn(*this);
    }
    void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
    bool Confirm(std::string_view question) override {
        questions.emplace_back(question);
        return answer;
    }
};
