// The room a time limit of a test leaves for a busy machine. The tests run
// beside other suites on shared machines (a load of 70 on 8 cores has been
// seen), where a thread that is due may wait seconds for a core. A limit
// on what the code promises within a bound is that bound plus this margin;
// a limit that tells "at once" from "after a bound" lies between the two,
// as far from both as the gap allows. Neither is a quiet machine's figure.
#pragma once

namespace qxtest {

constexpr int kLoadMarginSeconds = 20;

}  // namespace qxtest
