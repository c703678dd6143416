// The route journal: every route a session adds to the host's table, and
// every system route it moves aside to another metric, written down before
// the change, so that the changes of a session that ended without giving
// them back (the service killed, or stopped before its session ended) are
// undone at the next start of the service.
//
// The journal is one file, "routes", in the service's root-only directory
// under /run. Its first line is "quexa route journal 1"; then one line per
// change, a kind followed by key=value fields in a fixed order (see
// FormatJournalRecord). The kinds:
// - "adding": a route about to be added, as the session asks for it
//   (destination, prefix, gateway, metric, interface when it names one,
//   and what the kernel gives every route added that way: table main,
//   protocol boot, type unicast, no source, no other attribute). Written
//   before the kernel call.
// - "added": the same route read back from the kernel once it was added,
//   every attribute as the kernel holds it (protocol, scope, interface,
//   source and the rest). Appended later (the route monitor reads back a
//   group of adds at once, see routemon.h), it supersedes its "adding"
//   line; until then the "adding" line is in force, which is safe: it
//   undoes only a route still exactly as requested. The pairing: an "added" line takes the place of the latest
//   earlier "adding" record (not yet superseded) whose request it fulfils
//   in every requested attribute (JournalRecordReadsBack); an "added" line
//   that supersedes none is a record of its own. The session appends one
//   only where it pairs with its own request (normally the line just
//   before it), and rewrites the file otherwise.
// - "moved": a system route moved aside to metric 10, every attribute as
//   the kernel gave it before the move, so it comes back exactly as it
//   was.
// An "added" line with type=0 and protocol 0 is a request written by an
// earlier version of this service (it had no "adding" kind, and its adds
// all went through the ioctl interface): it reads back as "adding".
//
// Contract:
// - RouteJournal belongs to one route monitor on the service's event-loop
//   thread. The file is created complete under a temporary name, synced
//   and renamed into place; later lines are appended with a single write
//   and synced, a record before the change it describes (one line), the
//   "added" lines of a batch of read-backs after their adds (all in one
//   write; a line torn by a crash has no end of line and is not read back:
//   its change was not made, or its "adding" line stays in force). Removing a record (forget), or a read-back that would not pair
//   with its request, rewrites the file the same atomic way, each "added"
//   record written right after its request, so the file holds either
//   state, never neither.
// - A journal that cannot be written is logged once (tag "rmon") and the
//   changes go ahead unjournaled until clear(): the session works; only the
//   undo after a crash is lost.
// - RestoreJournaledRoutes reads the file defensively (size bounded, every
//   field checked), undoes the changes in reverse order where they are
//   still exactly in place (an added route deleted only while the kernel
//   still holds it with every attribute of its record, a moved route put
//   back at its former metric with its former attributes), leaves every
//   route somebody changed meanwhile alone with a log line naming what
//   differs, and removes the file. It runs only while no session of this
//   host is live (the service holds its instance lock).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/netlink_route.h"
#include "session/route_entry.h"

extern const char kRouteJournalName[];
extern const char kRouteJournalNewName[];  // the file while it is written
extern const char kRouteJournalHeader[];
// The metric a system route is moved aside to.
const uint32_t kRouteAsideMetric = 10;

struct JournalRecord {
    enum Kind { kAdding, kAdded, kMoved };
    Kind kind = kAdding;
    // Adding: the route as requested (interface 0 and an empty name: the
    // kernel chooses it; scope 0, the kernel chooses it too). Added: the
    // route as the kernel holds it. Moved: the route as it was before the
    // move. The last two with every attribute.
    NetlinkRoute route;
    char dev[16] = {};
};

// The record of a route the monitor is about to add (mask contiguous).
JournalRecord RequestedRouteRecord(const RouteEntry& r);
// The record of a route the monitor added, as read back from the kernel;
// dev is its interface's name.
JournalRecord AddedRouteRecord(const NetlinkRoute& inKernel, const unsigned char* dev);
// The record of a kernel route moved aside; dev is its interface's name.
JournalRecord MovedRouteRecord(const NetlinkRoute& before, const unsigned char* dev);

// True when the kernel route r is the route an "adding" or "added" record
// describes: for "added" every attribute equal; for "adding" every
// requested one (the scope, and the interface where the request named
// none, are the kernel's choice).
bool JournalRecordMatches(const JournalRecord& j, const NetlinkRoute& r);

// The "key=value" fields of `now` (a route as the kernel holds it) that
// differ from the record `recorded`, blank-separated; fields the kernel
// chooses for an "adding" record are left out.
std::string JournalRecordChanges(const JournalRecord& recorded, const JournalRecord& now);

// One line without its end of line; ParseJournalRecord reads it back and
// refuses anything else.
std::string FormatJournalRecord(const JournalRecord& r);
bool ParseJournalRecord(const std::string& line, JournalRecord* out);

// True when the "added" record `readBack` supersedes the "adding" record
// `request`: the route it describes fulfils the request.
bool JournalRecordReadsBack(const JournalRecord& request, const JournalRecord& readBack);
// Where in records an "added" record supersedes an earlier one: the index
// of the latest "adding" record it reads back, or records.size() when it
// supersedes none.
size_t JournalRecordSuperseded(const std::vector<JournalRecord>& records,
                               const JournalRecord& added);
// Reads one whole line of the file after its header into records (in the
// order the changes were made, an "added" line in the place of the record
// it supersedes); false, records unchanged, when the line is malformed.
bool ReadJournalLine(const std::string& line, std::vector<JournalRecord>* records);
// Reads the whole lines of a journal's text into records (a line torn by a
// crash, without its end of line, is not read), counting the malformed
// ones in refused; false when the text does not begin with the header.
bool ReadJournalText(const std::string& text, std::vector<JournalRecord>* records, int* refused);

class RouteJournal {
public:
    // dir: the directory that holds the journal (the service's one by
    // default).
    explicit RouteJournal(const char* dir = nullptr);
    ~RouteJournal();
    RouteJournal(const RouteJournal&) = delete;
    RouteJournal& operator=(const RouteJournal&) = delete;

    // Writes the record before its change; a record already written is
    // not written again. False (logged) when it is not on disk.
    bool record(const JournalRecord& r);
    // Supersedes the record written as `written` (the request as given to
    // record()) by `now`, the "added" record of the route read back after
    // the add: appended with a single synced write (the file rewritten
    // where the line would not read back in its place). False when
    // `written` is unknown or `now` does not read it back, and (logged)
    // when the file could not be written.
    bool replace(const JournalRecord& written, const JournalRecord& now);
    // The same in two steps, for a batch of read-backs: stageReadBack
    // takes one (false when it is skipped as above) and commitReadBacks
    // writes all those staged since the last commit: their lines appended
    // with one write and one sync (a crash may tear the batch after any
    // whole line: each line stands alone), or the file rewritten once when
    // one of them would not read back in its place. Until the commit the
    // file holds the requests only.
    bool stageReadBack(const JournalRecord& written, const JournalRecord& now);
    bool commitReadBacks();
    // Drops a record whose change was undone during the session; r is the
    // record as given to record(), whatever replaced it since.
    void forget(const JournalRecord& r);
    // False once a write failed: records are not kept this session.
    bool active() const { return !m_failed; }
    // Removes the file: every change was given back.
    void clear();
    int count() const { return static_cast<int>(m_records.size()); }

private:
    bool rewrite();
    // The position of the latest request the "added" record `now` reads
    // back (m_records.size() when none).
    size_t latestRequest(const JournalRecord& now);
    // Appends whole lines (each with its end of line) to the live file
    // with one write and one sync (rewritten when that fails).
    bool append(const std::string& lines);
    // Logs why the journal cannot be written and stops journaling; false.
    bool fail(int error);
    std::string path(const char* name) const;

    std::string m_dir;
    // The records in the order written, as a reader of the file sees
    // them, and beside each the line it was first written as (the key the
    // session knows it by).
    std::vector<JournalRecord> m_records;
    std::vector<std::string> m_keys;
    std::unordered_map<std::string, size_t> m_index;  // key -> position
    int m_fd = -1;  // the live file, open for appending; -1 before the first record
    // The read-backs staged since the last commit: their lines, or a
    // rewrite of the file; and the positions of the requests not read back
    // yet by destination (built by the first stage of a batch).
    std::string m_stagedLines;
    bool m_stagedRewrite = false;
    std::vector<std::pair<uint32_t, size_t>> m_requestsByDst;
    bool m_failed = false;  // a write failed: no more records this session
};

// Undoes what the journal in dir (the service's directory by default)
// records; returns how many changes it undid.
int RestoreJournaledRoutes(const char* dir = nullptr);
