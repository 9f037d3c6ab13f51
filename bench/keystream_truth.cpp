// Checks a saved keystream against the infection that made the test data:
// every non-empty block is compared with the Krel model's cycle of its chunk
// (bench/infer_score.sh runs it on the keystreams that inference saves).
//
// Usage: keystream_truth --seed S KEYSTREAM_FILE [--reach FILE]
//   --seed S      the seed the tree was encrypted with (krelgen encrypt --seed)
//   --reach FILE  how many files reach each chunk, one line per chunk:
//                 "CHUNK FILES ZERO_PADDED" (ZERO_PADDED: how many of them are
//                 programs, libraries or databases); '#' starts a comment.
//                 With it, chunks that files reach but the keystream leaves
//                 empty count as absent, and the share of chunks reached by
//                 5 or more zero-padded files that were inferred exactly is
//                 reported.
//
// Prints one line per chunk (source, exact or WRONG), then a summary and a
// last line "truth: exact=.. wrong=.. absent=.. padded5=.. padded5_exact=..."
// for scripts. Exit status: 0 every block exact, 1 some block wrong, 2 wrong
// usage or a file that cannot be read.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/known_keystream.hpp"
#include "krel_model.hpp"

namespace {

constexpr std::size_t PADDED_THRESHOLD = 5;

struct Reach {
  std::uint64_t files = 0;
  std::uint64_t zero_padded = 0;
};

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

std::map<std::uint64_t, Reach> read_reach(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open the reach file");
  std::map<std::uint64_t, Reach> reach;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string chunk, files, padded, extra;
    if (!(fields >> chunk)) continue;
    std::uint64_t c = 0;
    Reach r;
    if (!(fields >> files >> padded) || (fields >> extra) || !parse_number(chunk, c) || !parse_number(files, r.files) ||
        !parse_number(padded, r.zero_padded) || r.zero_padded > r.files) {
      throw std::runtime_error("line " + std::to_string(number) + " of the reach file is not 'CHUNK FILES ZERO_PADDED'");
    }
    reach[c] = r;
  }
  if (in.bad()) throw std::runtime_error("cannot read the reach file");
  return reach;
}

std::optional<dadadev::BlockOrigin> origin_of(const dadadev::KnownKeystream& saved, std::size_t block) {
  if (block < saved.block_count()) return saved.origin(block);
  return std::nullopt;
}

std::string_view source_name(const std::optional<dadadev::BlockOrigin>& origin) {
  if (!origin) return "unknown";
  switch (origin->source) {
    case dadadev::BlockSource::none: return "none";
    case dadadev::BlockSource::pair: return "pair";
    case dadadev::BlockSource::catalogue: return "catalogue";
    case dadadev::BlockSource::inferred: return "inferred";
  }
  return "invalid";
}

// Bytes of `block` that differ from what the model's keystream holds at the
// same place of the chunk. A block of a full cycle or more is loaded back as
// its cycle; a shorter one covers only its own leading bytes.
std::size_t wrong_bytes(const dadadev::Bytes& block, const krelgen::Cycle& cycle) {
  std::size_t wrong = 0;
  const std::size_t length = dadadev::cycle_bytes_held(block.size());
  for (std::size_t k = 0; k < length; ++k) wrong += block[k] != cycle[k];
  return wrong;
}

int usage(std::string_view problem) {
  std::cerr << "keystream_truth: " << problem << "\nUsage: keystream_truth --seed S KEYSTREAM_FILE [--reach FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> seed;
  std::string keystream_path, reach_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seed" || arg == "--reach") {
      if (i + 1 == argc) return usage(std::string(arg) + " needs a value");
      const std::string_view value = argv[++i];
      if (arg == "--reach") {
        reach_path = value;
      } else {
        std::uint64_t s = 0;
        if (!parse_number(value, s)) return usage("--seed must be a number");
        seed = s;
      }
    } else if (arg.starts_with("-") || !keystream_path.empty()) {
      return usage("unexpected argument '" + std::string(arg) + "'");
    } else {
      keystream_path = arg;
    }
  }
  if (!seed || keystream_path.empty()) return usage("--seed and KEYSTREAM_FILE are required");

  dadadev::KnownKeystream saved;
  std::map<std::uint64_t, Reach> reach;
  try {
    saved = dadadev::load_keystream_file(from_utf8(keystream_path));
    if (!reach_path.empty()) reach = read_reach(from_utf8(reach_path));
  } catch (const std::exception& error) {
    std::cerr << "keystream_truth: " << error.what() << '\n';
    return 2;
  }

  const krelgen::KrelModel model(*seed);
  const dadadev::Keystream& keystream = saved.blocks();
  std::uint64_t chunks = keystream.size();
  for (const auto& [chunk, r] : reach) {
    if (r.files > 0) chunks = std::max<std::uint64_t>(chunks, chunk + 1);
  }

  std::size_t exact = 0, exact_inferred = 0, exact_proved = 0, wrong = 0, absent = 0, padded = 0, padded_exact = 0;
  std::size_t short_blocks = 0;
  for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
    const Reach r = reach.contains(chunk) ? reach.at(chunk) : Reach{};
    const bool reached = !reach.empty() ? r.files > 0 : chunk < keystream.size();
    const bool has_block = chunk < keystream.size() && !keystream[chunk].empty();
    const auto origin = has_block ? origin_of(saved, chunk) : std::nullopt;
    const bool counts_for_padded = r.zero_padded >= PADDED_THRESHOLD;
    padded += counts_for_padded;

    std::string verdict;
    if (!has_block) {
      if (!reached) continue;
      ++absent;
      verdict = "absent";
    } else {
      const dadadev::Bytes& block = keystream[chunk];
      const std::size_t bad = wrong_bytes(block, model.cycle(chunk));
      const std::size_t length = dadadev::cycle_bytes_held(block.size());
      if (bad == 0) {
        ++exact;
        const bool inferred = !origin || origin->source == dadadev::BlockSource::inferred;
        exact_inferred += origin && origin->source == dadadev::BlockSource::inferred;
        exact_proved += origin && dadadev::is_proved(origin->source);
        padded_exact += counts_for_padded && inferred;
        verdict = "exact";
      } else {
        ++wrong;
        verdict = "WRONG (" + std::to_string(bad) + " of " + std::to_string(length) + " bytes differ)";
      }
      if (!dadadev::covers_whole_chunk(block.size())) {
        ++short_blocks;
        verdict += ", short block of " + std::to_string(block.size()) + " bytes";
      }
    }

    std::printf("chunk %5llu  %-9s  %-7s", static_cast<unsigned long long>(chunk),
                std::string(has_block ? source_name(origin) : "-").c_str(), verdict.c_str());
    if (!reach.empty()) {
      std::printf("  files %llu, zero-padded %llu", static_cast<unsigned long long>(r.files),
                  static_cast<unsigned long long>(r.zero_padded));
    }
    if (origin && !origin->evidence.empty()) std::printf("  [%s]", origin->evidence.c_str());
    std::printf("\n");
  }

  std::size_t empty_blocks = 0;
  for (const auto& block : keystream) empty_blocks += block.empty();
  std::printf("\nsuffix: %s\n", saved.suffix().c_str());
  std::printf("blocks: %zu (%zu empty, %zu short)\n", keystream.size(), empty_blocks, short_blocks);
  std::printf("chunks exact:  %zu (%zu marked inferred, %zu proved)\n", exact, exact_inferred, exact_proved);
  std::printf("chunks wrong:  %zu\n", wrong);
  std::printf("chunks absent: %zu%s\n", absent,
              reach.empty() ? " (empty blocks)" : " (reached by files, without keystream)");
  if (!reach.empty()) {
    std::printf("chunks reached by %zu+ zero-padded files: %zu, inferred exactly: %zu", PADDED_THRESHOLD, padded,
                padded_exact);
    if (padded > 0) std::printf(" (%.1f%%)", 100.0 * static_cast<double>(padded_exact) / static_cast<double>(padded));
    std::printf("\n");
  }
  std::printf("truth: exact=%zu wrong=%zu absent=%zu padded5=%zu padded5_exact=%zu\n", exact, wrong, absent, padded,
              padded_exact);
  return wrong == 0 ? 0 : 1;
}
