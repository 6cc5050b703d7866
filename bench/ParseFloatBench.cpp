// Cost of ParseFloat on the meridian texts people type, on a 1000-digit
// text and on the longest tie it reads in full, beside glibc's strtold_l on the text the conversion used to build
// for it ("0.DIGITSeN" in the C locale), which ParseFloat no longer calls.
//
//   build with -DMSK74_BUILD_BENCH=ON, run bench/parse_float_bench
#include "text/NumberText.h"

#include <benchmark/benchmark.h>

#include <locale.h>
#include <random>
#include <stdlib.h>
#include <string>

namespace {

struct Sample {
    std::string text;
    char32_t separator;
    std::string ascii;  // the same number as strtold_l was given it
};

std::string ThousandDigits() {
    std::mt19937_64 random(74);
    std::string digits = "1";
    while (digits.size() < 1000) digits += static_cast<char>('0' + random() % 10);
    return digits;
}

// Just above 1 + 2^-64, a halfway between two long doubles, with the 12000
// digits ParseFloat keeps: every digit is needed, the slowest kind of text.
std::string LongTie() {
    const std::string tie = "10000000000000000000542101086242752217003726400434970855712890625";
    return tie + std::string(12000 - tie.size() - 1, '0') + "1";
}

const Sample& Get(int i) {
    static const Sample samples[] = {
        {"60", '.', "0.6e2"},
        {"60.5", '.', "0.605e2"},
        {" 61,25 ", ',', "0.6125e2"},
        {"0." + ThousandDigits(), '.', "0." + ThousandDigits() + "e0"},
        {"0." + LongTie() + "e1", '.', "0." + LongTie() + "e1"},
    };
    return samples[i];
}

const char* const kNames[] = {"60", "60.5", "' 61,25 '", "1000 digits", "12000-digit tie"};

void ParseFloatText(benchmark::State& state) {
    const Sample& s = Get(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(text::ParseFloat(s.text, s.separator));
}
BENCHMARK(ParseFloatText)->DenseRange(0, 4);

void StrtoldLocale(benchmark::State& state) {
    const Sample& s = Get(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    const locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t{});
    for (auto _ : state) benchmark::DoNotOptimize(strtold_l(s.ascii.c_str(), nullptr, classic));
    freelocale(classic);
}
BENCHMARK(StrtoldLocale)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
