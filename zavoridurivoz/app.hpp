#pragma once
// The program's start, after the host check.

namespace zavoridurivoz {

/// Creates the window and runs the event loop on this thread; returns when
/// the window has been closed and a run under way has stopped, or has been
/// given a few seconds to.
void main();

}  // namespace zavoridurivoz
