// Names that may be written into the resolver file and the hosts file.
//
// A name from the gateway or from the user interface is accepted only when
// it consists of letters, digits, '-' and '.', in labels of 1 to 63
// characters, 253 characters at most in all. Anything else (a blank, a
// newline, a quote, an empty label) could add lines or options to those
// files or would name nothing. Plain function, any thread.
#pragma once

bool isValidDnsName(const char* name);
