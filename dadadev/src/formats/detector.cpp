#include "dadadev/detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "file_signatures.hpp"
#include "detector_internal.hpp"
#include "input_file.hpp"

namespace dadadev {

namespace {

// Bytes read from the start of a file for the signature test.
constexpr std::size_t MAGIC_BYTES_TO_READ = 4096;


// One term of the entropy sum: p log2 p for a byte seen `count` times in `n`.
double entropy_term(std::size_t count, double n) {
  const double p = static_cast<double>(count) / n;
  return p * std::log2(p);
}

// The terms for every count of one sample length, made once per thread for
// the first length it meets (a walk judges every file on the same length):
// the same values, so the same sums, without a logarithm per byte value.
constexpr std::size_t kLongestTabulated = std::size_t{1} << 16;

const std::vector<double>* tabulated_terms(std::size_t length) {
  thread_local std::vector<double> terms;
  if (terms.empty() && length <= kLongestTabulated) {
    terms.resize(length + 1);
    for (std::size_t count = 1; count <= length; ++count)
      terms[count] = entropy_term(count, static_cast<double>(length));
  }
  return terms.size() == length + 1 ? &terms : nullptr;
}

// Shannon entropy in bits per byte, summed in ascending order of byte value.
double entropy(ByteView sample) {
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t byte : sample) ++counts[byte];
  const std::vector<double>* terms = tabulated_terms(sample.size());
  const double n = static_cast<double>(sample.size());
  double sum = 0.0;
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    sum += terms != nullptr ? (*terms)[count] : entropy_term(count, n);
  }
  return -sum;
}

}  // namespace

namespace detail {

bool judge_encrypted(InputFile& file, double entropy_threshold, std::size_t bytes_to_read,
                     std::optional<std::string_view> expected_extension) {
  const bool signature_test = expected_extension.has_value() && !expected_extension->empty();

  // One read from the start serves both the signature test and the entropy
  // sample: they are the same leading bytes.
  Bytes head(std::max(signature_test ? MAGIC_BYTES_TO_READ : 0, bytes_to_read));
  std::size_t got = 0;
  if (signature_test) {
    got = file.read(std::span(head).first(MAGIC_BYTES_TO_READ));
    if (detail::signature_matches(ByteView(head).first(got), *expected_extension)) return false;
  }

  if (file.size() < bytes_to_read) return true;

  if (got < bytes_to_read && got == (signature_test ? MAGIC_BYTES_TO_READ : 0))
    got += file.read(std::span(head).subspan(got, bytes_to_read - got));
  const ByteView sample = ByteView(head).first(std::min(got, bytes_to_read));
  if (sample.empty()) return false;
  return entropy(sample) > entropy_threshold;
}

bool judge_encrypted(ByteView leading, std::uint64_t size, double entropy_threshold, std::size_t bytes_to_read,
                     std::optional<std::string_view> expected_extension) {
  if (expected_extension.has_value() && !expected_extension->empty() &&
      detail::signature_matches(leading.first(std::min(leading.size(), MAGIC_BYTES_TO_READ)), *expected_extension))
    return false;
  if (size < bytes_to_read) return true;
  const ByteView sample = leading.first(std::min(leading.size(), bytes_to_read));
  if (sample.empty()) return false;
  return entropy(sample) > entropy_threshold;
}

}  // namespace detail

bool is_encrypted(const std::filesystem::path& filepath, double entropy_threshold, std::size_t bytes_to_read,
                  std::optional<std::string_view> expected_extension) {
  detail::InputFile file(filepath, detail::InputFile::Kind::regular_only);
  return detail::judge_encrypted(file, entropy_threshold, bytes_to_read, expected_extension);
}

}  // namespace dadadev
