// What the benchmarks of whole runs share: a layer of objects of one long
// part each, a window that keeps its log as the real one does (one line after
// another in one buffer) and has nothing else to do, and the bus's bare
// round trip.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Model.h"
#include "transfer/CommandWindow.h"

// Objects side by side, each a line of `vertices` vertices `stepX`, `stepY` apart.
inline hostmodel::Dataset BenchArea(int objects, int vertices, double stepX = 1, double stepY = -3) {
    hostmodel::Dataset d;
    hostmodel::Layer& layer = d.AddProject("p").AddMap("m").AddLayer("L", "Слой");
    for (int o = 0; o < objects; ++o) {
        hostmodel::Part& part = layer.AddObject("obj" + std::to_string(o), "t1", "t2", 1, 2).AddShape().AddPart();
        for (int i = 0; i < vertices; ++i)
            part.vertices.push_back({100000.0 + o * 37 + i * stepX, 10000.0 + i * stepY, 0});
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

// The mean of many calls of one cheap operation on the running host: the
// bus's bare round trip, in seconds. Needs BenchArea's "obj0".
inline double BusRoundTripSeconds(int calls = 2000) {
    auto part =
        tavrel::AttachToHost()->ActiveDb()->MapObjects()->GetObject("obj0")->Shapes()->Item(0)->Contour()->Item(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) part->VertexCount();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}
