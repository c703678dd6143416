#include "foundation/packet.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "foundation/tlvassert.h"

static_assert(sizeof(TLVBufferImpl) == 16, "the storage header is 16 bytes");
static_assert(std::atomic<int>::is_always_lock_free, "reference counts must be lock-free");

namespace {

constexpr unsigned int kHeaderSize = sizeof(TLVBufferImpl);
constexpr uint64_t kBlockSize = 1024;

// The storage shared by every empty buffer. It is never changed in place and
// never freed: the single-owner test excludes it by address, so its count is
// left alone and empty buffers on many threads share no written cache line.
TLVBufferImpl g_emptyBuff = {{0}, 0, 0, 0};

// Block size for a request of r bytes (header included): 1024 below 1024,
// else r rounded up to a multiple of 1024. The block must be addressable and
// its capacity must fit the 32-bit size fields.
size_t alloc_sz(uint64_t r) {
    uint64_t sz = r < kBlockSize ? kBlockSize : (r + kBlockSize - 1) / kBlockSize * kBlockSize;
    TLV_ASSERT(sz - kHeaderSize <= UINT_MAX && sz <= SIZE_MAX);
    return static_cast<size_t>(sz);
}

TLVBufferImpl* newBlock(size_t bytes) {
    void* mem = std::malloc(bytes);
    TLV_ASSERT(mem);
    auto* impl = new (mem) TLVBufferImpl{{0}, static_cast<unsigned int>(bytes - kHeaderSize), 0, 0};
    return impl;
}

unsigned int addSizes(unsigned int a, unsigned int b) {
    TLV_ASSERT(static_cast<uint64_t>(a) + b <= UINT_MAX);
    return a + b;
}

// Where src lies inside [base, base + len), as an offset; -1 outside.
// Lets append and prepend take their source from the buffer itself, whose
// bytes move when the storage grows or shifts.
int64_t offsetInside(const unsigned char* src, const unsigned char* base, unsigned int len) {
    std::less_equal<const unsigned char*> le;
    std::less<const unsigned char*> lt;
    if (src == nullptr || len == 0 || !le(base, src) || !lt(src, base + len))
        return -1;
    return src - base;
}

}  // namespace

TLVBuffer::TLVBuffer() : m_impl(&g_emptyBuff), m_viewLen(0) {}

TLVBuffer::TLVBuffer(unsigned char const* bytes, unsigned int len)
    : m_impl(&g_emptyBuff), m_viewLen(0) {
    if (len == 0)
        return;
    TLV_ASSERT(bytes != nullptr);
    m_impl = const_cast<unsigned char*>(bytes);
    m_viewLen = len;
}

TLVBuffer::TLVBuffer(TLVBuffer const& other) : m_impl(other.m_impl), m_viewLen(other.m_viewLen) {
    incRefCount();
}

TLVBuffer::TLVBuffer(TLVBuffer&& other) noexcept : m_impl(other.m_impl), m_viewLen(other.m_viewLen) {
    other.m_impl = &g_emptyBuff;
    other.m_viewLen = 0;
}

TLVBuffer::~TLVBuffer() { release(); }

TLVBuffer& TLVBuffer::operator=(TLVBuffer const& other) {
    TLVBuffer tmp(other);
    swap(tmp);
    return *this;
}

TLVBuffer& TLVBuffer::operator=(TLVBuffer&& other) noexcept {
    TLVBuffer tmp(std::move(other));
    swap(tmp);
    return *this;
}

void TLVBuffer::swap(TLVBuffer& other) noexcept {
    std::swap(m_impl, other.m_impl);
    std::swap(m_viewLen, other.m_viewLen);
}

unsigned char* TLVBuffer::data() const {
    if (m_viewLen)
        return static_cast<unsigned char*>(m_impl);
    return impl()->bytes() + impl()->m_offset;
}

unsigned int TLVBuffer::size() const { return m_viewLen ? m_viewLen : impl()->m_size; }

unsigned int TLVBuffer::capacity() const {
    return m_viewLen ? 0 : impl()->m_capacity - impl()->m_offset;
}

void TLVBuffer::incRefCount() {
    if (m_viewLen == 0 && m_impl != &g_emptyBuff)
        impl()->m_extraOwners.fetch_add(1, std::memory_order_relaxed);
}

int TLVBuffer::decRefCount(TLVBufferImpl* impl) {
    // acq_rel: the owner that frees the block sees every other owner's reads
    // of it completed.
    return impl->m_extraOwners.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

void TLVBuffer::release() {
    if (m_viewLen == 0 && m_impl != &g_emptyBuff && decRefCount(impl()) < 0) {
        impl()->~TLVBufferImpl();
        std::free(m_impl);
    }
    m_impl = &g_emptyBuff;
    m_viewLen = 0;
}

const TLVBufferImpl* TLVBuffer::unshare(unsigned int newSize, unsigned int srcOff,
                                        unsigned int dstOff, unsigned int copyLen) {
    TLV_ASSERT(static_cast<uint64_t>(srcOff) + copyLen <= size());
    TLV_ASSERT(static_cast<uint64_t>(dstOff) + copyLen <= newSize);
    TLVBufferImpl* cur = impl();
    bool single = m_viewLen == 0 && cur != &g_emptyBuff &&
                  cur->m_extraOwners.load(std::memory_order_acquire) == 0;
    if (single) {
        if (cur->m_capacity < newSize) {
            size_t bytes = alloc_sz(static_cast<uint64_t>(cur->m_offset) + newSize + kHeaderSize);
            void* reimpl = std::realloc(static_cast<void*>(cur), bytes);
            TLV_ASSERT(reimpl);
            cur = static_cast<TLVBufferImpl*>(reimpl);
            cur->m_capacity = static_cast<unsigned int>(bytes - kHeaderSize);
            m_impl = cur;
        }
        unsigned char* from = cur->bytes() + cur->m_offset + srcOff;
        unsigned char* to = cur->bytes() + dstOff;
        if (copyLen && from != to)
            std::memmove(to, from, copyLen);
        cur->m_offset = 0;
        return cur;
    }

    TLVBufferImpl* fresh = newBlock(alloc_sz(static_cast<uint64_t>(newSize) + kHeaderSize));
    if (copyLen)
        std::memcpy(fresh->bytes() + dstOff, data() + srcOff, copyLen);
    release();  // a view frees nothing; shared storage loses one owner
    m_impl = fresh;
    m_viewLen = 0;
    return fresh;
}

void TLVBuffer::append(unsigned char const* src, unsigned int n) {
    unsigned int s = size();
    int64_t inside = m_viewLen ? -1 : offsetInside(src, data(), s);
    TLV_ASSERT(inside < 0 || inside + n <= s);
    unsigned int total = addSizes(s, n);
    unshare(total, 0, 0, s);
    if (inside >= 0)
        src = data() + inside;
    if (n)
        std::memcpy(data() + s, src, n);
    impl()->m_size = total;
}

void TLVBuffer::append(TLVBuffer const& other) {
    if (&other == this) {
        unsigned int s = size();
        unshare(addSizes(s, s), 0, 0, s);
        if (s)
            std::memcpy(data() + s, data(), s);
        impl()->m_size = s + s;
        return;
    }
    append(other.data(), other.size());
}

void TLVBuffer::prepend(unsigned char const* src, unsigned int n) {
    unsigned int s = size();
    int64_t inside = m_viewLen ? -1 : offsetInside(src, data(), s);
    TLV_ASSERT(inside < 0 || inside + n <= s);
    unsigned int total = addSizes(s, n);
    unshare(total, 0, n, s);
    if (inside >= 0)
        src = data() + n + inside;
    if (src && n)
        std::memmove(data(), src, n);
    impl()->m_size = total;
}

void TLVBuffer::prepend(TLVBuffer const& other) {
    if (&other == this) {
        unsigned int s = size();
        unshare(addSizes(s, s), 0, s, s);
        if (s)
            std::memcpy(data(), data() + s, s);
        impl()->m_size = s + s;
        return;
    }
    prepend(other.data(), other.size());
}

void TLVBuffer::ltrim(unsigned int n) {
    unsigned int oldsz = size();
    unsigned int sz = n;
    TLV_ASSERT(oldsz >= sz);
    unshare(oldsz - sz, sz, 0, oldsz - sz);
    impl()->m_size = oldsz - sz;
}

void TLVBuffer::trim(unsigned int n) {
    unsigned int oldsz = size();
    unsigned int sz = n;
    TLV_ASSERT(oldsz >= sz);
    // Unshares like ltrim: shortening shared storage in place would shorten
    // every other copy too.
    unshare(oldsz - sz, 0, 0, oldsz - sz);
    impl()->m_size = oldsz - sz;
}

void TLVBuffer::reserve(unsigned int n) {
    unsigned int s = size();
    unshare(n < s ? s : n, 0, 0, s);
    impl()->m_size = s;
}

void TLVBuffer::resize(unsigned int n) {
    unsigned int s = size();
    unshare(n, 0, 0, n < s ? n : s);
    impl()->m_size = n;
}
