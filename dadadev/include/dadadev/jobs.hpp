#pragma once
// How many files the library handles at once when the caller leaves it to
// the library: the walk, the inference's first pass and the count before
// the walk.

namespace dadadev {

/// The number of files handled at once by default: from the cores.
[[nodiscard]] unsigned default_walk_jobs();

}  // namespace dadadev
