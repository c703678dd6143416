// What every user of the machine sees as this process's command line:
// /proc/<pid>/cmdline, which ps and top print. At exec the kernel records
// where the argument words lie and shows that whole area for the life of
// the process, whatever is written into it later, so a value overwritten
// in place still shows its length (the area keeps its size; the freed bytes
// become a run of zeros). Pointing the kernel at a copy of the words ends
// that: the copy is exactly as long as the words it holds.
//
// Single-threaded use only, before other threads start: the call reads the
// process's memory bounds and writes them back (see the .cpp).
#pragma once

#include <string>
#include <vector>

#include "service/options.h"

namespace qxsvc {

// Makes the kernel show `words` (argument words, each ended by a zero byte)
// as the command line. The words are copied into memory of their own, kept
// read-only for the life of the process. Tried with PR_SET_MM_MAP (no
// privilege needed; kernels built with checkpoint/restore), then with
// PR_SET_MM_ARG_START and _ARG_END (needs CAP_SYS_RESOURCE); the result is
// read back from /proc/self/cmdline, and a view that does not show exactly
// the copy is put back. Returns 0 when the copy is shown, else the error of
// the refusal (the kernel then goes on showing the original area).
int showCommandLineCopy(const std::string& words);

// How showCommandLineCopy is reached (tests hand in a refusing one).
using CommandLineShower = int (*)(const std::string& words);

// Removes the secret values from the command line as far as the kernel
// allows: has the kernel show the words with each secret value replaced by
// the whole kSecretMarker, so neither a value nor its length shows, and
// only then (10 ms later, so that reads under way when the kernel switched,
// which still copy the old area, have ended) overwrites the values in argv
// (wipeSecrets), whose memory holds them either way. So a reader sees the
// words as they came or the copy, never the wiped area in between. Returns
// 0 when the copy shows (or when there is no secret), else the error with
// which `show` refused: then what shows is argv's own wiped area, whose
// zero bytes at the end give the values' lengths.
int hideSecretArguments(int argc, char** argv, const std::vector<SecretSpan>& secrets,
                        CommandLineShower show = showCommandLineCopy);

}  // namespace qxsvc
