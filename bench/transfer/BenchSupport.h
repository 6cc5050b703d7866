// What the transfer benchmarks share: a layer of objects of one long part
// each, and a window that keeps its log as the real one does (one line after
// another in one buffer) and has nothing else to do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CommandWindow.h"
#include "Model.h"

inline gishost::Dataset BenchArea(int objects, int vertices) {
    gishost::Dataset d;
    gishost::Layer& layer = d.AddProject("p").AddMap("m").AddLayer("L", "Слой");
    for (int o = 0; o < objects; ++o) {
        gishost::Part& part = layer.AddObject("obj" + std::to_string(o), "t1", "t2", 1, 2).AddShape().AddPart();
        for (int i = 0; i < vertices; ++i) part.vertices.push_back({100000.0 + o * 37 + i, 10000.0 - i * 3, 0});
    }
    d.AddEntry(0, 0, true);
    return d;
}

class BenchWindow : public CommandWindow {
public:
    std::string MeridianText() override { return "60"; }
    std::string ZoneText() override { return "2"; }
    bool VisibleMapsChecked() override { return true; }
    bool WhollyInsideChecked() override { return true; }
    char32_t DecimalSeparator() override { return U'.'; }
    void AppendLog(std::string_view line) override {
        log.append(line);
        offsets.push_back(log.size());
    }
    void SetVertexProgress(int position) override { lastProgress = position; }
    void SetShapeProgress(int position) override { lastProgress = position; }
    void ProcessMessages() override {}
    void ShowMessage(std::string_view) override {}
    bool Confirm(std::string_view) override { return true; }

    std::string log;
    std::vector<std::size_t> offsets;
    int lastProgress = 0;
};
