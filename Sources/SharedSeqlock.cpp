#include "SharedSeqlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "NodeClock.h"

namespace {
constexpr size_t MAX_WORDS = 128;
}

void Seqlock_Store(uint32_t* dst, const void* src_bytes, size_t words, size_t seq_word) {
    // Word copies of the record go through a word array: reading a record through a uint32_t
    // pointer would break the aliasing rules the optimiser relies on.
    uint32_t src[MAX_WORDS];
    if (words > MAX_WORDS) return;
    std::memcpy(src, src_bytes, words * 4);
    uint32_t seq = __atomic_load_n(&dst[seq_word], __ATOMIC_RELAXED);
    __atomic_store_n(&dst[seq_word], seq + 1, __ATOMIC_RELAXED);
    // Release stores keep the odd count before every payload word; ThreadSanitizer, unlike a
    // standalone fence, sees that order.
    for (size_t i = 0; i < words; ++i) {
        if (i != seq_word) __atomic_store_n(&dst[i], src[i], __ATOMIC_RELEASE);
    }
    __atomic_store_n(&dst[seq_word], seq + 2, __ATOMIC_RELEASE);
    // Shared, not private: the sleepers are other processes. A wake with none waiting is one
    // cheap system call per update.
    syscall(SYS_futex, &dst[seq_word], FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t Seqlock_Count(const uint32_t* src, size_t seq_word) {
    return __atomic_load_n(&src[seq_word], __ATOMIC_ACQUIRE);
}

bool Seqlock_WaitChange(const uint32_t* src, size_t seq_word, uint32_t seen, int timeout_ms) {
    const uint32_t* word = &src[seq_word];
    const int64_t deadline_ns = MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000LL;
    for (;;) {
        if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != seen) return true;
        const int64_t left_ns = deadline_ns - MonotonicNs();
        if (left_ns < 0) return false;
        const timespec left{static_cast<time_t>(left_ns / 1000000000LL),
                            static_cast<long>(left_ns % 1000000000LL)};
        // Returns at once when the word no longer holds `seen`; a wake or a signal comes back to
        // the check above, the timeout to the deadline's.
        syscall(SYS_futex, word, FUTEX_WAIT, seen, &left, nullptr, 0);
    }
}

bool Seqlock_Load(const uint32_t* src, void* out, size_t words, size_t seq_word, int max_tries) {
    uint32_t copy[MAX_WORDS];
    if (words > MAX_WORDS) return false;
    bool whole = false;
    for (int attempt = 0; attempt < max_tries && !whole; ++attempt) {
        uint32_t before = __atomic_load_n(&src[seq_word], __ATOMIC_ACQUIRE);
        if (before & 1u) {
            if (attempt > 100) usleep(100);  // a writer is at work, or stopped mid-write
            continue;
        }
        // Acquire loads keep the second look at the count after every payload word.
        for (size_t i = 0; i < words; ++i) copy[i] = __atomic_load_n(&src[i], __ATOMIC_ACQUIRE);
        uint32_t after = __atomic_load_n(&src[seq_word], __ATOMIC_RELAXED);
        whole = before == after;
    }
    if (!whole) {
        for (size_t i = 0; i < words; ++i) copy[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    }
    std::memcpy(out, copy, words * 4);
    return whole;
}
