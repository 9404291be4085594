// The engine's tick with N recordings in the queue, all backing off (nothing to send, nothing to
// insert): the cost every 0.05 s of listing the folder and reading the small files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "yadro/dvizhok.h"
#include "yadro/ochered.h"

namespace {

namespace fs = std::filesystem;

void Tik(benchmark::State& state) {
    const fs::path papka = fs::temp_directory_path() / ("talvo-bench-" + std::to_string(::getpid()));
    fs::remove_all(papka);
    talvo::Ochered o(papka);
    const auto n = state.range(0);
    const double potom = talvo::nastoyashchie_chasy().seychas() + 500;
    for (long i = 0; i < n; ++i) {
        const auto seq = o.dobavit(std::string(3244, 'w'));
        o.ne_ushlo(seq, potom, "HTTP 503");
    }
    talvo::Dvizhok d(
        o, [](talvo::Nomer, const std::string&) { return std::string(); }, [](const std::string&) {});
    for (auto _ : state) d.shag();
    state.counters["tikov_v_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    fs::remove_all(papka);
}
BENCHMARK(Tik)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
