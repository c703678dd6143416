// The IPv6 firewall of a full tunnel in strict mode: while the tunnel takes
// the default route, three rules marked "qx_client" at the head of the
// INPUT, OUTPUT and FORWARD chains drop every IPv6 packet, so no IPv6
// traffic leaves beside the (IPv4) tunnel.
//
// setupIPV6Firewall writes the rules into a file and loads them with
// "ip6tables-restore -n" (added in front, nothing flushed);
// removeIPV6Firewall deletes one "qx_client" rule from each chain with
// "ip6tables -D". Both run the tools through DSSysClientCmd (absolute
// path, argument vector, no shell). The table and chains that loading the
// rules created are recorded before and deleted after, when nothing else
// is in them (session/ipv6_filter_table.h).
//
// Contract:
// - Service's event-loop thread, as root. Log tag "session".
// - The rules file lives in a directory only root can enter
//   (kIpv6FirewallDir, made 0700 when missing and refused unless it is a
//   real directory of root's with no access for others); the file is
//   created there new (O_CREAT|O_EXCL|O_NOFOLLOW, 0600; a leftover of a
//   killed service is unlinked first) and removed with unlink().
// - The firewall counts as installed only when ip6tables-restore ran and
//   exited 0; a file that cannot be made, a tool that is missing, killed
//   or failing is a failure.
// - Removal is idempotent: deleting a rule that is not there only logs.
#pragma once

// Where the rules file is made.
extern const char* const kIpv6FirewallDir;

bool setupIPV6Firewall();
void removeIPV6Firewall();

// Tests: another directory for the rules file and other tool paths (null
// restores the defaults).
void Ipv6FirewallSetPathsForTesting(const char* dir, const char* restoreTool,
                                    const char* tool);
