// The route journal: every route a session adds to the host's table, and
// every system route it moves aside to another metric, written down before
// the change, so that the changes of a session that ended without giving
// them back (the service killed, or stopped before its session ended) are
// undone at the next start of the service.
//
// The journal is one file, "routes", in the service's root-only directory
// under /run. Its first line is "quexa route journal 1"; then one line per
// change, a kind ("added" or "moved") followed by key=value fields in a
// fixed order (see FormatJournalRecord). A moved route keeps every
// attribute the kernel gave it, so it comes back exactly as it was.
//
// Contract:
// - RouteJournal belongs to one route monitor on the service's event-loop
//   thread. The file is created complete under a temporary name, synced
//   and renamed into place; later records are appended each with a single
//   write and synced before the change they describe (a record torn by a
//   crash has no end of line and is not read back, and its change was not
//   made). Removing a record rewrites the file the same atomic way.
// - A journal that cannot be written is logged once (tag "rmon") and the
//   changes go ahead unjournaled until clear(): the session works; only the
//   undo after a crash is lost.
// - RestoreJournaledRoutes reads the file defensively (size bounded, every
//   field checked), undoes the changes in reverse order where they are
//   still exactly in place (an added route deleted, a moved route put back
//   at its former metric with its former attributes), leaves every route
//   somebody changed meanwhile alone with a log line, and removes the file.
//   It runs only while no session of this host is live (the service holds
//   its instance lock).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "session/netlink_route.h"
#include "session/route_entry.h"

extern const char kRouteJournalName[];
extern const char kRouteJournalNewName[];  // the file while it is written
extern const char kRouteJournalHeader[];
// The metric a system route is moved aside to.
const uint32_t kRouteAsideMetric = 10;

struct JournalRecord {
    enum Kind { kAdded, kMoved };
    Kind kind = kAdded;
    // An added route: destination, prefix, gateway, metric and interface
    // (0 and an empty name: the kernel chose it). A moved route: the route
    // as it was before the move, every attribute included.
    NetlinkRoute route;
    char dev[16] = {};
};

// The record of a route the monitor adds (mask contiguous).
JournalRecord AddedRouteRecord(const RouteEntry& r);
// The record of a kernel route moved aside; dev is its interface's name.
JournalRecord MovedRouteRecord(const NetlinkRoute& before, const unsigned char* dev);

// One line without its end of line; ParseJournalRecord reads it back and
// refuses anything else.
std::string FormatJournalRecord(const JournalRecord& r);
bool ParseJournalRecord(const std::string& line, JournalRecord* out);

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
    // Drops a record whose change was undone during the session.
    void forget(const JournalRecord& r);
    // Removes the file: every change was given back.
    void clear();
    int count() const { return static_cast<int>(m_lines.size()); }

private:
    bool rewrite();
    // Logs why the journal cannot be written and stops journaling; false.
    bool fail(int error);
    std::string path(const char* name) const;

    std::string m_dir;
    std::vector<std::string> m_lines;      // in the order written
    std::unordered_set<std::string> m_set;  // the same lines, to find one at once
    int m_fd = -1;  // the live file, open for appending; -1 before the first record
    bool m_failed = false;  // a write failed: no more records this session
};

// Undoes what the journal in dir (the service's directory by default)
// records; returns how many changes it undid.
int RestoreJournaledRoutes(const char* dir = nullptr);
