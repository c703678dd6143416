// Copies of one buffer live on different threads (the controller hands the
// bytes of replies to Java threads): counting owners must be exact under
// concurrent copies, changes and releases, with no lost or double free.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/packet.h"

namespace {

constexpr int kBuffers = 2000;

TEST(TLVBufferThreads, CopiesChangedAndReleasedOnManyThreadsStayIsolated) {
    std::vector<TLVBuffer> originals(kBuffers);
    for (int i = 0; i < kBuffers; ++i) {
        unsigned char v[64];
        std::memset(v, i & 0xff, sizeof v);
        originals[i].append(v, sizeof v);
    }
    std::vector<TLVBuffer> left(originals), right(originals), kept(originals);

    auto change = [](std::vector<TLVBuffer>& bufs, unsigned char mark) {
        for (auto& b : bufs) {
            b.append(&mark, 1);
            b.ltrim(1);
            b.data()[0] = mark;
        }
    };
    std::thread a(change, std::ref(left), 0xA1);
    std::thread b(change, std::ref(right), 0xB2);
    std::thread c([&] { originals.clear(); });  // the first owner leaves meanwhile
    std::thread d([&] {
        for (auto& k : kept)  // more copies come and go
            TLVBuffer tmp(k), tmp2 = tmp;
    });
    a.join();
    b.join();
    c.join();
    d.join();

    for (int i = 0; i < kBuffers; ++i) {
        unsigned char expect = static_cast<unsigned char>(i & 0xff);
        ASSERT_EQ(kept[i].size(), 64u);
        ASSERT_EQ(kept[i].data()[0], expect);
        ASSERT_EQ(kept[i].data()[63], expect);
        ASSERT_EQ(left[i].data()[0], 0xA1);
        ASSERT_EQ(left[i].data()[62], expect);
        ASSERT_EQ(right[i].data()[0], 0xB2);
    }
}

TEST(TLVBufferThreads, TheLastOfTwoConcurrentUnsharesFreesTheOldBlock) {
    // Two holders of one storage change their copies at the same moment:
    // each copies and leaves, and whichever leaves last frees the block
    // (LeakSanitizer reports a block that nobody freed).
    for (int round = 0; round < 500; ++round) {
        TLVBuffer x;
        unsigned char v[16] = {1, 2, 3};
        x.append(v, sizeof v);
        TLVBuffer y(x);
        std::thread t([&] { x.trim(1); });
        y.trim(2);
        t.join();
        ASSERT_EQ(x.size(), 15u);
        ASSERT_EQ(y.size(), 14u);
        ASSERT_EQ(x.data()[2], 3);
        ASSERT_EQ(y.data()[2], 3);
    }
}

}  // namespace
