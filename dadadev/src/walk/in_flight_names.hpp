#pragma once
// The output names of the files in flight in a walk, so that a file whose
// outputs may name an entry another file is writing waits for it.

#include <array>
#include <cstddef>
#include <filesystem>
#include <unordered_map>

#include "output_names.hpp"

namespace dadadev::detail {

/// Names are compared letter case aside (ASCII on any host, since an output
/// folder may lie on a case-insensitive volume; the system's own table on
/// Windows) and told apart by their hash: two names that merely share a hash
/// are taken to meet, which only makes a file wait.
class InFlightNames {
 public:
  /// The hashed keys of one file's three outputs.
  using Keys = std::array<std::size_t, 3>;

  /// The folder the next files' outputs go to: their keys are made in it.
  void enter(const std::filesystem::path& outputs_folder);

  /// The keys of `outputs`, in the folder entered last. `alone` is set when
  /// an output's entry may depend on more than its name (see
  /// may_stand_for_another): such a file goes with no other in flight.
  [[nodiscard]] Keys keys(const OutputFileNames& outputs, const NativeString& suffix, bool& alone);

  /// Whether any of `keys` is held by a file in flight.
  [[nodiscard]] bool meets(const Keys& keys) const;

  /// Whether a file in flight writes an output at `path` itself.
  [[nodiscard]] bool holds(const std::filesystem::path& path) const;

  void add(const Keys& keys);
  void forget(const Keys& keys);

  /// Whether the entry an output name stands for may depend on more than the
  /// name: a name with the suffix is judged by whether it exists (never
  /// written over), and on Windows a name with a tilde may be another
  /// entry's 8.3 alias.
  [[nodiscard]] static bool may_stand_for_another(const NativeString& name, const NativeString& suffix);

 private:
  std::unordered_map<std::size_t, std::size_t> count_;  ///< key hash: outputs in flight
  NativeString prefix_;  ///< of the keys in the folder entered last
  NativeString key_;     ///< room to build a key in
};

}  // namespace dadadev::detail
