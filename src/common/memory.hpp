#pragma once
// Giving the memory of large work back to the system. glibc's allocator keeps what a request
// freed in its arenas for the next one: after loading 100000 residents in requests of 20000 rows
// the server stayed at the load's peak (279 MB) through any idle time. Two measures bring it to
// about 50 MB: malloc_trim after large work returns the free pages inside every arena (61 MB
// alone), and a fixed mmap threshold keeps blocks of 128 KiB and more (row vectors, body and reply
// texts) out of the arenas, where they would be interleaved with small long-lived allocations
// and keep whole pages pinned. Capping the number of arenas at 2 saved no more than that and cost a
// quarter to a half of the throughput of concurrent small requests; jemalloc with its background
// thread ends near the same size only after its decay time, from a peak of 200 MB.
// malloc_trim costs milliseconds on a large heap and blocks allocations in the arena it trims, so
// it runs on a thread of its own, once a burst of large work is over.
#include <chrono>
#include <cstdint>

namespace memory {

// How long no further large work must come before the free memory is given back.
inline constexpr std::chrono::milliseconds release_delay{200};

// Sets the allocator's mmap threshold to 128 KiB once for the process (glibc otherwise raises it
// up to 32 MiB after the first large block is freed).
void keep_large_blocks_apart();

// Asks for the allocator's free memory to be given back to the system once no call has come for
// release_delay; returns at once.
void release_soon();

// How often free memory was given back since the program started.
std::uint64_t release_count();

}  // namespace memory
