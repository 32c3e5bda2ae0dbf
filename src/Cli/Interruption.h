#pragma once

// SIGINT and SIGTERM. The first asks the running graph to finish its open files and end; a second ends the program at
// once. A broken pipe, and a file that reaches the process's size limit, are ordinary write failures.

namespace Cairn {
class Graph;
}

namespace Cairn::Cli {

// Once, before the program makes a thread.
void InstallInterruptionHandlers();

// The signal that came, or 0.
int GetInterruption();
// The exit status of a command that an interruption ended: 130 for SIGINT, 143 for SIGTERM.
int ExitStatusForInterruption(int signal);

// While one exists, an interruption wakes that graph.
class InterruptionWaker {
public:
    explicit InterruptionWaker(Graph& graph);
    ~InterruptionWaker();
    InterruptionWaker(const InterruptionWaker&) = delete;
    InterruptionWaker& operator=(const InterruptionWaker&) = delete;
};

// For tests: forgets the signal that came.
void ForgetInterruption();

}  // namespace Cairn::Cli
