// Fuzz target: a response as a peer could send it, read by the requester
// (header block scan, status line and header parsing, Content-Length
// checks, body reading up to the peer's close), then parsed directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/str.h"
#include "web/http_connection.h"
#include "web/http_requester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int bufSize = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    {
        DSHTTPConnection conn(nullptr, 0, "fuzz", nullptr, 0);
        conn.sock = sv[0];
        conn.state = DSHTTP_STATE_CONNECTED;
        DSHTTPRequester req;
        req.set_connection_handled(true);
        req.set_method("GET");
        req.set_uri("/");
        if (req.do_request(&conn, nullptr) == DSHTTP_COMPLETE) {
            size_t off = 0;
            while (off < size) {
                ssize_t n = send(sv[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(sv[1]);
            sv[1] = -1;
            if (req.get_response_headers(&conn, 0) == DSHTTP_COMPLETE) {
                DSStr body;
                for (int i = 0; i < 100 && req.get_response(&conn, body) == DSHTTP_IN_PROGRESS; ++i) {
                }
            }
        }
        // conn closes sv[0]
    }
    if (sv[1] >= 0) close(sv[1]);

    // The scanner and parser on their own, on the same bytes.
    std::vector<char> text(data, data + size);
    int from = 0, term = 0;
    int end = DSHTTPRequester::find_header_end(text.data(), static_cast<int>(text.size()), &from, &term);
    DSHTTPRequester parser;
    parser.parse_header_block(text.data(), end >= 0 ? end : static_cast<int>(text.size()));
    char* values[4];
    int n = parser.get_all_response_header_values("Content-Length", values, 4);
    for (int i = 0; i < n; ++i) {
        long long v = 0;
        if (DSHTTPRequester::parse_content_length(values[i], &v) && (v < 0 || v > 0x7fffffff))
            __builtin_trap();
    }
    return 0;
}
