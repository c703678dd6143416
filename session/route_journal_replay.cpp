// Undoing the route changes an earlier session left behind.
#include <fcntl.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/error_text.h"
#include "foundation/log.h"
#include "session/etc_files.h"
#include "session/route_journal.h"
#include "session/run_dir.h"

namespace {

// What the journal gave back, or left alone, is logged at levels marked as
// always written (DSLogAlways): the service logs nothing else before a user
// interface sets its level, and runs this only at its start, after an
// earlier run ended without giving its routes back. What needed nothing (a route gone with its device, or
// no longer there) stays at the ordinary levels.
const char kTag[] = "rmon";
// Far above any real session's changes (a line is at most ~1.4 KB).
const size_t kMaxJournalBytes = 4u << 20;

class Replay {
public:
    // Undoes one record; true when it changed the table.
    bool undo(const JournalRecord& j) {
        const std::string text = FormatJournalRecord(j);
        if (!m_nl.dumpMain(&m_table)) {
            DS_LOG(kTag, 10, "cannot read the routing table: %s", DSErrorText(m_nl.lastError()).c_str());
            return false;
        }
        if (j.route.oif && if_nametoindex(j.dev) != j.route.oif) {
            DS_LOG(kTag, 30, "route journal: the interface of %s is gone", text.c_str());
            return false;
        }
        return j.kind == JournalRecord::kMoved ? undoMoved(j.route, text) : undoAdded(j, text);
    }

private:
    // Deletes the route of an "adding" or "added" record while the kernel
    // still holds it as recorded; a route in its place that differs in
    // anything is somebody else's now and stays.
    bool undoAdded(const JournalRecord& j, const std::string& text) {
        const NetlinkRoute* changed = nullptr;
        for (const NetlinkRoute& r : m_table) {
            if (!JournalRecordMatches(j, r)) {
                // What "ip route replace" replaces: the same destination,
                // type of service, table and metric.
                if (!changed && r.sameSlot(j.route))
                    changed = &r;
                continue;
            }
            if (!m_nl.remove(r)) {
                logFailure("delete", text);
                return false;
            }
            DS_LOG(kTag, kDSLogAlways, "route journal: deleted %s", text.c_str());
            return true;
        }
        if (changed)
            DS_LOG(kTag, DSLogAlways(20),
                   "route journal: %s was changed meanwhile (now %s); left alone", text.c_str(),
                   differences(j, *changed).c_str());
        else
            DS_LOG(kTag, 30, "route journal: %s is no longer there", text.c_str());
        return false;
    }

    // The fields of the kernel route r that differ from the record j.
    static std::string differences(const JournalRecord& j, const NetlinkRoute& r) {
        JournalRecord now = AddedRouteRecord(r, nullptr);
        if (r.oif == j.route.oif)
            memcpy(now.dev, j.dev, sizeof now.dev);
        else if (!if_indextoname(r.oif, now.dev))
            now.dev[0] = 0;
        return JournalRecordChanges(j, now);
    }

    bool undoMoved(const NetlinkRoute& before, const std::string& text) {
        const NetlinkRoute* aside = nullptr;
        const NetlinkRoute* occupant = nullptr;
        for (const NetlinkRoute& r : m_table) {
            if (r.priority == kRouteAsideMetric && r.sameButMetric(before))
                aside = &r;
            else if (r.sameSlot(before) && !occupant)
                occupant = &r;
        }
        if (!aside) {
            DS_LOG(kTag, DSLogAlways(20), "route journal: %s is no longer at metric %u; left alone",
                   text.c_str(), kRouteAsideMetric);
            return false;
        }
        if (occupant && !occupant->sameButMetric(before)) {
            DS_LOG(kTag, DSLogAlways(20),
                   "route journal: metric %u of %s was taken by another route meanwhile; left "
                   "alone",
                   before.priority, text.c_str());
            return false;
        }
        // Back first, then the copy aside: the destination is never
        // without a route.
        if (!occupant && !m_nl.add(before)) {
            logFailure("restore", text);
            return false;
        }
        const NetlinkRoute copy = *aside;
        if (!m_nl.remove(copy)) {
            logFailure("delete the copy aside of", text);
            return false;
        }
        DS_LOG(kTag, kDSLogAlways, "route journal: restored %s", text.c_str());
        return true;
    }

    void logFailure(const char* what, const std::string& text) {
        DS_LOG(kTag, DSLogAlways(10), "route journal: cannot %s %s: %s", what, text.c_str(),
               DSErrorText(m_nl.lastError()).c_str());
    }

    RouteNetlink m_nl;
    std::vector<NetlinkRoute> m_table;
};

// The records of the file; false when it is not a journal of ours.
bool readRecords(EtcDir& dir, std::vector<JournalRecord>* out, int* refused) {
    char* data = nullptr;
    size_t len = 0;
    if (!dir.readAll(kRouteJournalName, kMaxJournalBytes, &data, &len)) {
        DS_LOG(kTag, 10, "cannot read the route journal %s: %s", dir.path(kRouteJournalName),
               DSErrorText(errno).c_str());
        return false;
    }
    const std::string text(data, len);
    free(data);
    if (ReadJournalText(text, out, refused))
        return true;
    DS_LOG(kTag, DSLogAlways(10), "%s is not a route journal; removed unread",
           dir.path(kRouteJournalName));
    return false;
}

}  // namespace

int RestoreJournaledRoutes(const char* dirArg) {
    const char* dirPath = dirArg ? dirArg : kQxRunDir;
    struct stat st;
    if (lstat(dirPath, &st) != 0)
        return 0;  // no directory: nothing was ever journaled since boot
    if (!QxRunDirReady(dirPath, kTag))
        return 0;
    EtcDir dir(dirPath);
    if (!dir.isOpen() || !dir.exists(kRouteJournalName))
        return 0;
    std::vector<JournalRecord> records;
    int refused = 0;
    int undone = 0;
    if (fstatat(AT_FDCWD, dir.path(kRouteJournalName), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        DS_LOG(kTag, DSLogAlways(10), "%s is not a regular file of root's; removed unread",
               dir.path(kRouteJournalName));
    } else if (readRecords(dir, &records, &refused)) {
        if (refused)
            DS_LOG(kTag, DSLogAlways(10), "route journal: %d malformed records skipped", refused);
        Replay replay;
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (replay.undo(*it))
                ++undone;
        DS_LOG(kTag, DSLogAlways(20), "undid %d of %d route changes left by an earlier session",
               undone, static_cast<int>(records.size()));
    }
    if (!dir.remove(kRouteJournalName) || !dir.remove(kRouteJournalNewName))
        DS_LOG(kTag, 10, "cannot remove the route journal %s: %s", dir.path(kRouteJournalName),
               DSErrorText(errno).c_str());
    return undone;
}
