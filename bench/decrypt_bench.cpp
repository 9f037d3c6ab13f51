// Decryption throughput beside memcpy of the same 64 MiB, in the same run.
//
// Two forms, each with its own baseline:
//   - allocating: decrypt_with_coverage returns a new buffer; the baseline
//     makes a new Bytes copy of the input (allocate, then memcpy);
//   - into a buffer: decrypt_at writes into a preallocated, already touched
//     buffer; the baseline is memcpy into such a buffer.
// Each decryption runs with a keystream of one full block (chunk 0 is XORed,
// the rest of the buffer has no keystream and is copied) and with 82 full
// blocks of CHUNK_SIZE bytes, which cover the whole 64 MiB
// (82 * 819200 bytes >= 64 MiB).
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// so that a busy machine disturbs decryption and baseline alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dadadev/keystream.hpp"
#include "krel_model.hpp"

namespace {

constexpr std::size_t BUFFER_SIZE = std::size_t{64} << 20;
constexpr std::size_t FULL_COVER_BLOCKS = (BUFFER_SIZE + dadadev::CHUNK_SIZE - 1) / dadadev::CHUNK_SIZE;
static_assert(FULL_COVER_BLOCKS == 82);
constexpr std::uint64_t SEED = 0x4B72656CULL;

// Blocks of CHUNK_SIZE bytes, as `dadadev derive` gets them from a known pair.
dadadev::Keystream derived_keystream(std::size_t blocks) {
  const dadadev::Bytes plain = krelgen::text_bytes(SEED, blocks * dadadev::CHUNK_SIZE);
  dadadev::Bytes cipher = plain;
  krelgen::KrelModel(SEED).apply(cipher, 0);
  return dadadev::recover_keystream_chunks(plain, cipher);
}

// Built once and shared by every benchmark of the run.
struct Fixture {
  dadadev::Bytes input = krelgen::random_bytes(SEED, BUFFER_SIZE);
  dadadev::Bytes output = dadadev::Bytes(BUFFER_SIZE, std::uint8_t{0});  // touched: every page is mapped
  dadadev::Keystream all_blocks = derived_keystream(FULL_COVER_BLOCKS);
  dadadev::Keystream one_block = dadadev::Keystream(all_blocks.begin(), all_blocks.begin() + 1);

  [[nodiscard]] const dadadev::Keystream& keystream(std::int64_t blocks) const {
    return blocks == 1 ? one_block : all_blocks;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Checks once that the decryption benchmarked is a real one: its result must
// match the model's own decryption of the covered chunks and report the
// expected coverage.
void check_decryption(benchmark::State& state, const dadadev::Keystream& keystream) {
  const Fixture& f = fixture();
  const std::size_t covered = std::min(BUFFER_SIZE, keystream.size() * dadadev::CHUNK_SIZE);
  dadadev::Bytes expected = f.input;
  krelgen::KrelModel(SEED).apply(std::span(expected).first(covered), 0);
  const dadadev::DecryptionResult result = dadadev::decrypt_with_coverage(f.input, keystream);
  if (result.decrypted_bytes != expected || result.fully_covered != (covered == BUFFER_SIZE))
    state.SkipWithError("decryption differs from the Krel model");
}

void BM_copy_alloc(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    dadadev::Bytes copy(f.input.size());
    std::memcpy(copy.data(), f.input.data(), f.input.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BUFFER_SIZE));
}

void BM_decrypt_alloc(benchmark::State& state) {
  Fixture& f = fixture();
  const dadadev::Keystream& keystream = f.keystream(state.range(0));
  check_decryption(state, keystream);
  for (auto _ : state) {
    dadadev::DecryptionResult result = dadadev::decrypt_with_coverage(f.input, keystream);
    benchmark::DoNotOptimize(result.decrypted_bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BUFFER_SIZE));
}

void BM_memcpy_into(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::memcpy(f.output.data(), f.input.data(), f.input.size());
    benchmark::DoNotOptimize(f.output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BUFFER_SIZE));
}

void BM_decrypt_at_into(benchmark::State& state) {
  Fixture& f = fixture();
  const dadadev::Keystream& keystream = f.keystream(state.range(0));
  check_decryption(state, keystream);
  for (auto _ : state) {
    const bool covered = dadadev::decrypt_at(f.input, f.output, 0, keystream);
    benchmark::DoNotOptimize(covered);
    benchmark::DoNotOptimize(f.output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(BUFFER_SIZE));
}

}  // namespace

BENCHMARK(BM_copy_alloc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decrypt_alloc)->ArgName("blocks")->Arg(1)->Arg(FULL_COVER_BLOCKS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy_into)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decrypt_at_into)->ArgName("blocks")->Arg(1)->Arg(FULL_COVER_BLOCKS)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
