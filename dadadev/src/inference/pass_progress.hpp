#pragma once
// How far the inference has come, told to its caller as each file is done.

#include <cstddef>
#include <cstdint>

#include "dadadev/inference.hpp"

namespace dadadev::detail {

struct PassProgress {
  explicit PassProgress(const InferenceProgressCallback& callback) : on_progress(callback) {}

  void report() const {
    if (!on_progress) return;
    InferenceProgress state;
    state.files_done = files_done;
    state.files_total = files_total;
    state.bytes_done = bytes_done;
    state.bytes_total = bytes_total;
    state.chunk = chunk;
    on_progress(state);
  }

  const InferenceProgressCallback& on_progress;
  std::uint64_t files_total = 0, bytes_total = 0;
  std::uint64_t files_done = 0, bytes_done = 0;  ///< files: of the current chunk
  std::size_t chunk = 0;
};

}  // namespace dadadev::detail
