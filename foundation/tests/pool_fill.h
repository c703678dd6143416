// Test helper: brings a pool to its limit of heap blocks, leaving no free
// byte in the last one.
#pragma once

#include "foundation/mempool.h"

// Each request is a little larger than the current block, so every block
// is taken by the doubling rule (8 KiB, 16 KiB, ...) until none is left.
inline void fillPoolToLimit(DSUtilMemPool& pool) {
    while (pool.allocate(pool.currentBlockSize() + 8)) {
    }
    int rest = pool.currentBlockSize() - pool.usedInCurrentBlock();
    if (rest > 0)
        pool.allocate(rest);
}
