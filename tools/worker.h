// SPDX-License-Identifier: BSD-3-Clause
// A batch's worker: the tool itself started on one file, whose standard error and progress
// (one per-mille number a line on --progress-fd) come back through pipes. One implementation
// per platform (worker_posix.cpp, worker_win32.cpp).
#ifndef AUDIODENOISE_TOOLS_WORKER_H
#define AUDIODENOISE_TOOLS_WORKER_H

#include <string>
#include <vector>

namespace tool {

class Worker {
public:
    Worker() = default;
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts program with options, then the progress descriptor, then "--", input and output.
    bool start(const std::string& program, const std::vector<std::string>& options, const std::string& input,
               const std::string& output, std::string& why);
    // True once the worker has ended and everything it wrote has been read.
    bool finished() const;
    // Its exit status (128 + the signal that ended it); call once finished.
    int exitCode();

    std::string errText;       // its standard error so far
    std::string progressText;  // its progress lines not yet taken

    // Reads what the given workers have written, waiting up to ms for the first bytes.
    static void collect(const std::vector<Worker*>& workers, int ms);

private:
    struct State;
    State* state_ = nullptr;
};

// From now on the stop signals (Ctrl+C, SIGTERM ...) are handed on to every running worker
// and recorded for stopSignal() instead of ending the batch at once.
void forwardStopSignals();
int stopSignal();  // 0 while none came

}  // namespace tool

#endif
