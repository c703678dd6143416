// What the IPv6 firewall created in ip6tables' filter table, and its removal.
#include "session/ipv6_filter_table.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "foundation/log.h"
#include "session/run_dir.h"
#include "session/syscmd.h"

namespace {

const char kTag[] = "session";
const char kNft[] = "/usr/sbin/nft";
const char kRecordName[] = "ip6tables.created";
const char kListingName[] = "nft.listing";
// The record's word for the table; the chains are named as they are.
const char kTableWord[] = "table";
const char* const kChains[] = {"INPUT", "OUTPUT", "FORWARD"};
// A listing larger than this is not read (the filter table of a host
// with huge rule sets is never one the firewall created and left empty).
const size_t kListingLimit = 16u << 20;

std::string g_nft = kNft;

bool isChain(const std::string& word) {
    return std::find_if(std::begin(kChains), std::end(kChains),
                        [&](const char* c) { return word == c; }) != std::end(kChains);
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Runs nft with `args` (list ...), its output into a file of `dir`; false
// when nft did not run or did not exit 0.
bool nftListing(const std::string& dir, const char* a1, const char* a2, const char* a3,
                const char* a4, std::string* listing) {
    const std::string path = dir + "/" + kListingName;
    unlink(path.c_str());
    DSSysClientCmd cmd(g_nft.c_str(), a1, a2, a3, a4);
    cmd.setOutput(path.c_str(), DSSysClientCmd::kTruncate, DSSysClientCmd::kStdout);
    cmd.setOutput("/dev/null", DSSysClientCmd::kAppend, DSSysClientCmd::kStderr);
    const bool ran = DSSysClientCmd::succeeded(cmd.executeAndWait());
    const bool read = ran && QxReadRunFile(path, kListingLimit, listing);
    unlink(path.c_str());
    return read;
}

// Runs `program` with the arguments, its output discarded; true when it
// exited 0.
bool quietly(const char* program, const char* a1, const char* a2, const char* a3,
             const char* a4, const char* a5) {
    DSSysClientCmd cmd(program, a1, a2, a3, a4, a5);
    cmd.setOutput("/dev/null", DSSysClientCmd::kAppend, DSSysClientCmd::kStdoutAndStderr);
    return DSSysClientCmd::succeeded(cmd.executeAndWait());
}

bool listed(const std::vector<std::string>& chains, const char* chain) {
    return std::find(chains.begin(), chains.end(), chain) != chains.end();
}

// The record: the table (when the firewall created it) and the chains it
// created, one word a line; unknown words are ignored.
struct Record {
    bool table = false;
    std::set<std::string> chains;
    bool operator==(const Record& o) const { return table == o.table && chains == o.chains; }
};

Record readRecord(const std::string& path) {
    Record r;
    std::string text;
    if (!QxReadRunFile(path, 256, &text))
        return r;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word);) {
        if (word == kTableWord)
            r.table = true;
        else if (isChain(word))
            r.chains.insert(word);
    }
    return r;
}

std::string recordText(const Record& r) {
    std::string text = r.table ? std::string(kTableWord) + "\n" : "";
    for (const std::string& chain : r.chains)
        text += chain + "\n";
    return text;
}

}  // namespace

NftFilterTable ParseNftFilterTable(const std::string& listing) {
    NftFilterTable t;
    std::istringstream in(listing);
    std::string line;
    int depth = 0;
    // nft puts the table's first and last lines at the margin and indents
    // everything inside.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!t.present) {
            t.present = line == "table ip6 filter {";
            continue;
        }
        if (depth == 0 && line == "}") {
            t.complete = true;
            break;
        }
        const std::string s = trim(line);
        if (s.empty() || s[0] == '#')
            continue;
        const int opens = static_cast<int>(std::count(s.begin(), s.end(), '{'));
        const int closes = static_cast<int>(std::count(s.begin(), s.end(), '}'));
        t.empty = false;
        if (depth == 0 && s.compare(0, 6, "chain ") == 0 && s.size() > 8 &&
            s.compare(s.size() - 2, 2, " {") == 0)
            t.chains.push_back(s.substr(6, s.size() - 8));
        depth += opens - closes;
        if (depth < 0)
            break;  // malformed: never complete
    }
    return t;
}

void NoteIpv6FilterObjectsToCreate(const std::string& dir) {
    const std::string path = dir + "/" + kRecordName;
    std::string listing;
    if (!nftListing(dir, "list", "chains", "ip6", nullptr, &listing)) {
        DS_LOG(kTag, 20, "cannot list the IPv6 tables with %s: a filter table or chain that "
               "ip6tables creates for the firewall stays after it", g_nft.c_str());
        return;
    }
    const NftFilterTable table = ParseNftFilterTable(listing);
    if (table.present && !table.complete) {
        DS_LOG(kTag, 20, "cannot read the IPv6 filter table's listing: nothing recorded");
        return;
    }
    // What an earlier setup noted (and is still there) stays noted.
    Record record = readRecord(path);
    const Record before = record;
    record.table = record.table || !table.present;
    for (const char* chain : kChains)
        if (!listed(table.chains, chain))
            record.chains.insert(chain);
    if (record == before)
        return;
    unlink(path.c_str());
    std::string text = recordText(record);
    if (QxWriteNewRunFile(path, text, kTag)) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        DS_LOG(kTag, 40, "noted as made by the firewall in table ip6 filter: %s", text.c_str());
    }
}

void RemoveCreatedIpv6FilterObjects(const std::string& dir, const char* ip6tables, int level) {
    const int leftLevel = DSLogMoreSevere(level, 20);
    const std::string path = dir + "/" + kRecordName;
    const Record record = readRecord(path);
    if (!record.table && record.chains.empty())
        return;
    unlink(path.c_str());
    if (!QxRunDirReady(dir.c_str(), kTag))
        return;  // nft's listing goes there
    std::string listing;
    if (!nftListing(dir, "list", "table", "ip6", "filter", &listing))
        return;  // no such table (or no nft): nothing of ours is left
    NftFilterTable table = ParseNftFilterTable(listing);
    // What stays is noted again, for the next end or start to retry.
    Record left;
    for (const std::string& chain : record.chains) {
        if (!listed(table.chains, chain.c_str()))
            continue;
        // "ip6tables -X" asks the kernel to delete the chain only when it
        // is empty (nft's delete would take its rules along).
        if (quietly(ip6tables, "-w", "-X", chain.c_str(), nullptr, nullptr)) {
            DS_LOG(kTag, level,
                   "deleted chain %s of table ip6 filter, which the firewall created",
                   chain.c_str());
        } else {
            DS_LOG(kTag, leftLevel,
                   "chain %s of table ip6 filter, which the firewall created, is in use by "
                   "other software now: left as it is",
                   chain.c_str());
            left.chains.insert(chain);
        }
    }
    // Listed again right before the delete: the kernel deletes a table
    // with whatever it holds, so only one nft shows empty goes.
    if (record.table && nftListing(dir, "list", "table", "ip6", "filter", &listing)) {
        table = ParseNftFilterTable(listing);
        if (table.present && table.complete && table.empty &&
            quietly(g_nft.c_str(), "delete", "table", "ip6", "filter", nullptr)) {
            DS_LOG(kTag, level, "deleted table ip6 filter, which the firewall created");
        } else if (table.present) {
            DS_LOG(kTag, leftLevel,
                   "table ip6 filter, which the firewall created, holds what other software "
                   "put there: left as it is");
            left.table = true;
        }
    }
    if (left.table || !left.chains.empty())
        QxWriteNewRunFile(path, recordText(left), kTag);
}

void Ipv6FilterTableSetToolForTesting(const char* nft) { g_nft = nft ? nft : kNft; }
