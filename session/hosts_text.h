// The text side of the hosts file rewrite, free of any file: the marked
// block the tunnel puts at the top of the hosts file, and which parts of a
// former hosts file a rewrite keeps.
//
// Contract: plain functions on caller-owned memory, any thread; nothing here
// allocates except DSStr growth in composeHostsBlock.
#pragma once

#include <stddef.h>

class DSStr;

// The marker lines of the block. A line belongs to a marker when it begins
// with the marker's characters; what follows them does not matter.
extern const char kHostsBeginMarker[];  // "# BEGIN hosts added by Quexa"
extern const char kHostsEndMarker[];    // "# END hosts added by Quexa"

// One "address  name" line of the block; a null address or name means no
// line.
struct HostsBlockEntry {
    const char* address;  // numeric form
    const char* name;     // already checked with isValidDnsName
};

// Replaces `block` with: the begin marker line, one "%s  %s\n" line per
// entry that has both texts, the end marker line. False when memory ran out.
bool composeHostsBlock(DSStr& block, const HostsBlockEntry* entries, int count);

// Receives the kept bytes of a hosts text in order; false stops the scan.
typedef bool (*HostsKeepFn)(void* ctx, const char* data, size_t len);

struct HostsScanResult {
    bool ok;       // false when keep() asked to stop
    bool dropped;  // some line was left out
};

// Walks `text` (len bytes, no terminator needed) and hands every kept run of
// whole lines to keep(). Left out are earlier blocks: a line that begins with
// the begin marker, through the next line that begins with the end marker.
// A begin marker with no end marker after it drops only its own line, so
// the lines after it stay. Every other byte is kept, a last line without a
// line end included. Adjacent kept lines come as one run. Linear in len.
HostsScanResult scanHostsText(const char* text, size_t len, HostsKeepFn keep, void* ctx);
