// The one-writer sequence counter of the node's shared objects (status, control): the writer
// makes the count odd, stores the payload word by word, makes it even again and wakes the
// processes that sleep on it; a reader copies while the count is even and unchanged across the
// copy, so a reader that dies never blocks the writer. Objects are arrays of 32-bit words.
#ifndef SHAREDSEQLOCK_H
#define SHAREDSEQLOCK_H

#include <cstddef>
#include <cstdint>

// Copies `words` words of `src` into `dst`, all but word `seq_word`, as one update, then wakes
// FUTEX_WAIT sleepers on `dst[seq_word]` (a shared futex).
void Seqlock_Store(uint32_t* dst, const void* src, size_t words, size_t seq_word);

// One whole copy of `src` into `out`; false when none was had within `max_tries` attempts,
// `out` then holds a copy that may mix two updates.
bool Seqlock_Load(const uint32_t* src, void* out, size_t words, size_t seq_word, int max_tries);

// The update count now; even between updates.
uint32_t Seqlock_Count(const uint32_t* src, size_t seq_word);

// Sleeps until the count of `src` is no longer `seen` or `timeout_ms` passes; true when it moved.
bool Seqlock_WaitChange(const uint32_t* src, size_t seq_word, uint32_t seen, int timeout_ms);

#endif
