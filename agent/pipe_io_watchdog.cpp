#include "pipe_io_watchdog.h"

#include <stdexcept>

namespace corvel {

namespace {
// How often a cancel is repeated while the call is still pending: the
// thread may have been just about to enter it.
constexpr DWORD kRetryMs = 100;
}  // namespace

PipeIoWatchdog::PipeIoWatchdog(HANDLE stopEvent, DWORD limitMs) : stopEvent_(stopEvent), limitMs_(limitMs) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        throw std::runtime_error("DuplicateHandle failed");
    }
    target_.reset(self);
    changed_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!changed_) throw std::runtime_error("CreateEvent failed");
    thread_ = std::thread([this] { Run(); });
}

PipeIoWatchdog::~PipeIoWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    SetEvent(changed_.get());
    thread_.join();
}

void PipeIoWatchdog::Arm(bool stopOnly) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        stopOnly_ = stopOnly;
        armedAt_ = GetTickCount64();
        ++generation_;
    }
    SetEvent(changed_.get());
}

void PipeIoWatchdog::Disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    SetEvent(changed_.get());
}

void PipeIoWatchdog::Run() {
    for (;;) {
        bool armed = false;
        ULONGLONG armedAt = 0;
        unsigned long long generation = 0;
        bool stopOnly = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
            armed = armed_;
            armedAt = armedAt_;
            generation = generation_;
            stopOnly = stopOnly_;
        }
        if (!armed) {
            WaitForSingleObject(changed_.get(), INFINITE);
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG due = armedAt + limitMs_;
        const DWORD wait = stopOnly ? INFINITE : now >= due ? 0 : static_cast<DWORD>(due - now);
        HANDLE waits[2] = {changed_.get(), stopEvent_};
        if (WaitForMultipleObjects(stopEvent_ ? 2 : 1, waits, FALSE, wait) == WAIT_OBJECT_0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
            // Only the call this deadline belongs to is cancelled: the serving
            // thread disarms under this mutex before it does anything else,
            // and a later arming has another generation.
            if (armed_ && generation_ == generation) CancelSynchronousIo(target_.get());
        }
        WaitForSingleObject(changed_.get(), kRetryMs);
    }
}

}  // namespace corvel
