// TLVBuffer: the byte buffer that carries every control-channel frame, every
// TLV message and every tunnel packet.
//
// Contract:
// - A TLVBuffer is a handle with value semantics. Copies share one
//   reference-counted storage block; the first change through any copy gives
//   that copy a private block (copy on write), so a change is never seen
//   through another copy.
// - A buffer is empty (it shares a static empty storage), owning, or a view:
//   a view points at bytes the caller holds, which must outlive the view and
//   all its copies. A copy of a view is a view of the same bytes; a view
//   becomes owning on its first change (even an append of no bytes).
// - Reference counts are atomic, so copies of one buffer may live on
//   different threads; one handle object is used by one thread at a time.
// - data() may be written only while the buffer owns its storage alone, as
//   it does right after any change (prepend with a null source makes room
//   that the caller then fills through data()).
// - Storage grows in 1024-byte blocks (16-byte header included) and in
//   place when the buffer is the single owner; prepend and ltrim move the
//   bytes inside the block, so a warm single-owner buffer never allocates.
// - Misuse (trimming more than the size, sizes beyond 32 bits) and memory
//   exhaustion stop the program with an assertion; there are no error
//   returns.
#pragma once

#include <atomic>

// One heap block: this 16-byte header followed by the bytes.
struct TLVBufferImpl {
    std::atomic<int> m_extraOwners;  // owners besides one; 0 = single owner
    unsigned int m_capacity;         // bytes available after the header
    unsigned int m_size;             // bytes in use
    unsigned int m_offset;           // start of the data after the header (always 0)

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

class TLVBuffer {
public:
    TLVBuffer();
    // A view over the caller's bytes; with length 0 an empty buffer.
    TLVBuffer(unsigned char const* bytes, unsigned int len);
    TLVBuffer(TLVBuffer const& other);
    TLVBuffer(TLVBuffer&& other) noexcept;
    ~TLVBuffer();

    TLVBuffer& operator=(TLVBuffer const& other);
    TLVBuffer& operator=(TLVBuffer&& other) noexcept;
    void swap(TLVBuffer& other) noexcept;

    unsigned char* data() const;
    unsigned int size() const;
    // 0 for a view, else the bytes the storage holds without growing.
    unsigned int capacity() const;

    void append(unsigned char const* src, unsigned int n);
    void append(TLVBuffer const& other);
    // Inserts n bytes before the data; a null src only makes room.
    void prepend(unsigned char const* src, unsigned int n);
    void prepend(TLVBuffer const& other);
    // Drops n bytes from the front / the end; n above the size stops the
    // program.
    void ltrim(unsigned int n);
    void trim(unsigned int n);
    // Ensures room for n bytes (never below the size), keeping the contents.
    void reserve(unsigned int n);
    // Sets the size to n; bytes beyond the old size are not initialised.
    void resize(unsigned int n);

    bool isView() const { return m_viewLen != 0; }

private:
    TLVBufferImpl* impl() const { return static_cast<TLVBufferImpl*>(m_impl); }
    void incRefCount();
    static int decRefCount(TLVBufferImpl* impl);
    void release();
    const TLVBufferImpl* unshare(unsigned int newSize, unsigned int srcOff, unsigned int dstOff,
                                 unsigned int copyLen);

    // Owning buffer: its TLVBufferImpl. View: the address of the caller's
    // first byte.
    void* m_impl;
    // 0 for an owning buffer, else the number of viewed bytes.
    unsigned int m_viewLen;
};
