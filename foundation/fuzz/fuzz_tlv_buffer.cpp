// Runs arbitrary sequences of buffer operations on a few buffers that share
// storage and views, and compares every buffer with a plain byte vector after
// each step: a change must never show through another copy.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/packet.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Four slots, so that slot+1 (copy target), slot+2 (swap partner) and slot+3 (the buffer appended
// or prepended) always name a buffer other than the slot itself.
constexpr int kSlots = 4;
// Checked at the top of each step against this slot's model, the slot+3 model and arg together,
// since case 9 can add the slot+3 buffer to this one and repeated steps would otherwise double the
// size each time.
constexpr size_t kMaxSize = 1 << 16;  // keeps repeated doubling small
// Bytes outside every buffer that case 7 builds buffers from; the check after each step proves
// that no operation on any slot ever writes into them.
unsigned char g_viewed[300];

// Sizes are compared first; an empty model is settled by size alone, so data() of an empty buffer
// is never read.
bool same(TLVBuffer const& b, std::vector<unsigned char> const& model) {
    return b.size() == model.size() &&
           (model.empty() || std::memcmp(b.data(), model.data(), model.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    // The pattern i*7 is written at the start of each run, so the check after each step compares
    // against a known state.
    for (size_t i = 0; i < sizeof g_viewed; ++i)
        g_viewed[i] = static_cast<unsigned char>(i * 7);
    TLVBuffer bufs[kSlots];
    std::vector<unsigned char> models[kSlots];

    size_t pos = 0;
    auto next = [&]() -> unsigned int { return pos < size ? data[pos++] : 0; };
    // At least three bytes must remain, so op, slot and arg of a step all come from the input and
    // never from next()'s zero past the end.
    while (pos + 2 < size) {
        unsigned int op = next() % 10;
        unsigned int slot = next() % kSlots;
        unsigned int arg = next() * 9;  // up to 2295: crosses block sizes
        TLVBuffer& b = bufs[slot];
        std::vector<unsigned char>& m = models[slot];
        if (m.size() + models[(slot + 3) % kSlots].size() + arg > kMaxSize)
            continue;
        // The content depends on slot, index and op, so different steps write different bytes:
        // slot 1, op 0 gives 1, 2, 3, ...
        std::vector<unsigned char> bytes(arg);
        for (unsigned int i = 0; i < arg; ++i)
            bytes[i] = static_cast<unsigned char>(slot + i + op);
        switch (op) {
        case 0:
            b.append(bytes.data(), arg);
            m.insert(m.end(), bytes.begin(), bytes.end());
            break;
        case 1:
            b.prepend(bytes.data(), arg);
            m.insert(m.begin(), bytes.begin(), bytes.end());
            break;
        case 2:
            if (!m.empty()) {
                // The count runs from 0 up to the whole size: with 10 bytes and arg 27, 27 % 11 =
                // 5 bytes go.
                unsigned int n = arg % (m.size() + 1);
                b.ltrim(n);
                m.erase(m.begin(), m.begin() + n);
            }
            break;
        case 3:
            if (!m.empty()) {
                unsigned int n = arg % (m.size() + 1);
                b.trim(n);
                m.resize(m.size() - n);
            }
            break;
        case 4: {
            unsigned int old = static_cast<unsigned int>(m.size());
            b.resize(arg);
            m.resize(arg);
            if (arg > old)  // the new bytes are not initialised: fill both
                for (unsigned int i = old; i < arg; ++i)
                    b.data()[i] = m[i] = static_cast<unsigned char>(i);
            break;
        }
        case 5:
            b.reserve(arg);
            // Only the capacity is checked here; the comparison after the switch proves that the
            // content is unchanged.
            check(b.capacity() >= arg);
            break;
        case 6:
            // After this copy the two slots may share storage; the comparisons after every later
            // step show whether a change to one reaches the other.
            bufs[(slot + 1) % kSlots] = b;
            models[(slot + 1) % kSlots] = m;
            break;
        case 7: {
            unsigned int len = arg % sizeof g_viewed;
            b = TLVBuffer(g_viewed, len);
            m.assign(g_viewed, g_viewed + len);
            break;
        }
        case 8:
            b.swap(bufs[(slot + 2) % kSlots]);
            m.swap(models[(slot + 2) % kSlots]);
            break;
        case 9: {
            TLVBuffer& other = bufs[(slot + 3) % kSlots];
            std::vector<unsigned char> const& om = models[(slot + 3) % kSlots];
            // The low bit of arg picks prepend or append; `other` may share storage with b, since
            // case 6 on slot+3 copies into this slot.
            if (arg & 1) {
                std::vector<unsigned char> copy(om);
                b.prepend(other);
                m.insert(m.begin(), copy.begin(), copy.end());
            } else {
                std::vector<unsigned char> copy(om);
                b.append(other);
                m.insert(m.end(), copy.begin(), copy.end());
            }
            break;
        }
        }
        // Every slot is compared, not only the one changed, so that a change showing through a
        // shared copy is caught.
        for (int i = 0; i < kSlots; ++i)
            check(same(bufs[i], models[i]));
        for (size_t i = 0; i < sizeof g_viewed; ++i)
            check(g_viewed[i] == static_cast<unsigned char>(i * 7));
    }
    return 0;
}
