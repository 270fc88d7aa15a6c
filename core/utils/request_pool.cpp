/*
 * Keeps a wake-up as a flag under the mutex, so one sent before sleep is kept and several merge
 * into one.
 */
#include "core/utils/request_pool.hpp"

namespace wek::utils {

void ThreadSignal::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    signal_.notify_one();
}

void ThreadSignal::sleep() {
    std::unique_lock<std::mutex> lock(mutex_);
    signal_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

}  // namespace wek::utils
