// What the JSON form costs: export and import of a large document in
// memory and through a file, and a commit on the JSON-file store (which
// writes the whole file again) for the sample data set. Prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "hostmodel/json/Json.h"
#include "hostmodel/json/JsonFileStore.h"
#include "hostmodel/model/Model.h"

namespace {

using namespace hostmodel;
namespace fs = std::filesystem;

// The median wall time of a few runs, in seconds.
double Median(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// 2,000 objects of 250 vertices in the sample's area, every digit of a
// double in use, as after a re-projection.
Dataset Large() {
    Dataset data;
    std::mt19937_64 random(74);
    std::uniform_real_distribution<double> x(60000, 145000), y(-86000, 23000);
    auto& layer = data.AddProject("p").AddMap("m").AddLayer("L", "l");
    for (int o = 0; o < 2000; ++o) {
        auto& part = layer.AddObject(std::to_string(o), "text", "", o, 0).AddShape().AddPart();
        for (int v = 0; v < 250; ++v) part.vertices.push_back({x(random), y(random), 0.0});
    }
    return data;
}

void DocumentTimes(const fs::path& folder) {
    const Dataset data = Large();
    std::string json;
    const double write = Median(5, [&] { json = ToJson(data); });
    const double read = Median(5, [&] { FromJson(json); });
    const double mb = static_cast<double>(json.size()) / 1e6;
    std::printf("large document: 500,000 vertices, %.1f MB\n", mb);
    std::printf("  export in memory  %7.0f ms  %6.0f MB/s\n", write * 1e3, mb / write);
    std::printf("  import in memory  %7.0f ms  %6.0f MB/s\n", read * 1e3, mb / read);
    const std::string file = (folder / "large.json").string();
    const double save = Median(3, [&] { WriteJsonFile(data, file); });
    const double load = Median(3, [&] { ReadJsonFile(file); });
    std::printf("  export to a file  %7.0f ms (flushed to disk)\n", save * 1e3);
    std::printf("  import a file     %7.0f ms\n", load * 1e3);
}

void CommitTimes(const fs::path& folder) {
    const std::string file = (folder / "sample.json").string();
    WriteJsonFile(SampleDataset(), file);
    Host host(std::make_unique<JsonFileStore>(file));
    auto objects = host.Application()->ActiveDb()->MapObjects();
    auto part = objects->GetObject("100001")->Shapes()->Item(0)->Contour()->Item(0);
    int round = 0;
    const double one = Median(21, [&] {
        part->UpdateVertex(0, 96500 + ++round, -18000, 0);
        objects->CommitChanges();
    });
    const double selection = Median(21, [&] { host.SetSelection({"100001", std::to_string(++round)}); });
    std::printf("sample data set (%.0f kB as JSON), JSON-file store:\n",
                static_cast<double>(fs::file_size(file)) / 1e3);
    std::printf("  CommitChanges of one vertex  %6.1f ms\n", one * 1e3);
    std::printf("  SetSelection                 %6.1f ms\n", selection * 1e3);
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / "hostjson_bench";
    fs::create_directories(folder);
    try {
        CommitTimes(folder);
        DocumentTimes(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostjson_bench: %s\n", e.what());
        fs::remove_all(folder);
        return 1;
    }
    fs::remove_all(folder);
}
