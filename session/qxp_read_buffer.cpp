// The unconsumed bytes of the QXP control connection.
#include "session/qxp_read_buffer.h"

#include "foundation/tlvassert.h"

bool QxpReadBuffer::consumed(size_t used) {
    TLV_ASSERT(used <= m_buf.size());
    m_buf.ltrim(static_cast<unsigned int>(used));
    return m_buf.size() <= kMaxBuffered;
}
