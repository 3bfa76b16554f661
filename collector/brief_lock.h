// Taking the collector's mutex where the holders keep it only for a few hundred
// nanoseconds (the launch path): a waiter first spins a bounded while, since the holder is
// about to let go, and only then sleeps in the kernel. Without the spin, a launch that
// meets the lock held pays two system calls (its own sleep and the holder's wake-up) for
// a wait far shorter than either.
#pragma once

#include <mutex>

namespace tuskel {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Locks `mutex`, spinning at most `kBriefSpins` attempts before blocking.
inline void LockBriefly(std::mutex& mutex) {
  constexpr int kBriefSpins = 64;
  for (int attempt = 0; attempt < kBriefSpins; ++attempt) {
    if (mutex.try_lock()) return;
    CpuRelax();
  }
  mutex.lock();
}

// A scoped lock of the launch path.
class BriefLock {
 public:
  explicit BriefLock(std::mutex& mutex) : mutex_(mutex) { LockBriefly(mutex_); }
  ~BriefLock() { mutex_.unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  std::mutex& mutex_;
};

}  // namespace tuskel
