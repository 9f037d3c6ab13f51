// The stuffing estimate's cost for one file's full chunk of picture data:
// adding it to an evidence, and estimating the cycle from it, with and
// without restart markers. The target: an add in a few milliseconds and an
// estimate well under 100.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "dadadev/keystream.hpp"
#include "krel_model.hpp"
#include "stuffing_estimate.hpp"

namespace {

// Random bytes with each 0xFF stuffed and a restart marker every
// `restart_every` bytes, encrypted as chunk 1.
dadadev::Bytes encrypted_picture_data(std::size_t restart_every) {
  const dadadev::Bytes random = krelgen::random_bytes(3, dadadev::CHUNK_SIZE);
  dadadev::Bytes data;
  std::size_t since = 0;
  for (std::size_t i = 0; data.size() < dadadev::CHUNK_SIZE; ++i) {
    data.push_back(random[i]);
    if (random[i] == 0xFF) data.push_back(0x00);
    if (restart_every != 0 && ++since == restart_every) {
      since = 0;
      data.push_back(0xFF);
      data.push_back(static_cast<std::uint8_t>(0xD0 + i % 8));
    }
  }
  data.resize(dadadev::CHUNK_SIZE);
  krelgen::KrelModel(5).apply(data, dadadev::CHUNK_SIZE);
  return data;
}

void add_full_chunk(benchmark::State& state) {
  const dadadev::Bytes data = encrypted_picture_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    dadadev::detail::StuffingEvidence evidence;
    evidence.add(data, 0, state.range(0) != 0);
    benchmark::DoNotOptimize(evidence.pairs().data());
  }
}

void estimate_full_chunk(benchmark::State& state) {
  const dadadev::Bytes data = encrypted_picture_data(static_cast<std::size_t>(state.range(0)));
  dadadev::detail::StuffingEvidence evidence;
  evidence.add(data, 0, state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(dadadev::detail::estimate_cycle(evidence));
}

BENCHMARK(add_full_chunk)->Arg(0)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(estimate_full_chunk)->Arg(0)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
