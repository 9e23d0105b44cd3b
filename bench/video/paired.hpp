#pragma once

// Ours and the raw library doing the same work, timed alternately in every iteration (each goes first every
// other time), so that both see the same machine load and neither always finds the other's data in the
// cache. The benchmark's own time is ours: register it with UseManualTime().

#include <chrono>

#include <benchmark/benchmark.h>

namespace tarvo::bench {

struct PairedTimes {
  double ours = 0;  // seconds, over the whole run
  double raw = 0;
};

template <typename Ours, typename Raw>
PairedTimes timePaired(benchmark::State& state, Ours&& ours, Raw&& raw) {
  const auto timed = [](auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  PairedTimes total;
  bool oursFirst = true;
  for (auto _ : state) {
    double oursTime = 0;
    if (oursFirst) {
      oursTime = timed(ours);
      total.raw += timed(raw);
    } else {
      total.raw += timed(raw);
      oursTime = timed(ours);
    }
    oursFirst = !oursFirst;
    total.ours += oursTime;
    state.SetIterationTime(oursTime);
  }
  return total;
}

}  // namespace tarvo::bench
