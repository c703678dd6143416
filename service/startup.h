// What qxsvc does first, before it looks at anything the invoking user
// handed it. The program is set-uid root and its caller controls the
// descriptors, limits, signal state and environment it starts with; each
// of them is put into a known state so nothing of it reaches what root does:
// - descriptors 0 to 2 that are closed are opened on /dev/null (otherwise
//   the next file root opens would become standard output), every other
//   inherited descriptor is closed;
// - umask 022;
// - the file-size limit is lifted (a writer killed half-way by SIGXFSZ
//   would leave a host file cut short) and core dumps are off;
// - the signal mask is emptied and ignored signals get their default
//   action back (a blocked or ignored SIGTERM would make the service
//   unstoppable); SIGPIPE and SIGXFSZ alone are ignored (a file-size limit
//   that cannot be lifted, where root lacks CAP_SYS_RESOURCE, makes a
//   write fail with EFBIG instead of ending the program without a word);
// - the environment is replaced by PATH=/usr/sbin:/usr/bin:/sbin:/bin and
//   LC_ALL=C. Homes come from the password database, never from HOME.
#pragma once

namespace qxsvc {

// False only when the standard descriptors cannot be made; the program
// then cannot even report why and ends with status 1.
bool startupHygiene();

// The fixed environment of the program, as NAME=value entries.
extern const char* const kFixedEnvironment[];

}  // namespace qxsvc
