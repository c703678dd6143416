/*
 * Tests for Buf, a growable byte buffer that holds n bytes of data, a read cursor, a mark to
 * rewind to and a capacity. Capacity doubles until the request fits. Multi-byte values are stored
 * low byte first. Consuming everything resets all offsets. A refused size or overflowing request
 * leaves the contents untouched. A buffer can also wrap a caller's array, where bytes written into
 * its free space count only once bufAdded is called.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "qxp/buf.h"

namespace {

struct BufFixture : ::testing::Test {
    Buf b{};
    void TearDown() override { bufFree(&b); }
};

TEST_F(BufFixture, GrowsByDoublingAndKeepsContents) {
    ASSERT_TRUE(bufInit(&b, 16384));
    char block[17000];
    for (size_t i = 0; i < sizeof(block); i++) block[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(bufAdd(&b, 16000, block));
    ASSERT_TRUE(bufAdd(&b, 1000, block + 16000));
    // 16000 then 1000 more makes 17000, past 16384, so the capacity doubles once to 32768 and the
    // bytes are kept.
    EXPECT_EQ(b.capacity, 32768);
    EXPECT_EQ(b.n, 17000);
    EXPECT_EQ(0, memcmp(bufData(&b), block, 17000));
    // A jump far beyond double the capacity doubles repeatedly.
    ASSERT_TRUE(_bufReserve(&b, 100000));
    EXPECT_EQ(b.capacity, 131072);
}

TEST_F(BufFixture, ConsumingAllResetsOffsets) {
    ASSERT_TRUE(bufInit(&b, 64));
    ASSERT_TRUE(bufAdd(&b, 10, "0123456789"));
    bufUseData(&b, 9);
    // After 9 of 10 bytes the cursor is n - 1; consuming the last byte zeroes n, cursor and mark,
    // so the whole capacity is free again.
    EXPECT_EQ(b.cursor, b.n - 1);
    bufUseData(&b, 1);
    EXPECT_EQ(b.n, 0);
    EXPECT_EQ(b.cursor, 0);
    EXPECT_EQ(b.mark, 0);
    EXPECT_EQ(bufSpaceAvailable(&b), 64);
}

TEST_F(BufFixture, CompactMovesUnreadBytesToFront) {
    ASSERT_TRUE(bufInit(&b, 32));
    ASSERT_TRUE(bufAdd(&b, 16, "abcdefghijklmnop"));
    bufUseData(&b, 6);
    bufSetMark(&b);
    // With 6 of 16 bytes consumed, compaction moves the 10 unread bytes to offset 0 and moves
    // cursor and mark there too.
    bufCompact(&b);
    EXPECT_EQ(b.n, 10);
    EXPECT_EQ(b.cursor, 0);
    EXPECT_EQ(b.mark, 0);
    EXPECT_EQ(0, memcmp(b.data, "ghijklmnop", 10));
}

TEST_F(BufFixture, LittleEndianPutGetAndRewind) {
    ASSERT_TRUE(bufInit(&b, 4));
    ASSERT_TRUE(bufAddUShort(&b, 0x1234));
    EXPECT_EQ(static_cast<unsigned char>(b.data[0]), 0x34);
    EXPECT_EQ(static_cast<unsigned char>(b.data[1]), 0x12);
    ASSERT_TRUE(bufAddUChar(&b, 0xAB));
    ASSERT_TRUE(bufAddInt(&b, -2));
    ASSERT_TRUE(bufAddUInt(&b, 0xA1B2C3D4u));
    // 2 + 1 bytes fit in 4; the int makes 7 (grows to 8); the uint makes 11 (grows to 16).
    EXPECT_EQ(b.capacity, 16);  // grew 4 -> 8 -> 16

    bufSetMark(&b);
    EXPECT_EQ(bufGetUShort(&b), 0x1234);
    bufRewindToMark(&b);
    EXPECT_EQ(b.cursor, 0);
    EXPECT_EQ(bufGetUShort(&b), 0x1234);
    EXPECT_EQ(bufGetUChar(&b), 0xAB);
    EXPECT_EQ(bufGetInt(&b), -2);
    EXPECT_EQ(static_cast<uint32_t>(bufGetInt(&b)), 0xA1B2C3D4u);

    // Put writes at an offset inside existing data without changing n; a two-byte put at n - 1
    // would pass n and is refused.
    ASSERT_TRUE(bufPutUShort(&b, 0xBEEF, 0));
    ASSERT_TRUE(bufPutUChar(&b, 0x01, 2));
    EXPECT_EQ(static_cast<unsigned char>(b.data[0]), 0xEF);
    EXPECT_FALSE(bufPutUShort(&b, 1, b.n - 1));  // would cross the end of data
}

TEST_F(BufFixture, RefusesBadSizes) {
    EXPECT_FALSE(bufInit(&b, 0));
    EXPECT_FALSE(bufInit(&b, -5));
    ASSERT_TRUE(bufInit(&b, 8));
    ASSERT_TRUE(bufAdd(&b, 4, "abcd"));
    EXPECT_FALSE(bufAdd(&b, -1, "x"));
    // With n = 4, INT_MAX more overflows and a negative length is refused; n, capacity and bytes
    // stay as they were.
    EXPECT_FALSE(_bufReserve(&b, INT_MAX));  // n + length overflows
    EXPECT_FALSE(_bufReserve(&b, -3));
    EXPECT_EQ(b.n, 4);
    EXPECT_EQ(b.capacity, 8);
    EXPECT_EQ(0, memcmp(bufData(&b), "abcd", 4));
}

TEST_F(BufFixture, BufferWithoutStorageGrowsToNeed) {
    // A zeroed Buf has no storage; the first add allocates exactly the 5 bytes needed.
    ASSERT_TRUE(bufAdd(&b, 5, "hello"));
    EXPECT_EQ(b.capacity, 5);
    EXPECT_EQ(0, memcmp(bufData(&b), "hello", 5));
}

TEST_F(BufFixture, CallerArrayAndAdded) {
    char mem[8];
    Buf a;
    bufInitFromArray(&a, sizeof(mem), mem);
    // Bytes written straight into the caller's array become data only through bufAdded.
    memcpy(bufSpace(&a), "xyz", 3);
    bufAdded(&a, 3);
    EXPECT_EQ(bufGetCurrentOffset(&a), 3);
    EXPECT_EQ(bufDataAvailable(&a), 3);
    EXPECT_EQ(mem[0], 'x');
}

TEST(BufDeath, ConsumingPastEndStops) {
    Buf b;
    ASSERT_TRUE(bufInit(&b, 8));
    ASSERT_TRUE(bufAdd(&b, 2, "ab"));
    // Consuming 3 of 2 bytes trips the assertion that the cursor never passes n.
    EXPECT_DEATH(bufUseData(&b, 3), "buf->cursor <= buf->n");
    bufFree(&b);
}

}  // namespace
