// Parses arbitrary bytes as a TLV message and, when they are accepted, reads
// them with every reader. Nothing may read outside the input, and what the
// readers report must agree with the bytes.
#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/tlv.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void readAttribute(TLVMessage const& m, TLVGroup const* g, TLVAttr const* a) {
    unsigned short gt = m.getGroupType(g);
    unsigned short at = m.getType(a);
    unsigned int len = m.getLength(a);
    unsigned char out[64];
    check(m.getValue(a, out, sizeof out) == (len < sizeof out ? len : sizeof out));
    unsigned int v32 = m.getInt32(a);
    unsigned short v16 = m.getInt16(a);
    unsigned char v8 = m.getInt8(a);
    check(len == 4 || v32 == 0);
    check(len == 2 || v16 == 0);
    check(len == 1 || v8 == 0);
    if (char const* s = m.getString(a))
        check(std::strlen(s) < len);

    // The same attribute through the lookups by type: they find the first
    // attribute of the type in the first group of the type.
    TLVAttr const* first = m.firstValue(gt, at);
    if (m.getGroup(gt) == g)
        check(first != nullptr);
    if (!first)
        return;  // an earlier group of the type has no such attribute
    unsigned int w32 = 0;
    unsigned short w16 = 0;
    unsigned char w8 = 0;
    check(m.getInt32(gt, at, w32) == (m.getLength(first) == 4));
    check(m.getInt16(gt, at, w16) == (m.getLength(first) == 2));
    check(m.getInt8(gt, at, w8) == (m.getLength(first) == 1));
    if (char const* s = m.getString(gt, at))
        check(std::strlen(s) < m.getLength(first));
    check(m.getValue(gt, at, out, sizeof out));
    m.nextValue(g, a, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > UINT_MAX)
        return 0;
    TLVBuffer input(data, static_cast<unsigned int>(size));
    TLVMessage m;
    bool valid = m.setPacket(input);
    check(valid == TLVMessage::isValidMessage(input));
    if (!valid)
        return 0;
    check(m.getPacket().size() == size);

    size_t walked = 0;
    for (TLVGroup const* g = m.firstGroup(); g; g = m.nextGroup(g)) {
        unsigned short gt = m.getGroupType(g);
        size_t attrBytes = 0;
        for (TLVAttr const* a = m.firstValue(g, 0); a; a = m.nextValue(g, a, 0)) {
            readAttribute(m, g, a);
            attrBytes += 6 + static_cast<size_t>(m.getLength(a));
        }
        check(attrBytes == m.getGroupLength(g));
        walked += 6 + attrBytes;
        check(m.getGroup(gt) != nullptr);
        check(m.compareGroup(m, gt));

        TLVMessage copy;
        check(copy.copyGroup(m, gt));
        check(copy.compareGroup(m, gt));
        check(TLVMessage::isValidMessage(copy.getPacket()));

        TLVMessage replaced;
        unsigned char v = 1;
        check(m.replaceField(replaced, gt, 1, 1, &v));
        check(TLVMessage::isValidMessage(replaced.getPacket()));
    }
    check(walked == size);

    // Building on top of the received bytes keeps the message valid and
    // leaves the input untouched.
    TLVMessage grown(m);
    if (size)
        grown.addInt32(7, 7);
    grown.addGroup(1);
    grown.addString(2, "x");
    check(TLVMessage::isValidMessage(grown.getPacket()));
    check(size == 0 || m.getPacket().data() == data);
    return 0;
}
