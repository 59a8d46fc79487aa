// What the chunk tests compare: two chunks of the flash alike in every respect.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "transfer/FlashChunks.h"

// Checks address, size and sent before the bytes, and returns the first difference as a failure
// message, so a test that expects true prints what differed.
inline ::testing::AssertionResult SameChunk(const Chunk& got, const Chunk& want) {
    if (got.address != want.address || got.size != want.size || got.sent != want.sent) {
        return ::testing::AssertionFailure()
               << "chunk at " << got.address << " (" << got.size << " bytes, sent " << got.sent
               << ") where " << want.address << " (" << want.size << " bytes, sent " << want.sent
               << ") was due";
    }
    // Given both ends, std::equal also compares lengths: 165 bytes against 166 is a mismatch.
    if (!std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin(), want.bytes.end())) {
        return ::testing::AssertionFailure() << "other bytes in the chunk at " << got.address;
    }
    return ::testing::AssertionSuccess();
}
