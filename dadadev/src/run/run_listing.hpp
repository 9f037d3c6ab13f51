#pragma once
// A run over a listing of its start folder held by the caller, to see what
// the run listed.

#include "dadadev/recovery.hpp"
#include "listed_tree.hpp"

namespace dadadev::detail {

/// run_recovery, its steps sharing `listing` (made for the plan's start
/// folder).
RecoveryOutcome run_recovery(const RecoveryPlan& plan, const LogCallback& log_callback,
                             const RecoveryProgressCallback& progress, CancelToken cancel, RunListing& listing);

}  // namespace dadadev::detail
