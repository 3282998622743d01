// One session of the GPU management library, as an owned value: every
// successful nvmlInit_v2 is balanced by exactly one nvmlShutdown, even when
// the holder returns early or the session is moved from one owner to another.
#pragma once

#include "nvml_api.h"

namespace taskgauge {

class NvmlSession {
public:
    // No session: ending it calls nothing.
    NvmlSession() = default;
    // Initialises the library; ok() says whether a session was started.
    static NvmlSession open() {
        NvmlSession session;
        session.status_ = nvmlInit_v2();
        session.active_ = session.status_ == NVML_SUCCESS;
        return session;
    }
    ~NvmlSession() { end(); }
    NvmlSession(NvmlSession&& other) noexcept : active_(other.active_), status_(other.status_) {
        other.active_ = false;
    }
    NvmlSession& operator=(NvmlSession&& other) noexcept {
        if (this != &other) {
            end();
            active_ = other.active_;
            status_ = other.status_;
            other.active_ = false;
        }
        return *this;
    }
    NvmlSession(const NvmlSession&) = delete;
    NvmlSession& operator=(const NvmlSession&) = delete;

    bool ok() const { return active_; }
    // The initialisation's status; meaningful only after open().
    nvmlReturn_t status() const { return status_; }
    // Shuts the library down now if this holds a session; later calls do nothing.
    void end() {
        if (active_) nvmlShutdown();
        active_ = false;
    }

private:
    bool active_ = false;
    nvmlReturn_t status_ = NVML_SUCCESS;
};

}  // namespace taskgauge
