/*
 * Tests TLVMessage, which builds and reads packets of groups, each a 6-byte header (16-bit type,
 * then 32-bit length, both big-endian) followed by attributes with the same header and their value
 * bytes. addGroup opens a group and every add call places an attribute in the current group,
 * growing that group's length. Readers find groups by type and walk attributes by type within one
 * group. setPacket and isValidMessage accept only byte sequences whose lengths nest exactly.
 * Further tests cover copies that share bytes until one adds to them, and views over received
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/tlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the packet's bytes out for comparison with expected vectors.
Bytes bytesOf(TLVBuffer const& b) { return Bytes(b.data(), b.data() + b.size()); }

TLVBuffer bufferOf(Bytes const& v) {
    TLVBuffer b;
    b.append(v.data(), static_cast<unsigned int>(v.size()));
    return b;
}

// Header of a group or attribute: type, then a 32-bit length.
void header(Bytes& v, unsigned short type, unsigned int len) {
    // Both fields go most significant byte first, six bytes in all.
    v.push_back(static_cast<unsigned char>(type >> 8));
    v.push_back(static_cast<unsigned char>(type));
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<unsigned char>(len >> s));
}

TEST(TLVMessage, StatusGroupEncodesToTheKnownSixteenBytes) {
    TLVMessage m;
    m.addGroup(200);
    m.addInt32(1, 0);
    // Group 200 is 0x00C8 with length 10, the attribute's 6-byte header plus its 4-byte value; the
    // attribute follows as type 1, length 4, four zero bytes.
    Bytes expect = {0x00, 0xC8, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01,
                    0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytesOf(m.getPacket()), expect);
}

TEST(TLVMessage, BuildersWriteEveryWidthBigEndian) {
    TLVMessage m;
    m.addGroup(0x0102);
    m.addInt32(1, 0x11223344);
    m.addInt16(2, 0x5566);
    m.addInt8(3, 0x77);
    m.addString(4, "hi");
    unsigned char raw[] = {0xde, 0xad};
    m.addValue(5, 2, raw);
    m.addGroup(0xFFFF);
    Bytes expect;
    // A group's length counts each attribute's header and value: 6 + 4, 6 + 2, 6 + 1, 6 + 3 and 6
    // + 2 give 42.
    header(expect, 0x0102, 6 + 4 + 6 + 2 + 6 + 1 + 6 + 3 + 6 + 2);
    header(expect, 1, 4);
    expect.insert(expect.end(), {0x11, 0x22, 0x33, 0x44});
    header(expect, 2, 2);
    expect.insert(expect.end(), {0x55, 0x66});
    header(expect, 3, 1);
    expect.push_back(0x77);
    // addString stores the terminating NUL, so hi takes 3 bytes.
    header(expect, 4, 3);
    expect.insert(expect.end(), {'h', 'i', 0});
    header(expect, 5, 2);
    expect.insert(expect.end(), {0xde, 0xad});
    // A group without attributes still gets its header, with length 0.
    header(expect, 0xFFFF, 0);
    EXPECT_EQ(bytesOf(m.getPacket()), expect);
}

TEST(TLVMessage, ValidityTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    Bytes group0;
    header(group0, 7, 0);
    Bytes oneAttr;
    header(oneAttr, 7, 7);
    header(oneAttr, 1, 1);
    oneAttr.push_back(9);
    Bytes twoGroups = oneAttr;
    twoGroups.insert(twoGroups.end(), group0.begin(), group0.end());

    // An empty packet is valid; five bytes are too few for one header.
    std::vector<Case> cases = {
        {"empty", {}, true},
        {"five bytes", {0, 1, 0, 0, 0}, false},
        {"group of length 0", group0, true},
        {"group with one attribute", oneAttr, true},
        {"two groups", twoGroups, true},
    };
    // 1 to 5 leftover bytes, too short for another header, make the packet invalid.
    for (int stray = 1; stray <= 5; ++stray) {
        Bytes v = oneAttr;
        v.insert(v.end(), static_cast<size_t>(stray), 0);
        cases.push_back({"group and stray bytes", v, false});
    }
    {
        Bytes v;
        header(v, 1, 3);
        v.insert(v.end(), {0, 0, 0});
        cases.push_back({"group of length 3", v, false});
    }
    {
        Bytes v;  // attribute value reaches past its group but not past the bytes
        header(v, 1, 7);
        header(v, 1, 2);
        v.insert(v.end(), {1, 2});
        cases.push_back({"attribute past its group", v, false});
    }
    {
        Bytes v;  // attributes shorter than the group
        // The attribute takes 7 of the group's 8 bytes and the one left is too short for another
        // attribute.
        header(v, 1, 8);
        header(v, 1, 1);
        v.insert(v.end(), {1, 2});
        cases.push_back({"attributes do not fill the group", v, false});
    }
    {
        Bytes v;
        header(v, 1, 100);
        cases.push_back({"group past the bytes", v, false});
    }
    // Lengths near 2^32 must be refused even where adding them to an offset would exceed 32 bits.
    for (unsigned int big : {0xFFFFFFFFu, 0xFFFFFFFAu, 0x80000000u}) {
        Bytes v;
        header(v, 1, big);
        header(v, 1, 0);
        cases.push_back({"group length near the 32-bit limit", v, false});
        Bytes w;
        header(w, 1, 12);
        header(w, 1, big);
        w.insert(w.end(), {0, 0, 0, 0, 0, 0});
        cases.push_back({"attribute length near the 32-bit limit", w, false});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TLVBuffer b = bufferOf(c.bytes);
        EXPECT_EQ(TLVMessage::isValidMessage(b), c.valid);
        TLVMessage m;
        m.addGroup(99);
        EXPECT_EQ(m.setPacket(b), c.valid);
        if (!c.valid) {  // a refused packet leaves the message as it was
            // Group 99, added earlier, is still there after a refused packet.
            EXPECT_NE(m.getGroup(99), nullptr);
        }
    }
}

// Groups of types 0, 5 and 5; the first type-5 group holds two type-1 strings around a type-2
// integer.
TLVMessage sample() {
    TLVMessage m;
    m.addGroup(0);
    m.addInt32(1, 42);
    m.addGroup(5);
    m.addString(1, "first");
    m.addInt16(2, 7);
    m.addString(1, "second");
    m.addGroup(5);
    m.addString(1, "other group");
    return m;
}

TEST(TLVMessage, WalksGroupsAndAttributes) {
    TLVMessage m = sample();
    TLVGroup const* g = m.firstGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(m.getGroupType(g), 0);
    EXPECT_EQ(m.getGroup(0), g);  // group type 0 is an ordinary type
    g = m.nextGroup(g);
    EXPECT_EQ(m.getGroupType(g), 5);
    EXPECT_EQ(m.getGroup(5), g);
    TLVGroup const* last = m.nextGroup(g);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(m.nextGroup(last), nullptr);
    EXPECT_EQ(m.getGroup(6), nullptr);
    EXPECT_EQ(m.getGroup(-1), nullptr);

    // Type 0 matches any attribute, so walking with 0 visits each in turn.
    TLVAttr const* a = m.firstValue(g, 0);  // type 0: the first attribute
    EXPECT_STREQ(m.getString(a), "first");
    a = m.nextValue(g, a, 0);
    EXPECT_EQ(m.getType(a), 2);
    EXPECT_EQ(m.getInt16(a), 7);
    // From the first type-1 attribute, the next of type 1 skips the type-2 one.
    a = m.nextValue(g, m.firstValue(g, 1), 1);
    EXPECT_STREQ(m.getString(a), "second");
    // The walk ends with its group even though another group follows.
    EXPECT_EQ(m.nextValue(g, a, 0), nullptr);  // never into the next group
    EXPECT_EQ(m.firstValue(g, 9), nullptr);
    EXPECT_EQ(m.firstValue(nullptr, 0), nullptr);
    EXPECT_STREQ(m.getString(5, 1), "first");  // the first group of the type

    TLVMessage empty;
    EXPECT_EQ(empty.firstGroup(), nullptr);
    EXPECT_EQ(empty.firstValue(5, 0), nullptr);
    TLVMessage emptyGroup;
    emptyGroup.addGroup(3);
    EXPECT_EQ(emptyGroup.firstValue(3, 0), nullptr);
}

TEST(TLVMessage, IntegerReadersTakeOnlyTheirExactWidth) {
    TLVMessage m;
    m.addGroup(1);
    m.addInt32(4, 0xA0B0C0D0);
    m.addInt16(2, 0xBEEF);
    m.addInt8(1, 0x7F);
    unsigned char three[] = {1, 2, 3};
    m.addValue(3, 3, three);

    struct Case {
        unsigned short attr;
        bool ok32, ok16, ok8;
    };
    const Case cases[] = {
        {4, true, false, false},
        {2, false, true, false},
        {1, false, false, true},
        {3, false, false, false},
        {9, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.attr);
        unsigned int v32 = 0xEEEE;
        unsigned short v16 = 0xEE;
        unsigned char v8 = 0xE;
        // Each reader succeeds only for its exact width; otherwise it returns false and leaves the
        // preset value.
        EXPECT_EQ(m.getInt32(1, c.attr, v32), c.ok32);
        EXPECT_EQ(m.getInt16(1, c.attr, v16), c.ok16);
        EXPECT_EQ(m.getInt8(1, c.attr, v8), c.ok8);
        EXPECT_EQ(v32, c.ok32 ? 0xA0B0C0D0u : 0xEEEEu);  // untouched when absent
        EXPECT_EQ(v16, c.ok16 ? 0xBEEF : 0xEE);
        EXPECT_EQ(v8, c.ok8 ? 0x7F : 0xE);
    }
    // By attribute, a wrong width reads as 0.
    TLVAttr const* odd = m.firstValue(1, 3);
    // Read through an attribute pointer, a 3-byte value matches no width and yields 0.
    EXPECT_EQ(m.getInt32(odd), 0u);
    EXPECT_EQ(m.getInt16(odd), 0u);
    EXPECT_EQ(m.getInt8(odd), 0u);
    EXPECT_EQ(m.getInt8(m.firstValue(1, 1)), 0x7F);
}

TEST(TLVMessage, StringReadersNeedATerminatorInsideTheAttribute) {
    TLVMessage m;
    m.addGroup(1);
    m.addValue(1, 3, reinterpret_cast<unsigned char const*>("abc"));  // no NUL
    m.addValue(2, 0, nullptr);
    m.addValue(3, 4, reinterpret_cast<unsigned char const*>("ab\0c"));
    m.addString(4, "");
    m.addValue(5, 1, reinterpret_cast<unsigned char const*>("x"));  // last byte of the message
    // A string comes back only if a NUL lies within the attribute's own value: none in abc, no
    // bytes at length 0, and type 5 ends the message, so nothing past it may be read.
    EXPECT_EQ(m.getString(1, 1), nullptr);
    EXPECT_EQ(m.getString(1, 2), nullptr);
    EXPECT_STREQ(m.getString(1, 3), "ab");
    EXPECT_STREQ(m.getString(1, 4), "");
    EXPECT_EQ(m.getString(1, 5), nullptr);
    EXPECT_EQ(m.getString(1, 6), nullptr);
    EXPECT_EQ(m.getString(nullptr), nullptr);
}

TEST(TLVMessage, GetValueCopiesAtMostTheMaximum) {
    TLVMessage m;
    m.addGroup(1);
    m.addString(1, "abcdef");
    unsigned char out[8] = {};
    // Copies min(7, 3) = 3 bytes and returns the count; out[3] stays zero.
    EXPECT_EQ(m.getValue(m.firstValue(1, 1), out, 3), 3u);
    EXPECT_EQ(std::memcmp(out, "abc\0", 4), 0);
    // The length includes the stored NUL: 6 + 1.
    EXPECT_EQ(m.getLength(m.firstValue(1, 1)), 7u);
    EXPECT_TRUE(m.getValue(1, 1, out, sizeof out));
    EXPECT_STREQ(reinterpret_cast<char*>(out), "abcdef");
    EXPECT_FALSE(m.getValue(1, 2, out, sizeof out));
}

TEST(TLVMessage, CompareGroup) {
    TLVMessage a = sample(), b = sample(), none;
    EXPECT_TRUE(a.compareGroup(b, 5));
    // When neither message has the type they count as equal; when only one has it they differ.
    EXPECT_TRUE(a.compareGroup(none, 77));  // neither has it
    EXPECT_FALSE(a.compareGroup(none, 5));
    EXPECT_FALSE(none.compareGroup(a, 5));

    TLVMessage c;  // differs only in the last byte of the last attribute
    c.addGroup(5);
    c.addString(1, "first");
    c.addInt16(2, 7);
    c.addString(1, "seconD");
    EXPECT_FALSE(a.compareGroup(c, 5));
    TLVMessage d;  // a different length
    d.addGroup(5);
    d.addString(1, "first");
    EXPECT_FALSE(a.compareGroup(d, 5));
}

TEST(TLVMessage, CopyGroupCopiesTheFirstGroupOfTheType) {
    TLVMessage src = sample();
    TLVMessage dst;
    dst.addGroup(1);
    dst.addInt8(1, 1);
    EXPECT_FALSE(dst.copyGroup(src, 77));
    // A failed copy leaves dst as it was: a 6-byte group header plus one 7-byte attribute.
    EXPECT_EQ(dst.getPacket().size(), 6u + 7u);
    EXPECT_TRUE(dst.copyGroup(src, 5));
    EXPECT_TRUE(dst.compareGroup(src, 5));
    EXPECT_TRUE(TLVMessage::isValidMessage(dst.getPacket()));
    // The copied group becomes the current group, so this attribute lands in it.
    dst.addInt8(9, 3);  // extends the copied group
    EXPECT_EQ(dst.getInt8(dst.firstValue(5, 9)), 3);

    // Copying from itself appends a copy of group 1, so the order becomes 1, 5, 1.
    EXPECT_TRUE(dst.copyGroup(dst, 1));  // from itself
    TLVGroup const* second = dst.nextGroup(dst.nextGroup(dst.firstGroup()));
    EXPECT_EQ(dst.getGroupType(second), 1);
    EXPECT_EQ(dst.getInt8(dst.firstValue(second, 1)), 1);
    EXPECT_TRUE(dst.copyGroup(TLVMessage(src), 0));
    EXPECT_TRUE(TLVMessage::isValidMessage(dst.getPacket()));
}

TEST(TLVMessage, ReplaceFieldRewritesOnlyTheNamedAttribute) {
    TLVMessage src = sample();
    TLVMessage out;
    unsigned char v[] = {9, 9};
    // Every type-1 attribute in both type-5 groups gets the 2-byte value 9, 9, while group 0 and
    // the type-2 attribute stay as in src.
    EXPECT_TRUE(src.replaceField(out, 5, 1, 2, v));
    TLVGroup const* g = out.getGroup(5);
    TLVAttr const* a = out.firstValue(g, 1);
    EXPECT_EQ(out.getLength(a), 2u);
    a = out.nextValue(g, a, 1);
    EXPECT_EQ(out.getLength(a), 2u);
    EXPECT_EQ(out.getInt16(g ? out.firstValue(g, 2) : nullptr), 7);
    EXPECT_TRUE(out.compareGroup(src, 0));
    TLVGroup const* last = out.nextGroup(g);
    EXPECT_EQ(out.getInt16(out.firstValue(last, 1)), 0x0909);
    EXPECT_STREQ(src.getString(5, 1), "first");  // the source is unchanged

    // Writing into the source itself also works; group 0's type-1 value becomes 0x0909.
    EXPECT_TRUE(src.replaceField(src, 0, 1, 2, v));  // into itself
    unsigned short s16 = 0;
    EXPECT_TRUE(src.getInt16(0, 1, s16));
    EXPECT_EQ(s16, 0x0909);
}

TEST(TLVMessage, CopiesShareBytesAndExtendTheLastGroup) {
    TLVMessage a = sample();
    TLVMessage b(a);
    // The copy points at the same bytes until one side adds to them.
    EXPECT_EQ(a.getPacket().data(), b.getPacket().data());
    // Adding gives b its own bytes; the new attribute joins the last group, and a stays valid and
    // without it.
    b.addString(2, "more");  // lands in the last group of the adopted bytes
    auto lastGroup = [](TLVMessage const& m) {
        TLVGroup const* g = m.firstGroup();
        while (m.nextGroup(g))
            g = m.nextGroup(g);
        return g;
    };
    EXPECT_STREQ(b.getString(b.firstValue(lastGroup(b), 2)), "more");
    EXPECT_EQ(a.firstValue(lastGroup(a), 2), nullptr);
    EXPECT_TRUE(TLVMessage::isValidMessage(a.getPacket()));

    TLVMessage c;
    c.addGroup(1);
    c.addInt8(1, 1);
    TLVMessage empty;
    c = empty;  // no groups: the current group stays as it was
    EXPECT_EQ(c.getPacket().size(), 0u);
}

TEST(TLVMessage, SetPacketKeepsAViewAsAView) {
    TLVMessage built = sample();
    Bytes wire = bytesOf(built.getPacket());
    TLVBuffer view(wire.data(), static_cast<unsigned int>(wire.size()));
    TLVMessage m;
    ASSERT_TRUE(m.setPacket(view));
    // A view is kept as a pointer to the caller's bytes, not copied.
    EXPECT_EQ(m.getPacket().data(), wire.data());
    EXPECT_STREQ(m.getString(5, 1), "first");
    // Adding turns it into a private copy; the received bytes stay as they are.
    m.addInt8(3, 1);
    EXPECT_NE(m.getPacket().data(), wire.data());
    EXPECT_EQ(Bytes(wire), bytesOf(built.getPacket()));
}

TEST(TLVMessage, ClearDropsTheBytes) {
    TLVMessage m = sample();
    m.clear();
    EXPECT_EQ(m.getPacket().size(), 0u);
    EXPECT_EQ(m.firstGroup(), nullptr);
    m.addGroup(4);
    m.addInt8(1, 2);
    // Building starts afresh: a 6-byte group header plus a 7-byte attribute gives 13.
    EXPECT_EQ(m.getPacket().size(), 13u);
}

TEST(TLVMessageDeathTest, AddingAValueWithoutAGroupStopsTheProgram) {
    TLVMessage m;
    // Adding an attribute with no current group trips an assertion, also after clear has dropped
    // the groups.
    EXPECT_DEATH(m.addInt8(1, 1), "assertion failed");
    TLVMessage n = sample();
    n.clear();
    EXPECT_DEATH(n.addInt8(1, 1), "assertion failed");
}

}  // namespace
