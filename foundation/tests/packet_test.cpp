/*
 * Single-threaded checks of TLVBuffer, a byte buffer whose copies share one storage until one of
 * them changes. Capacity is counted in 1024-byte blocks minus a 16-byte header, so one block holds
 * 1008 bytes. The tests cover in-place changes by a single owner, copy-on-write for every mutator,
 * views over the caller's bytes, self-referencing appends, and moves. They also confirm that
 * trimming too much, or growing past 32 bits, stops the program. The helpers convert between
 * std::string and buffer bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/packet.h"

namespace {

// Reads exactly size() bytes, so embedded zero bytes survive and no terminator is needed.
std::string str(TLVBuffer const& b) {
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// The length is narrowed to unsigned int because append takes a 32-bit size; test strings stay far
// below that.
void put(TLVBuffer& b, std::string const& s) {
    b.append(reinterpret_cast<unsigned char const*>(s.data()), static_cast<unsigned int>(s.size()));
}

TLVBuffer make(std::string const& s) {
    TLVBuffer b;
    put(b, s);
    return b;
}

// An empty buffer and a view of (nullptr, 0) report the same data pointer, so empty buffers share
// one storage, and a null view does not count as a view.
TEST(TLVBuffer, EmptyBuffersShareOneStorageAndFirstAppendAllocatesOneBlock) {
    TLVBuffer a;
    TLVBuffer view(nullptr, 0);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(view.capacity(), 0u);
    EXPECT_FALSE(view.isView());
    EXPECT_EQ(a.data(), view.data());

    unsigned char one = 7;
    a.append(&one, 1);
    EXPECT_EQ(a.size(), 1u);
    // 1008 is one 1024-byte block less the 16-byte header.
    EXPECT_EQ(a.capacity(), 1008u);
    EXPECT_NE(a.data(), view.data());
    EXPECT_EQ(view.size(), 0u);
}

TEST(TLVBuffer, GrowsInBlocksOf1024Bytes) {
    std::vector<unsigned char> bytes(1008, 0x5a);
    TLVBuffer b;
    b.append(bytes.data(), 1008);
    EXPECT_EQ(b.capacity(), 1008u);
    b.append(bytes.data(), 1);
    // 1009 bytes plus the 16-byte header is 1025, which rounds up to two blocks: 2048 - 16 = 2032.
    EXPECT_EQ(b.capacity(), 2032u);
    EXPECT_EQ(b.size(), 1009u);

    TLVBuffer big;
    big.resize(5000);  // 5016 bytes with the header: five blocks
    // 5000 + 16 = 5016 rounds up to five blocks, 5120, less the header: 5104.
    EXPECT_EQ(big.capacity(), 5120u - 16u);
}

// Trace: "abc", then "abcdef", "xyabcdef", "yabcdef", "yabcde". reserve(500) is below the 1008
// already held, so no step moves the data.
TEST(TLVBuffer, SingleOwnerChangesInPlaceWhileCapacitySuffices) {
    TLVBuffer a = make("abc");
    unsigned char* before = a.data();
    put(a, "def");
    a.prepend(reinterpret_cast<unsigned char const*>("xy"), 2);
    a.ltrim(1);
    a.trim(1);
    a.reserve(500);
    EXPECT_EQ(a.data(), before);
    EXPECT_EQ(str(a), "yabcde");
}

// Every mutator, applied to one copy, must leave the other copy's bytes and
// size as they were.
TEST(TLVBuffer, ChangesNeverShowThroughAnotherCopy) {
    // The lambdas capture nothing, so they convert to plain function pointers, and each case
    // applies its mutator to "hello".
    struct Case {
        const char* name;
        void (*change)(TLVBuffer&);
        const char* expect;
    };
    const Case cases[] = {
        {"append", [](TLVBuffer& b) { put(b, "!"); }, "hello!"},
        {"prepend", [](TLVBuffer& b) { b.prepend(reinterpret_cast<unsigned char const*>(">"), 1); }, ">hello"},
        {"ltrim", [](TLVBuffer& b) { b.ltrim(2); }, "llo"},
        {"trim", [](TLVBuffer& b) { b.trim(2); }, "hel"},
        {"resize", [](TLVBuffer& b) { b.resize(1); }, "h"},
        {"reserve", [](TLVBuffer& b) { b.reserve(4000); }, "hello"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TLVBuffer a = make("hello");
        TLVBuffer b(a);
        // A fresh copy points at the same bytes; only a change separates them.
        EXPECT_EQ(a.data(), b.data());
        c.change(b);
        EXPECT_EQ(str(b), c.expect);
        EXPECT_EQ(str(a), "hello");
        // The changed copy now owns its own block.
        EXPECT_NE(a.data(), b.data());

        // And the other way round, through assignment.
        TLVBuffer d;
        // Assignment shares storage too; changing the original holder must leave d alone.
        d = a;
        c.change(a);
        EXPECT_EQ(str(a), c.expect);
        EXPECT_EQ(str(d), "hello");
    }
}

TEST(TLVBuffer, TrimOfASharedBufferDoesNotShortenTheOtherCopy) {
    TLVBuffer a = make("0123456789");
    TLVBuffer b = a;
    // trim drops bytes from the end: ten minus four leaves "012345".
    a.trim(4);
    EXPECT_EQ(str(a), "012345");
    EXPECT_EQ(str(b), "0123456789");
    // b is alone again and keeps all its bytes after further changes of a.
    put(a, "zz");
    EXPECT_EQ(str(b), "0123456789");
}

TEST(TLVBuffer, ViewsShareTheCallersBytesUntilChanged) {
    unsigned char bytes[] = {'v', 'i', 'e', 'w'};
    // A non-null pointer with a size gives a view. It reports the caller's pointer and capacity 0
    // because it owns no block.
    TLVBuffer v(bytes, sizeof bytes);
    EXPECT_TRUE(v.isView());
    EXPECT_EQ(v.data(), bytes);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.capacity(), 0u);

    TLVBuffer copy = v;  // a copy of a view is a view of the same bytes
    EXPECT_TRUE(copy.isView());
    EXPECT_EQ(copy.data(), bytes);

    // Appending to a view first copies its bytes into an owned block; the caller's array and other
    // views keep pointing at the original bytes.
    put(v, "!");
    EXPECT_FALSE(v.isView());
    EXPECT_EQ(str(v), "view!");
    EXPECT_EQ(std::memcmp(bytes, "view", 4), 0);
    EXPECT_EQ(copy.data(), bytes);

    // Trimming a view copies too: the caller's bytes and other views stay.
    TLVBuffer t = copy;
    t.trim(1);
    TLVBuffer l = copy;
    l.ltrim(1);
    EXPECT_EQ(str(t), "vie");
    EXPECT_EQ(str(l), "iew");
    EXPECT_EQ(str(copy), "view");
    EXPECT_EQ(std::memcmp(bytes, "view", 4), 0);

    // Even an append of no bytes makes a view owning.
    TLVBuffer e = copy;
    // Even a zero-length append turns the view into an owned copy at a new address.
    e.append(nullptr, 0);
    EXPECT_FALSE(e.isView());
    EXPECT_EQ(str(e), "view");
    EXPECT_NE(e.data(), bytes);
}

TEST(TLVBuffer, PrependWithoutSourceMakesRoomBeforeTheData) {
    TLVBuffer b = make("payload");
    // A null source only opens three bytes at the front, which the caller then fills through
    // data().
    b.prepend(nullptr, 3);
    EXPECT_EQ(b.size(), 10u);
    std::memcpy(b.data(), "hdr", 3);
    EXPECT_EQ(str(b), "hdrpayload");
}

TEST(TLVBuffer, LtrimOfEverythingLeavesAnEmptyOwningBuffer) {
    TLVBuffer b = make("abc");
    // Trimming everything keeps the block, so capacity stays 1008 and the next append reuses it.
    b.ltrim(3);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 1008u);
    put(b, "x");
    EXPECT_EQ(str(b), "x");
}

TEST(TLVBuffer, ResizeKeepsThePrefixAndReserveNeverShrinks) {
    TLVBuffer b = make("abcdef");
    b.resize(3);
    EXPECT_EQ(str(b), "abc");
    // Growing past the first block keeps the "abc" prefix; the values of the new bytes are not
    // checked.
    b.resize(2000);
    EXPECT_EQ(b.size(), 2000u);
    EXPECT_EQ(std::memcmp(b.data(), "abc", 3), 0);
    // A reserve below the current size shrinks neither the size nor the capacity.
    b.reserve(1);
    EXPECT_EQ(b.size(), 2000u);
    EXPECT_GE(b.capacity(), 2000u);
}

TEST(TLVBuffer, AppendAndPrependAcceptTheirOwnBytes) {
    TLVBuffer b = make("abc");
    // The source is the buffer itself: "abc" + "abc", then prepend doubles it again to twelve
    // bytes.
    b.append(b);
    EXPECT_EQ(str(b), "abcabc");
    b.prepend(b);
    EXPECT_EQ(str(b), "abcabcabcabc");
    // A source inside the buffer survives the growth of the block.
    std::vector<unsigned char> fill(1000, 'z');
    TLVBuffer c;
    c.append(fill.data(), 1000);
    // 1000 + 10 exceeds 1008, so the block is replaced while the source still points into the old
    // one; the ten bytes must arrive intact anyway.
    c.append(c.data() + 990, 10);  // grows past the first block
    EXPECT_EQ(c.size(), 1010u);
    EXPECT_EQ(c.data()[1009], 'z');
    // 1020 fits within the 2032 now held, so this prepend reads its own bytes without growing.
    c.prepend(c.data(), 10);
    EXPECT_EQ(c.size(), 1020u);
    EXPECT_EQ(c.data()[0], 'z');
}

TEST(TLVBuffer, SwapAndMoveExchangeStorage) {
    TLVBuffer a = make("one");
    TLVBuffer b = make("two");
    a.swap(b);
    EXPECT_EQ(str(a), "two");
    EXPECT_EQ(str(b), "one");
    TLVBuffer c(std::move(a));
    EXPECT_EQ(str(c), "two");
    EXPECT_EQ(a.size(), 0u);  // a moved-from buffer is empty
    b = std::move(c);
    EXPECT_EQ(str(b), "two");
    TLVBuffer& alias = b;
    // Self-assignment through a reference must keep the contents.
    b = alias;
    EXPECT_EQ(str(b), "two");
}

TEST(TLVBufferDeathTest, TrimmingMoreThanTheSizeStopsTheProgram) {
    TLVBuffer b = make("ab");
    // EXPECT_DEATH runs the call in a child process and matches this assertion text on its stderr;
    // an empty buffer fails the same way.
    EXPECT_DEATH(b.ltrim(3), "oldsz >= sz");
    EXPECT_DEATH(b.trim(3), "oldsz >= sz");
    TLVBuffer e;
    EXPECT_DEATH(e.ltrim(1), "oldsz >= sz");
}

TEST(TLVBufferDeathTest, SizesBeyond32BitsStopTheProgram) {
    TLVBuffer b = make("ab");
    // Two bytes plus 0xFFFFFFFF does not fit in 32 bits, so the size check asserts.
    EXPECT_DEATH(b.prepend(nullptr, 0xFFFFFFFFu), "assertion failed");
}

}  // namespace
