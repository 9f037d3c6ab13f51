#pragma once
// The program's start, after the host check.

namespace zavoridurivoz {

/// Creates the window and runs the event loop on this thread; returns when
/// the window has been closed.
void main();

}  // namespace zavoridurivoz
