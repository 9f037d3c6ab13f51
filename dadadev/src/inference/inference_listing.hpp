#pragma once
// The inference over a listing of the start folder made by the run.

#include "dadadev/inference.hpp"
#include "tree_listing.hpp"

namespace dadadev::detail {

/// infer_keystream over `listing` (listed_tree.hpp): its files are those the
/// inference learns from, unless it does not serve the suffix the inference
/// looks for, which then lists the tree itself.
[[nodiscard]] InferenceResult infer_keystream(const TreeListing& listing, const InferenceOptions& options,
                                              const LogCallback& log_callback);

}  // namespace dadadev::detail
