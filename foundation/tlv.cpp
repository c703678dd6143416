/*
 * TLVMessage keeps a whole message as one flat byte buffer of groups, each a run of
 * type-length-value attributes, and reads and writes it in place. Building only appends to m_msg;
 * m_group holds the offset of the open group, whose length field addValue raises with each
 * attribute. Readers hand out pointers to headers inside m_msg and step from one to the next by
 * the stored lengths, which walkMessage has checked for bytes taken through setPacket. Typed
 * getters check the value's width or NUL and report a mismatch as 0, null or false.
 */
#include "foundation/tlv.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>

#include "foundation/bigendian.h"
#include "foundation/tlvassert.h"

namespace {

constexpr unsigned int kHeader = 6;  // type (2) and length (4) of a group or attribute

// Casts only: a group or attribute pointer is the address of its header's first byte in m_msg.
unsigned char const* bytesOf(TLVGroup const* g) { return reinterpret_cast<unsigned char const*>(g); }
unsigned char const* bytesOf(TLVAttr const* a) { return reinterpret_cast<unsigned char const*>(a); }
TLVGroup const* asGroup(unsigned char const* p) { return reinterpret_cast<TLVGroup const*>(p); }
TLVAttr const* asAttr(unsigned char const* p) { return reinterpret_cast<TLVAttr const*>(p); }

// Walks the bytes as a message. Returns false when any group or attribute
// header or value reaches past its group or the bytes, or when the
// attributes do not fill their group exactly. On success lastGroup is the
// offset of the last group (0 when there is none). Every step advances by
// at least 6 bytes and every length is compared with what remains, so no
// length makes it read outside the bytes or loop.
bool walkMessage(unsigned char const* p, size_t n, size_t& lastGroup) {
    size_t pos = 0;
    lastGroup = 0;
    while (pos < n) {
        if (n - pos < kHeader)
            return false;
        // Example: a group header of length 10, then an attribute header of length 4: groupLen 10,
        // pos 6, end 16; attrLen 4, pos 12, then 16, which equals end, so the walk ends with
        // lastGroup 0.
        size_t groupLen = DSGetBE32(p + pos + 2);
        lastGroup = pos;
        pos += kHeader;
        // Compared with what remains, and not as pos + groupLen > n, so a length near 2^32 cannot
        // wrap the sum.
        if (groupLen > n - pos)
            return false;
        size_t end = pos + groupLen;
        while (pos < end) {
            if (end - pos < kHeader)
                return false;
            size_t attrLen = DSGetBE32(p + pos + 2);
            pos += kHeader;
            if (attrLen > end - pos)
                return false;
            pos += attrLen;
        }
    }
    return true;
}

// Stores read(attr) into out when the attribute is present.
template <typename T, typename Read>
bool readIfPresent(TLVAttr const* attr, T& out, Read read) {
    if (!attr)
        return false;
    out = read(attr);
    return true;
}

// std::less orders any two pointers, even into unrelated arrays, where the built-in < does not
// promise that. Null is refused first, and len is the current size, so only bytes already in the
// message count.
bool insideBytes(unsigned char const* p, unsigned char const* base, unsigned int len) {
    return p != nullptr && std::less_equal<unsigned char const*>()(base, p) &&
           std::less<unsigned char const*>()(p, base + len);
}

}  // namespace

// With m_group 0 and no bytes, addValue's first assertion fails until addGroup has run.
TLVMessage::TLVMessage() : m_group(0) {}

// The copy's m_group becomes its last group's offset, so addValue on the copy extends that group.
TLVMessage::TLVMessage(TLVMessage const& other) : m_msg(other.m_msg), m_group(0) {
    adoptLastGroup();
}

TLVMessage& TLVMessage::operator=(TLVMessage const& other) {
    if (this != &other) {
        m_msg = other.m_msg;
        adoptLastGroup();
    }
    return *this;
}

TLVMessage::~TLVMessage() = default;

// Empty or invalid bytes leave m_group as it was.
void TLVMessage::adoptLastGroup() {
    size_t last = 0;
    if (m_msg.size() != 0 && walkMessage(m_msg.data(), m_msg.size(), last))
        m_group = static_cast<unsigned int>(last);
}

void TLVMessage::addGroup(unsigned short type) {
    unsigned char header[kHeader];
    DSPutBE16(header, type);
    DSPutBE32(header + 2, 0);
    // Taken before the append, so it is the new header's offset.
    m_group = m_msg.size();
    m_msg.append(header, kHeader);
}

void TLVMessage::addValue(unsigned short type, unsigned int len, unsigned char const* value) {
    // s is also the offset where the new attribute header goes.
    unsigned int s = m_msg.size();
    TLV_ASSERT(static_cast<uint64_t>(m_group) + kHeader <= s);  // a group was started
    // Offsets and lengths are kept as unsigned int, so the whole message must stay below UINT_MAX
    // bytes.
    TLV_ASSERT(static_cast<uint64_t>(s) + kHeader + len <= UINT_MAX);
    TLV_ASSERT(len == 0 || value != nullptr);
    // The value may come from this message's own bytes, which move when the
    // storage grows: remember where it lies.
    bool inside = insideBytes(value, m_msg.data(), s);
    size_t off = inside ? static_cast<size_t>(value - m_msg.data()) : 0;
    m_msg.resize(s + kHeader + len);
    unsigned char* p = m_msg.data();
    if (inside)
        value = p + off;
    DSPutBE16(p + s, type);
    DSPutBE32(p + s + 2, len);
    if (len)
        std::memmove(p + s + kHeader, value, len);
    // Example: an empty group gets an int32, so its length becomes 0 + 6 + 4 = 10; a following
    // int8 makes it 17.
    uint64_t groupLen = static_cast<uint64_t>(DSGetBE32(p + m_group + 2)) + kHeader + len;
    TLV_ASSERT(groupLen <= UINT_MAX);
    DSPutBE32(p + m_group + 2, static_cast<uint32_t>(groupLen));
}

void TLVMessage::addString(unsigned short type, char const* value) {
    TLV_ASSERT(value != nullptr);
    // The NUL is counted and stored: "ab" becomes a value of 3 bytes.
    size_t len = std::strlen(value) + 1;
    TLV_ASSERT(len <= UINT_MAX);
    addValue(type, static_cast<unsigned int>(len), reinterpret_cast<unsigned char const*>(value));
}

void TLVMessage::addInt32(unsigned short type, unsigned int value) {
    unsigned char v[4];
    DSPutBE32(v, value);
    addValue(type, sizeof v, v);
}

void TLVMessage::addInt16(unsigned short type, unsigned short value) {
    unsigned char v[2];
    DSPutBE16(v, value);
    addValue(type, sizeof v, v);
}

// The parameter's own byte is the value; addValue copies it before returning.
void TLVMessage::addInt8(unsigned short type, unsigned char value) { addValue(type, 1, &value); }

bool TLVMessage::copyGroup(TLVMessage const& other, unsigned short type) {
    TLVGroup const* g = other.getGroup(type);
    if (!g)
        return false;
    // Copying from this message itself: keep the source bytes alive and
    // still while this message grows.
    TLVBuffer keep;
    if (&other == this)
        keep = m_msg;
    // Read from g before addGroup changes m_msg; when copying from itself, keep still holds the
    // bytes body points into.
    unsigned int bodyLen = getGroupLength(g);
    unsigned char const* body = bytesOf(g) + kHeader;
    addGroup(type);
    if (bodyLen) {
        unsigned int s = m_msg.size();
        m_msg.resize(s + bodyLen);
        std::memcpy(m_msg.data() + s, body, bodyLen);
        // The body is copied raw, without parsing its attributes, so the group length is set once
        // to the body's length.
        DSPutBE32(m_msg.data() + m_group + 2, bodyLen);
    }
    return true;
}

void TLVMessage::clear() {
    m_msg.resize(0);
    m_group = 0;
}

bool TLVMessage::replaceField(TLVMessage& out, unsigned short groupType, unsigned short attrType,
                              unsigned int len, unsigned char const* value) const {
    TLVMessage src(*this);  // out may be this message
    out.clear();
    // Every group is rebuilt with its type and in its order, empty groups too; a group with no
    // attrType attribute does not gain one, and unmatched attributes are copied unchanged.
    for (TLVGroup const* g = src.firstGroup(); g; g = src.nextGroup(g)) {
        unsigned short gt = src.getGroupType(g);
        out.addGroup(gt);
        for (TLVAttr const* a = src.firstValue(g, 0); a; a = src.nextValue(g, a, 0)) {
            unsigned short at = src.getType(a);
            if (gt == groupType && at == attrType)
                out.addValue(at, len, value);
            else
                out.addValue(at, src.getLength(a), bytesOf(a) + kHeader);
        }
    }
    // The shown code has no path that returns false.
    return true;
}

TLVGroup const* TLVMessage::firstGroup() const {
    return m_msg.size() ? asGroup(m_msg.data()) : nullptr;
}

TLVGroup const* TLVMessage::nextGroup(TLVGroup const* group) const {
    if (!group)
        return nullptr;
    // Example: a group at offset 0 with length 10 ends at 16; when the message is 16 bytes long
    // there is no next group.
    uint64_t next = static_cast<uint64_t>(bytesOf(group) - m_msg.data()) + kHeader +
                    getGroupLength(group);
    if (next == m_msg.size())
        return nullptr;
    unsigned char const* grp = m_msg.data() + next;
    TLV_ASSERT(next + kHeader <= m_msg.size());
    return asGroup(grp);
}

// The first group of the type wins; later ones are reached only through nextGroup.
TLVGroup const* TLVMessage::getGroup(int type) const {
    for (TLVGroup const* g = firstGroup(); g; g = nextGroup(g))
        if (getGroupType(g) == type)
            return g;
    return nullptr;
}

TLVAttr const* TLVMessage::findValue(TLVGroup const* group, unsigned char const* from,
                                     unsigned short attrType) const {
    // The walk stops at the group's end, so attributes of the next group never match.
    unsigned char const* end = bytesOf(group) + kHeader + getGroupLength(group);
    while (from < end) {
        TLVAttr const* a = asAttr(from);
        if (attrType == 0 || getType(a) == attrType)
            return a;
        // Each step skips one header and its value, to the next attribute header.
        from += kHeader + static_cast<size_t>(getLength(a));
    }
    return nullptr;
}

TLVAttr const* TLVMessage::firstValue(TLVGroup const* group, unsigned short attrType) const {
    // An empty group has no attributes, so there is nothing to walk.
    if (!group || getGroupLength(group) == 0)
        return nullptr;
    return findValue(group, bytesOf(group) + kHeader, attrType);
}

TLVAttr const* TLVMessage::nextValue(TLVGroup const* group, TLVAttr const* attr,
                                     unsigned short attrType) const {
    if (!group || !attr)
        return nullptr;
    // The search resumes right after attr's value, so repeated calls visit each matching attribute
    // once.
    return findValue(group, bytesOf(attr) + kHeader + getLength(attr), attrType);
}

TLVAttr const* TLVMessage::firstValue(unsigned short groupType, unsigned short attrType) const {
    return firstValue(getGroup(groupType), attrType);
}

unsigned short TLVMessage::getGroupType(TLVGroup const* group) const {
    return group ? DSGetBE16(bytesOf(group)) : 0;
}

unsigned int TLVMessage::getGroupLength(TLVGroup const* group) const {
    return group ? DSGetBE32(bytesOf(group) + 2) : 0;
}

unsigned short TLVMessage::getType(TLVAttr const* attr) const {
    return attr ? DSGetBE16(bytesOf(attr)) : 0;
}

unsigned int TLVMessage::getLength(TLVAttr const* attr) const {
    return attr ? DSGetBE32(bytesOf(attr) + 2) : 0;
}

unsigned char TLVMessage::getInt8(TLVAttr const* attr) const {
    // The width check turns a value of another length into 0 rather than a read past it.
    return attr && getLength(attr) == 1 ? bytesOf(attr)[kHeader] : 0;
}

unsigned short TLVMessage::getInt16(TLVAttr const* attr) const {
    return attr && getLength(attr) == 2 ? DSGetBE16(bytesOf(attr) + kHeader) : 0;
}

unsigned int TLVMessage::getInt32(TLVAttr const* attr) const {
    return attr && getLength(attr) == 4 ? DSGetBE32(bytesOf(attr) + kHeader) : 0;
}

char const* TLVMessage::getString(TLVAttr const* attr) const {
    if (!attr)
        return nullptr;
    unsigned char const* value = bytesOf(attr) + kHeader;
    unsigned int len = getLength(attr);
    // The NUL may lie anywhere in the value; the returned string ends at the first one, and any
    // bytes after it are not seen.
    if (len == 0 || std::memchr(value, 0, len) == nullptr)
        return nullptr;
    return reinterpret_cast<char const*>(value);
}

unsigned int TLVMessage::getValue(TLVAttr const* attr, unsigned char* dst, unsigned int max) const {
    if (!attr)
        return 0;
    unsigned int n = getLength(attr);
    // A longer value is cut to max bytes; nothing is added after them.
    if (n > max)
        n = max;
    if (n)
        std::memcpy(dst, bytesOf(attr) + kHeader, n);
    return n;
}

TLVAttr const* TLVMessage::fixedWidthValue(unsigned short groupType, unsigned short attrType,
                                           unsigned int width) const {
    TLVAttr const* a = firstValue(groupType, attrType);
    // Only the first attribute of the type is checked: a wrong width there hides any later one of
    // the right width.
    return a && getLength(a) == width ? a : nullptr;
}

bool TLVMessage::getInt32(unsigned short groupType, unsigned short attrType,
                          unsigned int& out) const {
    return readIfPresent(fixedWidthValue(groupType, attrType, 4), out,
                         [this](TLVAttr const* a) { return getInt32(a); });
}

bool TLVMessage::getInt16(unsigned short groupType, unsigned short attrType,
                          unsigned short& out) const {
    return readIfPresent(fixedWidthValue(groupType, attrType, 2), out,
                         [this](TLVAttr const* a) { return getInt16(a); });
}

bool TLVMessage::getInt8(unsigned short groupType, unsigned short attrType,
                         unsigned char& out) const {
    return readIfPresent(fixedWidthValue(groupType, attrType, 1), out,
                         [this](TLVAttr const* a) { return getInt8(a); });
}

bool TLVMessage::getValue(unsigned short groupType, unsigned short attrType, unsigned char* dst,
                          unsigned int max) const {
    TLVAttr const* a = firstValue(groupType, attrType);
    if (!a)
        return false;
    // True even when the value was cut to max or is empty; the number of bytes copied is not
    // returned.
    getValue(a, dst, max);
    return true;
}

char const* TLVMessage::getString(unsigned short groupType, unsigned short attrType) const {
    return getString(firstValue(groupType, attrType));
}

bool TLVMessage::compareGroup(TLVMessage const& other, unsigned short type) const {
    TLVGroup const* mine = getGroup(type);
    TLVGroup const* theirs = other.getGroup(type);
    // Both absent counts as equal; only one absent does not.
    if (!mine || !theirs)
        return !mine && !theirs;
    unsigned int len = getGroupLength(mine);
    // The memcmp covers the header as well; the types already match, because getGroup picked both
    // groups by type.
    return len == other.getGroupLength(theirs) &&
           std::memcmp(bytesOf(mine), bytesOf(theirs), kHeader + static_cast<size_t>(len)) == 0;
}

bool TLVMessage::isValidMessage(TLVBuffer const& bytes) {
    size_t last;
    return walkMessage(bytes.data(), bytes.size(), last);
}

TLVBuffer const& TLVMessage::getPacket() const {
    // The assertion walks the whole message on each call.
    TLV_ASSERT(isValidMessage(m_msg));
    return m_msg;
}

bool TLVMessage::setPacket(TLVBuffer const& bytes) {
    size_t last;
    if (!walkMessage(bytes.data(), bytes.size(), last))
        return false;
    m_msg = bytes;
    // addValue after setPacket extends the last received group; for empty bytes m_group is 0.
    m_group = static_cast<unsigned int>(last);
    return true;
}
