// What the IPv6 firewall created in ip6tables' "filter" table, and its
// removal. On nf_tables, ip6tables-restore creates the table ip6 filter
// and the chains INPUT, OUTPUT and FORWARD when they are missing, and
// deleting the session's rules leaves them behind, empty. So before the
// rules go in, NoteIpv6FilterObjectsToCreate() asks nft which of them
// exist and records the missing ones in a file in the firewall's root-only
// directory; RemoveCreatedIpv6FilterObjects() (at the session's end, and at
// the service's start after a kill) deletes each recorded chain with
// "ip6tables -X" (the kernel refuses a chain that holds any rule or is
// jumped to) and then the table with nft, only when nft, asked right
// before, lists nothing at all in it (the kernel would delete a table with
// its contents: only what is added in the moment between the two commands
// could go with it); what other software put there meanwhile stays, and is
// logged, and stays in the record, so that the next end or start tries
// again (deleting it once it is empty).
//
// Contract:
// - Service's event-loop thread, as root. Log tag "session".
// - nft runs through DSSysClientCmd (absolute path, argument vector, no
//   shell); its listing goes to a file in the same directory. Without a
//   working nft nothing is recorded and nothing is deleted (logged).
// - A record already there is added to, never replaced (the firewall set
//   up again does not forget what it created first, nor what an earlier
//   session left noted).
#pragma once

#include <string>
#include <vector>

// Before the firewall's rules go in; `dir` is the firewall's directory.
void NoteIpv6FilterObjectsToCreate(const std::string& dir);
// After the firewall's rules are gone; `ip6tables` is the tool's path.
// Each chain or table deleted is logged at `level`, each left as it is at
// `level` or 20, whichever is more severe (the service's start passes
// kDSLogAlways, and the mark carries over).
void RemoveCreatedIpv6FilterObjects(const std::string& dir, const char* ip6tables,
                                    int level = 40);

// The table ip6 filter as an nft listing shows it.
struct NftFilterTable {
    bool present = false;
    bool complete = false;          // the table's closing brace was seen
    bool empty = true;              // nothing at all inside it
    std::vector<std::string> chains;  // in listing order
};
NftFilterTable ParseNftFilterTable(const std::string& listing);

// Tests: another nft (null restores /usr/sbin/nft).
void Ipv6FilterTableSetToolForTesting(const char* nft);
