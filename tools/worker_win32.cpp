// SPDX-License-Identifier: BSD-3-Clause
// worker.h on Windows: CreateProcess with two inherited pipe ends, read as their bytes arrive.
// Every worker belongs to one job object that ends them all when the batch ends.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>

#include <string>

#include "worker.h"

namespace tool {
namespace {

// Runs each worker as a child process and polls the anonymous pipes that carry its standard error
// and progress. start hands the write ends to the child and keeps the read ends; collect appends
// what has arrived and closes a read end when its pipe breaks or the process has ended. finished
// looks only at those closed ends, and exitCode then waits for the process and releases its
// handle. The console handler sets g_signal, which makes collect return early.
volatile LONG g_signal = 0;

BOOL WINAPI onConsoleStop(DWORD event) {
    // Ctrl+C reaches every process of the console, the workers too: they remove their
    // temporaries and end; the batch waits for them.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        // Windows calls the handler on a thread of its own, hence the interlocked write. All three
        // events are recorded as SIGINT, and returning TRUE keeps the default handler from ending
        // the batch.
        InterlockedExchange(&g_signal, SIGINT);
        return TRUE;
    }
    return FALSE;
}

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::string& line, const std::string& arg) {
    if (!line.empty()) line += ' ';
    // An empty argument has to be quoted too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote: there they are doubled and one more
        // escapes the quote, so one backslash and a quote become three backslashes and a quote.
        // Before other characters they are written unchanged, as in C:\my dir.
        if (c == '"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled, since a single one would escape the closing quote and run
    // this argument into the next.
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::string lastError() {
    char text[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(),
                                   0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "error " + std::to_string(GetLastError()) : s;
}

HANDLE batchJob() {
    // Created on the first call and kept open on purpose: the system closes the last handle when
    // the batch ends, however it ends, and that closing kills the workers still in the job.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);
        if (j != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// Appends what the pipe holds now; false once its writer has gone.
bool drain(HANDLE pipe, std::string& into, bool& got) {
    DWORD available = 0;
    // Peeking does not block, whereas ReadFile on an empty pipe would. The loop then reads no more
    // than the amount reported here, so one silent worker cannot hold up the others.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    while (available > 0) {
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) || n == 0) return false;
        into.append(buf, n);
        available -= n;
        got = true;
    }
    return true;
}

void closeHandle(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

}  // namespace

struct Worker::State {
    HANDLE process = nullptr;
    HANDLE err = nullptr;
    HANDLE progress = nullptr;
};

Worker::~Worker() {
    if (state_ == nullptr) return;
    // Closing the read ends first breaks the pipes, so a worker blocked on a full pipe gets an
    // error and can end while exitCode waits for it.
    closeHandle(state_->err);
    closeHandle(state_->progress);
    if (state_->process != nullptr) exitCode();
    delete state_;
}

bool Worker::start(const std::string& program, const std::vector<std::string>& options, const std::string& input,
                   const std::string& output, std::string& why) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errRead = nullptr, errWrite = nullptr, progRead = nullptr, progWrite = nullptr;
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE || !CreatePipe(&errRead, &errWrite, &inherit, 0) ||
        !CreatePipe(&progRead, &progWrite, &inherit, 0)) {
        // The message is fetched before CloseHandle can change the last error. The condition stops
        // at the first failure, so handles not reached are still null; CreateFileA reports failure
        // with INVALID_HANDLE_VALUE, hence both tests.
        why = lastError();
        for (HANDLE h : {nul, errRead, errWrite, progRead, progWrite})
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return false;
    }
    // Both ends were created inheritable. If the worker held a copy of its own read end, closing
    // ours would not break the pipe for its writes.
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(progRead, HANDLE_FLAG_INHERIT, 0);

    // The worker finds its progress pipe by the handle's number (audiodenoise.cpp turns it
    // into a descriptor).
    std::string line;
    appendQuoted(line, program);
    for (const std::string& o : options) appendQuoted(line, o);
    // An inherited handle has the same value in the child, so the number can be passed as text.
    for (const std::string& a : {std::string("--progress-fd"), std::to_string(reinterpret_cast<uintptr_t>(progWrite)),
                                 std::string("--"), input, output})
        appendQuoted(line, a);

    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = nul;
    si.StartupInfo.hStdError = errWrite;
    // Only these three handles go to the worker, whatever else is inheritable.
    HANDLE handed[] = {nul, errWrite, progWrite};
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    DWORD flags = CREATE_NO_WINDOW;
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    // The list is read only when the extended flag is set. If it cannot be built, the worker is
    // started without it and inherits every inheritable handle.
    if (size > 0 && InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
        UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed,
                                  nullptr, nullptr)) {
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
        si.lpAttributeList = nullptr;
    }
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a non-const command line, so it gets a writable copy with its own
    // terminator.
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    const BOOL started = CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
    // Read before the CloseHandle calls below, which may overwrite the last error.
    if (!started) why = lastError();
    CloseHandle(nul);
    // The parent's write ends close whether or not the start worked: a pipe breaks only when its
    // last write handle is gone.
    CloseHandle(errWrite);
    CloseHandle(progWrite);
    if (!started) {
        CloseHandle(errRead);
        CloseHandle(progRead);
        return false;
    }
    // A missing job does not stop the start; the worker then simply runs outside it.
    if (HANDLE job = batchJob(); job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    CloseHandle(pi.hThread);
    state_ = new State{pi.hProcess, errRead, progRead};
    return true;
}

// A worker that was never started counts as finished.
bool Worker::finished() const { return state_ == nullptr || (state_->err == nullptr && state_->progress == nullptr); }

int Worker::exitCode() {
    // A second call returns -1, because the first one has closed the process handle.
    if (state_ == nullptr || state_->process == nullptr) return -1;
    WaitForSingleObject(state_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    closeHandle(state_->process);
    return static_cast<int>(code);
}

void Worker::collect(const std::vector<Worker*>& workers, int ms) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        bool got = false;
        for (Worker* w : workers) {
            State* s = w->state_;
            if (s == nullptr) continue;
            // The pipes break when the worker ends; an ended worker whose pipes are empty is
            // done even if some other process still holds their other ends.
            const bool ended = s->process == nullptr || WaitForSingleObject(s->process, 0) == WAIT_OBJECT_0;
            // The end of the process is tested before the pipe is read, so the last bytes of an
            // ended worker are already in the pipe and get collected before the handle closes.
            if (s->err != nullptr && (!drain(s->err, w->errText, got) || ended)) {
                if (ended) drain(s->err, w->errText, got);
                closeHandle(s->err);
            }
            if (s->progress != nullptr && (!drain(s->progress, w->progressText, got) || ended)) {
                if (ended) drain(s->progress, w->progressText, got);
                closeHandle(s->progress);
            }
        }
        // Checked after the pass, so the pipes are looked at once even with ms = 0.
        if (got || GetTickCount64() >= until || g_signal != 0) return;
        // Sets the polling step: output that arrives during the pause is noticed about 10 ms
        // later.
        Sleep(10);
    }
}

void forwardStopSignals() { SetConsoleCtrlHandler(onConsoleStop, TRUE); }

int stopSignal() { return static_cast<int>(g_signal); }

}  // namespace tool
