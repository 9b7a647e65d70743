// Bounds each blocking pipe call of one pipe thread. A local client that
// connects and then neither writes nor reads would otherwise hold the single
// pipe instance, and with it the tray's commands and the agent's shutdown,
// for ever.
#pragma once

#include <windows.h>

#include <mutex>
#include <thread>

#include "corvel/unique_handle.h"

namespace corvel {

class PipeIoWatchdog {
public:
    // Watches the calling thread. A pending call is cancelled once it has
    // run for limitMs, or at once when stopEvent is set.
    PipeIoWatchdog(HANDLE stopEvent, DWORD limitMs);
    ~PipeIoWatchdog();
    PipeIoWatchdog(const PipeIoWatchdog&) = delete;
    PipeIoWatchdog& operator=(const PipeIoWatchdog&) = delete;

    // Arms the watchdog for the blocking calls made during its lifetime;
    // with stopOnly, only the stop event cancels them (the wait for a client).
    class Scope {
    public:
        explicit Scope(PipeIoWatchdog& dog, bool stopOnly = false) : dog_(dog) { dog_.Arm(stopOnly); }
        ~Scope() { dog_.Disarm(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PipeIoWatchdog& dog_;
    };

private:
    void Arm(bool stopOnly);
    void Disarm();
    void Run();

    HANDLE stopEvent_;
    DWORD limitMs_;
    UniqueThread target_;
    UniqueEvent changed_;
    std::mutex mutex_;
    bool armed_ = false;
    bool quit_ = false;
    ULONGLONG armedAt_ = 0;
    bool stopOnly_ = false;
    // Counts the armings, so that a deadline that ran out for one call never
    // cancels the next call armed just after it.
    unsigned long long generation_ = 0;
    std::thread thread_;
};

}  // namespace corvel
