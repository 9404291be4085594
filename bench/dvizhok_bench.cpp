// The engine's step with N recordings in the queue, all backing off (nothing to send, nothing to
// insert): what every event (a send that ended, a recording appended, a login) costs the loop. And
// the start: the first step reads the whole folder into the engine's index.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "yadro/dvizhok.h"
#include "yadro/ochered.h"

namespace {

namespace fs = std::filesystem;

// A queue folder with n recordings, each with a .try whose next attempt lies 500 s ahead. Written
// plainly, without the queue's fsync, to set up ten thousand quickly.
fs::path ochered_s_zapisyami(long n) {
    const fs::path home = fs::temp_directory_path() / ("talvo-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    talvo::Ochered o(home);
    const double potom = talvo::nastoyashchie_chasy().seychas() + 500;
    const std::string wav(3244, 'w');
    for (long seq = 1; seq <= n; ++seq) {
        std::ofstream(o.put(seq, ".wav"), std::ios::binary) << wav;
        talvo::Popytki p;
        p.n = 1;
        p.next_at = potom;
        p.prichina = "HTTP 503";
        std::ofstream(o.put(seq, ".try"), std::ios::binary) << talvo::popytki_v_json(p);
    }
    std::ofstream(home / "ochered" / "nomer") << n;
    return home;
}

void Tik(benchmark::State& state) {
    const fs::path home = ochered_s_zapisyami(state.range(0));
    {
        talvo::Ochered o(home);
        talvo::Dvizhok d(
            o, [](talvo::Nomer, const std::string&) { return std::string(); }, [](const std::string&) {});
        d.shag();  // the start, timed below
        for (auto _ : state) d.shag();
        state.counters["tikov_v_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    fs::remove_all(home);
}
BENCHMARK(Tik)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The start with a full queue: the first step lists the folder and reads every side file once.
void Zapusk(benchmark::State& state) {
    const fs::path home = ochered_s_zapisyami(state.range(0));
    {
        talvo::Ochered o(home);
        for (auto _ : state) {
            talvo::Dvizhok d(
                o, [](talvo::Nomer, const std::string&) { return std::string(); }, [](const std::string&) {});
            d.shag();
        }
    }
    fs::remove_all(home);
}
BENCHMARK(Zapusk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
