#pragma once
// The steps every fork-then-execve in the agent takes: a report pipe that
// survives the child's descriptor shuffle, and a child that starts with
// default signals and no inherited descriptors. The child-side calls are
// async-signal-safe (the callers have threads).

namespace Platform {

// A close-on-exec pipe whose ends are never 0, 1 or 2: with those closed in
// the caller, a pipe end there would be overwritten or lose its
// close-on-exec flag when the child sets up its standard descriptors.
// Returns 0 or the errno value.
int MakeCloexecPipe(int fds[2]);

// In the child: no signal blocked, every signal at its default action.
void ResetSignalsInChild();

// In the child: every descriptor from 3 up closes at execve.
void MarkAllCloseOnExec();

} // namespace Platform
