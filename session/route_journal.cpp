// The route journal's records and its file.
#include "session/route_journal.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "foundation/error_text.h"
#include "foundation/log.h"
#include "session/etc_files.h"
#include "session/run_dir.h"

// The live journal file, the temporary name rewrite() writes before renaming, and the required
// first line.
const char kRouteJournalName[] = "routes";
const char kRouteJournalNewName[] = "routes.new";
const char kRouteJournalHeader[] = "quexa route journal 1";

namespace {

const char kTag[] = "rmon";
// Longest line accepted: fixed text plus two hex digits per attribute byte. Longer lines are
// refused before splitting.
const size_t kMaxLine = 64 + 2 * kNetlinkRouteExtraMax + 256;

uint8_t prefixLength(uint32_t mask) {
    return static_cast<uint8_t>(__builtin_popcount(ntohl(mask)));
}

// Dotted quad (inet_ntop's form, without its printf: a record is written
// for every route a session adds).
std::string addrText(uint32_t a) {
    // The word is in network order, so memory order is the printed order. For 192 the hundreds
    // digit gives '1', (192/10)%10 gives '9', and 192%10 gives '2'. For 7 only '7' is written.
    unsigned char b[4];
    memcpy(b, &a, 4);
    std::string out;
    out.reserve(INET_ADDRSTRLEN);
    for (int i = 0; i < 4; ++i) {
        if (i)
            out += '.';
        if (b[i] >= 100)
            out += static_cast<char>('0' + b[i] / 100);
        if (b[i] >= 10)
            out += static_cast<char>('0' + b[i] / 10 % 10);
        out += static_cast<char>('0' + b[i] % 10);
    }
    return out;
}

bool parseAddr(const std::string& text, uint32_t* out) {
    in_addr a;
    // inet_pton() returns 1 only for a valid dotted quad; s_addr stays in network order, like
    // addrText()'s input.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = a.s_addr;
    return true;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // Digits only and at most 10 of them, so strtoull cannot overflow 64 bits before the range
    // check. Signs, blanks and empty text are refused.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    *out = strtoull(text.c_str(), nullptr, 10);
    return *out <= max;
}

// Only lowercase digits are accepted, the form FormatJournalRecord() writes.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An interface name as the kernel allows it: 1 to 15 bytes, no blank,
// '/', ':' nor control character.
bool validDevName(const std::string& name) {
    // IFNAMSIZ includes the terminator, so names of at most IFNAMSIZ-1 bytes pass.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == '/' || c == ':' || c == '=' || c >= 0x7f)
            return false;
    return name != "." && name != "..";
}

// The blank-separated words of a line (empty ones included).
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    // Runs once past the last blank, so a trailing blank yields a final empty word. An empty line
    // yields one empty word, and two blanks in a row yield an empty word between them.
    for (size_t start = 0; start <= line.size();) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

// ---- records

JournalRecord RequestedRouteRecord(const RouteEntry& r) {
    JournalRecord j;
    // A request record: written before the monitor adds the route, from the entry it asks for.
    j.kind = JournalRecord::kAdding;
    j.route.dstLen = prefixLength(r.mask);
    // Host bits are cleared so the dst matches the prefix, as ParseJournalRecord() requires.
    j.route.dst = r.dest & r.mask;
    j.route.gateway = r.gateway;
    j.route.priority = r.metric;
    // What the kernel gives a route added without these attributes (the
    // monitor adds through the ioctl interface, which cannot name them).
    j.route.table = RT_TABLE_MAIN;
    j.route.protocol = RTPROT_BOOT;
    j.route.type = RTN_UNICAST;
    // An interface index is recorded only when the entry names an interface; then at most sizeof
    // j.dev - 1 bytes of the name are copied.
    j.route.oif = r.ifName[0] ? r.ifId : 0;
    if (j.route.oif)
        memcpy(j.dev, r.ifName, sizeof j.dev - 1);
    return j;
}

namespace {

JournalRecord kernelRouteRecord(JournalRecord::Kind kind, const NetlinkRoute& route,
                                const unsigned char* dev) {
    JournalRecord j;
    j.kind = kind;
    j.route = route;
    // The name is copied only for a route with an interface, stopping at its NUL or one byte short
    // of the field.
    if (dev && route.oif)
        for (size_t i = 0; i + 1 < sizeof j.dev && dev[i]; ++i)
            j.dev[i] = static_cast<char>(dev[i]);
    return j;
}

}  // namespace

JournalRecord AddedRouteRecord(const NetlinkRoute& inKernel, const unsigned char* dev) {
    return kernelRouteRecord(JournalRecord::kAdded, inKernel, dev);
}

JournalRecord MovedRouteRecord(const NetlinkRoute& before, const unsigned char* dev) {
    return kernelRouteRecord(JournalRecord::kMoved, before, dev);
}

bool JournalRecordMatches(const JournalRecord& j, const NetlinkRoute& r) {
    const NetlinkRoute& w = j.route;
    // kAdded compares everything but the metric, then the metric. kAdding skips scope, and skips
    // oif when the request named none, since the kernel chooses those. kMoved never matches.
    switch (j.kind) {
    case JournalRecord::kAdded:
        return r.sameButMetric(w) && r.priority == w.priority;
    case JournalRecord::kAdding:
        return r.dst == w.dst && r.dstLen == w.dstLen && r.gateway == w.gateway &&
               r.priority == w.priority && r.table == w.table && r.tos == w.tos &&
               r.protocol == w.protocol && r.type == w.type && r.prefsrc == w.prefsrc &&
               r.flags == w.flags && r.extraLen == w.extraLen &&
               memcmp(r.extra, w.extra, w.extraLen) == 0 && (!w.oif || r.oif == w.oif);
    case JournalRecord::kMoved:
        break;
    }
    return false;
}

namespace {

const char* kindText(JournalRecord::Kind kind) {
    switch (kind) {
    case JournalRecord::kAdding: return "adding";
    case JournalRecord::kAdded: return "added";
    case JournalRecord::kMoved: return "moved";
    }
    return "";
}

// The fields of a record of its kind as the session writes it; an "added"
// record of an earlier version becomes the "adding" record it stood for.
bool checkKind(JournalRecord* j) {
    NetlinkRoute& r = j->route;
    // True when the fields an ioctl request cannot set still hold the kernel defaults that
    // RequestedRouteRecord() assumes.
    const bool requestOnly = r.table == RT_TABLE_MAIN && r.scope == 0 && r.tos == 0 &&
                             r.flags == 0 && r.prefsrc == 0 && r.extraLen == 0;
    // An older "added" record with type unspec is turned into the request it stood for, taking the
    // defaults RequestedRouteRecord() writes.
    if (j->kind == JournalRecord::kAdded && r.type == RTN_UNSPEC) {
        if (!requestOnly || r.protocol != RTPROT_UNSPEC)
            return false;
        j->kind = JournalRecord::kAdding;
        r.protocol = RTPROT_BOOT;
        r.type = RTN_UNICAST;
        return true;
    }
    // A request record must carry exactly the defaults RequestedRouteRecord() writes.
    if (j->kind == JournalRecord::kAdding)
        return requestOnly && r.protocol == RTPROT_BOOT && r.type == RTN_UNICAST;
    return true;
}

}  // namespace

std::string FormatJournalRecord(const JournalRecord& j) {
    // Appended field by field: a record is written for every route a
    // session adds, and printf's parsing of the format would cost as much
    // as the rest of the journal's work on it.
    const NetlinkRoute& r = j.route;
    std::string line;
    // Reserves room for the fixed text plus two hex digits per attribute byte.
    line.reserve(160 + 2 * r.extraLen);
    auto number = [&line](uint32_t v) {
        char buf[16];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        line.append(buf, end);
    };
    // Field order must match kKeys in ParseJournalRecord(), which reads keys by position.
    line += kindText(j.kind);
    line += " dst=";
    line += addrText(r.dst);
    line += '/';
    number(r.dstLen);
    for (const auto& field : {std::make_pair(" gw=", r.gateway), std::make_pair(" src=", r.prefsrc)}) {
        line += field.first;
        line += addrText(field.second);
    }
    line += " metric=";
    number(r.priority);
    line += " dev=";
    // An empty name still writes "dev=", so the word count stays fixed.
    line += j.dev;
    const std::pair<const char*, uint32_t> numbers[] = {
        {" ifindex=", r.oif}, {" table=", r.table}, {" proto=", r.protocol},
        {" scope=", r.scope}, {" type=", r.type},   {" tos=", r.tos},
        {" flags=", r.flags}};
    for (const auto& field : numbers) {
        line += field.first;
        number(field.second);
    }
    line += " attrs=";
    static const char kHex[] = "0123456789abcdef";
    // Each attribute byte is written as two lowercase hex digits, high nibble first.
    for (size_t i = 0; i < r.extraLen; ++i) {
        line += kHex[r.extra[i] >> 4];
        line += kHex[r.extra[i] & 15];
    }
    return line;
}

std::string JournalRecordChanges(const JournalRecord& recorded, const JournalRecord& now) {
    const std::vector<std::string> was = words(FormatJournalRecord(recorded));
    const std::vector<std::string> is = words(FormatJournalRecord(now));
    const bool request = recorded.kind == JournalRecord::kAdding;
    std::string out;
    // Compares the formatted words pairwise from index 1, skipping the kind. It returns the new
    // form of each differing word, blank-separated, or an empty string when nothing differs.
    for (size_t i = 1; i < was.size() && i < is.size(); ++i) {
        const std::string key = is[i].substr(0, is[i].find('=') + 1);
        // The kernel chooses the scope of a requested route, and its
        // interface where the request named none.
        if (request && (key == "scope=" ||
                        (recorded.route.oif == 0 && (key == "dev=" || key == "ifindex="))))
            continue;
        if (was[i] != is[i])
            out += (out.empty() ? "" : " ") + is[i];
    }
    return out;
}

bool ParseJournalRecord(const std::string& line, JournalRecord* out) {
    *out = JournalRecord();
    // Overlong lines are refused before being split.
    if (line.size() > kMaxLine)
        return false;
    static const char* const kKeys[] = {"dst", "gw", "src", "metric", "dev", "ifindex", "table",
                                        "proto", "scope", "type", "tos", "flags", "attrs"};
    const size_t nKeys = sizeof kKeys / sizeof kKeys[0];
    const std::vector<std::string> fields = words(line);
    // Exactly one kind word plus one word per key. Extra blanks create empty words, so the count
    // fails.
    if (fields.size() != nKeys + 1)
        return false;
    if (fields[0] == "adding")
        out->kind = JournalRecord::kAdding;
    else if (fields[0] == "added")
        out->kind = JournalRecord::kAdded;
    else if (fields[0] == "moved")
        out->kind = JournalRecord::kMoved;
    else
        return false;
    std::string v[nKeys];
    for (size_t i = 0; i < nKeys; ++i) {
        const std::string& f = fields[i + 1];
        const size_t keyLen = strlen(kKeys[i]);
        // Each word must start with its key and '=' in the fixed order.
        if (f.size() < keyLen + 1 || f.compare(0, keyLen, kKeys[i]) != 0 || f[keyLen] != '=')
            return false;
        v[i] = f.substr(keyLen + 1);
    }
    NetlinkRoute& r = out->route;
    const size_t slash = v[0].find('/');
    uint64_t n = 0;
    // dst must read "address/length" with a length from 0 to 32.
    if (slash == std::string::npos || !parseAddr(v[0].substr(0, slash), &r.dst) ||
        !parseNumber(v[0].substr(slash + 1), 32, &n))
        return false;
    r.dstLen = static_cast<uint8_t>(n);
    const uint32_t mask = r.dstLen ? htonl(~0u << (32 - r.dstLen)) : 0;
    if ((r.dst & ~mask) != 0)
        return false;
    if (!parseAddr(v[1], &r.gateway) || !parseAddr(v[2], &r.prefsrc))
        return false;
    uint64_t metric, ifindex, table, proto, scope, type, tos, flags;
    // Each number has its own range: a byte for proto, scope, type and tos, 31 bits for the
    // interface index, and 32 bits otherwise.
    if (!parseNumber(v[3], 0xffffffffu, &metric) || !parseNumber(v[5], 0x7fffffffu, &ifindex) ||
        !parseNumber(v[6], 0xffffffffu, &table) || !parseNumber(v[7], 255, &proto) ||
        !parseNumber(v[8], 255, &scope) || !parseNumber(v[9], 255, &type) ||
        !parseNumber(v[10], 255, &tos) || !parseNumber(v[11], 0xffffffffu, &flags))
        return false;
    r.priority = static_cast<uint32_t>(metric);
    r.oif = static_cast<uint32_t>(ifindex);
    r.table = static_cast<uint32_t>(table);
    r.protocol = static_cast<uint8_t>(proto);
    r.scope = static_cast<uint8_t>(scope);
    r.type = static_cast<uint8_t>(type);
    r.tos = static_cast<uint8_t>(tos);
    r.flags = static_cast<uint32_t>(flags);
    // A named interface has its index, and no index comes without its name.
    if ((r.oif != 0) != !v[4].empty() || (!v[4].empty() && !validDevName(v[4])))
        return false;
    // validDevName() has already kept the name shorter than IFNAMSIZ.
    memcpy(out->dev, v[4].data(), v[4].size());
    const std::string& hex = v[12];
    // The hex must be even in length and hold at most kNetlinkRouteExtraMax bytes.
    if (hex.size() % 2 != 0 || hex.size() / 2 > kNetlinkRouteExtraMax)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        r.extra[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    r.extraLen = static_cast<uint16_t>(hex.size() / 2);
    // The decoded attribute bytes must also pass ValidNetlinkRouteExtra().
    if (!ValidNetlinkRouteExtra(r.extra, r.extraLen))
        return false;
    // The last check may convert an older "added" record into a request.
    return checkKind(out);
}

namespace {

// Equal in every field a line holds.
bool sameRecord(const JournalRecord& a, const JournalRecord& b) {
    // Compares kind, every route field, the metric and the interface name.
    return a.kind == b.kind && a.route.sameButMetric(b.route) &&
           a.route.priority == b.route.priority && strcmp(a.dev, b.dev) == 0;
}

}  // namespace

bool JournalRecordReadsBack(const JournalRecord& request, const JournalRecord& readBack) {
    return request.kind == JournalRecord::kAdding && readBack.kind == JournalRecord::kAdded &&
           JournalRecordMatches(request, readBack.route);
}

size_t JournalRecordSuperseded(const std::vector<JournalRecord>& records,
                               const JournalRecord& added) {
    // Newest first: the request is normally the record just before.
    for (size_t i = records.size(); i-- > 0;)
        if (JournalRecordReadsBack(records[i], added))
            return i;
    return records.size();
}

bool ReadJournalLine(const std::string& line, std::vector<JournalRecord>* records) {
    JournalRecord j;
    if (!ParseJournalRecord(line, &j))
        return false;
    // An "added" line replaces the request it reads back; every other record is appended. Replay
    // thus rebuilds the list rewrite() wrote.
    const size_t at =
        j.kind == JournalRecord::kAdded ? JournalRecordSuperseded(*records, j) : records->size();
    if (at < records->size())
        (*records)[at] = j;
    else
        records->push_back(j);
    return true;
}

bool ReadJournalText(const std::string& text, std::vector<JournalRecord>* records, int* refused) {
    const size_t headerEnd = text.find('\n');
    // Without the exact header line nothing is read. Lines that fail to parse are counted in
    // `refused`, and reading goes on.
    if (headerEnd == std::string::npos || text.compare(0, headerEnd, kRouteJournalHeader) != 0)
        return false;
    // Only whole lines count: a record torn by a crash was never acted on.
    size_t start = headerEnd + 1;
    // A final fragment with no newline is skipped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (!ReadJournalLine(text.substr(start, end - start), records))
            ++*refused;
    return true;
}

// ---- the file

RouteJournal::RouteJournal(const char* dir) : m_dir(dir ? dir : kQxRunDir) {}

RouteJournal::~RouteJournal() {
    if (m_fd >= 0)
        close(m_fd);
}

std::string RouteJournal::path(const char* name) const { return m_dir + "/" + name; }

bool RouteJournal::rewrite() {
    // The descriptor is closed first because the file behind it is about to be replaced.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (!QxRunDirReady(m_dir.c_str(), kTag))
        return fail(0);
    EtcDir dir(m_dir.c_str());
    // The new file is written, fsynced and renamed over the live one, then the directory is
    // synced. A crash therefore leaves either the old file or the new one, whole.
    int fd = dir.isOpen() ? dir.createNew(kRouteJournalNewName, 0600) : -1;
    std::string text = std::string(kRouteJournalHeader) + "\n";
    for (size_t i = 0; i < m_records.size(); ++i) {
        // A read-back route right after its request: it reads back in its
        // place whatever came before.
        if (m_records[i].kind == JournalRecord::kAdded)
            text += m_keys[i] + "\n";
        text += FormatJournalRecord(m_records[i]) + "\n";
    }
    if (fd < 0 || !EtcDir::writeAll(fd, text.data(), text.size()) || fsync(fd) != 0 ||
        !dir.replace(kRouteJournalNewName, kRouteJournalName) || !dir.sync()) {
        // errno is saved before close() and remove() can change it.
        const int e = errno;
        if (fd >= 0) {
            close(fd);
            dir.remove(kRouteJournalNewName);
        }
        return fail(e);
    }
    // The descriptor now names the live file; later records are appended.
    // Read-backs staged so far are in it.
    m_fd = fd;
    m_stagedLines.clear();
    m_stagedRewrite = false;
    // The destination index is rebuilt on next use.
    m_requestsByDst.clear();
    return true;
}

bool RouteJournal::append(const std::string& lines) {
    if (m_fd < 0)
        return rewrite();
    // Each append is made durable with fdatasync() before it counts.
    if (EtcDir::writeAll(m_fd, lines.data(), lines.size()) && fdatasync(m_fd) == 0)
        return true;
    // A part of the lines may have reached the file: write it whole again.
    return rewrite();
}

bool RouteJournal::fail(int error) {
    if (error)
        DS_LOG(kTag, 10, "cannot write the route journal %s: %s", path(kRouteJournalName).c_str(),
               DSErrorText(error).c_str());
    DS_LOG(kTag, 10, "route changes of this session are not journaled: a crash would leave them");
    // Further records are refused until clear() resets this flag.
    m_failed = true;
    return false;
}

bool RouteJournal::record(const JournalRecord& r) {
    // After a failure the session goes on without a journal (logged once).
    if (m_failed)
        return false;
    // Staged read-backs go first: each line lands where it was staged for.
    if (!m_stagedLines.empty() || m_stagedRewrite)
        commitReadBacks();
    std::string line = FormatJournalRecord(r);
    // Records are keyed by their formatted line. A duplicate is ignored and reported as success
    // without being written.
    if (!m_index.emplace(line, m_records.size()).second)
        return true;
    m_records.push_back(r);
    // The key stays the first-written line even after a read-back replaces the record.
    m_keys.push_back(line);
    line += '\n';
    return append(line);
}

bool RouteJournal::replace(const JournalRecord& written, const JournalRecord& now) {
    // Commits even when staging is refused, so read-backs staged earlier still land.
    const bool staged = stageReadBack(written, now);
    return commitReadBacks() && staged;
}

size_t RouteJournal::latestRequest(const JournalRecord& now) {
    // Built lazily as sorted (dst, position) pairs of request records. It is cleared whenever a
    // request turns into a read-back or the file is rewritten.
    if (m_requestsByDst.empty()) {
        for (size_t i = 0; i < m_records.size(); ++i)
            if (m_records[i].kind == JournalRecord::kAdding)
                m_requestsByDst.emplace_back(m_records[i].route.dst, i);
        std::sort(m_requestsByDst.begin(), m_requestsByDst.end());
    }
    // Newest first among those of its destination, as
    // JournalRecordSuperseded finds it in the whole journal.
    auto at = std::upper_bound(m_requestsByDst.begin(), m_requestsByDst.end(),
                               std::make_pair(now.route.dst, m_records.size()));
    while (at != m_requestsByDst.begin() && (--at)->first == now.route.dst)
        if (JournalRecordReadsBack(m_records[at->second], now))
            return at->second;
    return m_records.size();
}

bool RouteJournal::stageReadBack(const JournalRecord& written, const JournalRecord& now) {
    if (m_failed || !JournalRecordReadsBack(written, now))
        return false;
    // Appended, the line supersedes the latest request it reads back: when
    // that is `written` (the add just made), a line does it.
    const size_t latest = latestRequest(now);
    // When the newest matching request is `written` itself, it is replaced in place and one
    // appended line does the same on replay.
    if (latest < m_records.size() && sameRecord(m_records[latest], written)) {
        m_records[latest] = now;
        m_stagedLines += FormatJournalRecord(now);
        m_stagedLines += '\n';
        return true;
    }
    // Otherwise (read back again after an add again, or a later request
    // reads the same route back) the file is rewritten.
    const auto it = m_index.find(FormatJournalRecord(written));
    if (it == m_index.end())
        return false;
    JournalRecord& r = m_records[it->second];
    if (!sameRecord(r, now)) {
        r = now;
        m_stagedRewrite = true;
    }
    return true;
}

bool RouteJournal::commitReadBacks() {
    std::string lines;
    // Swapping empties the staged lines even when the commit then fails.
    lines.swap(m_stagedLines);
    const bool rewriteAll = m_stagedRewrite;
    m_stagedRewrite = false;
    // Cleared because a request may have turned into a read-back.
    m_requestsByDst.clear();
    if (m_failed)
        return false;
    if (rewriteAll)
        return rewrite();
    return lines.empty() || append(lines);
}

void RouteJournal::forget(const JournalRecord& r) {
    // Records are found by their formatted line; an unknown record is ignored.
    const auto it = m_index.find(FormatJournalRecord(r));
    if (it == m_index.end())
        return;
    const size_t at = it->second;
    m_index.erase(it);
    m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(at));
    m_keys.erase(m_keys.begin() + static_cast<std::ptrdiff_t>(at));
    // Index positions after the removed record shift down by one.
    for (auto& k : m_index)
        if (k.second > at)
            --k.second;
    // Rewrites the file to drop the line; a failure is handled by fail().
    rewrite();
}

void RouteJournal::clear() {
    // True when a journal file may exist from this object.
    const bool written = !m_records.empty() || m_fd >= 0;
    m_records.clear();
    m_keys.clear();
    m_index.clear();
    m_stagedLines.clear();
    m_stagedRewrite = false;
    m_requestsByDst.clear();
    // A later session may journal again after a failure.
    m_failed = false;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (!written)
        return;
    // A file that is already gone is not logged.
    if (unlink(path(kRouteJournalName).c_str()) != 0 && errno != ENOENT)
        DS_LOG(kTag, 10, "cannot remove the route journal %s: %s",
               path(kRouteJournalName).c_str(), DSErrorText(errno).c_str());
}
