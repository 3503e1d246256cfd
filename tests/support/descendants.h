// The children of this process, for waiting on everything a child left
// behind: with this process a child subreaper, every orphan below it
// becomes its child.
#pragma once

#include <sys/types.h>

#include <vector>

namespace support {

// Makes this process a child subreaper (Linux): an orphaned descendant is
// re-parented to it instead of to init, also one that left its process
// group or session. Throws std::system_error when the kernel refuses.
void become_child_subreaper();

// The current children of this process (of all its threads), running or
// not yet reaped.
std::vector<pid_t> children_of_this_process();

// Kills every child of this process with its process group, reaps it, and
// does the same with the orphans that are re-parented meanwhile, until none
// is left (or a fork bomb outpaces a thousand rounds).
void kill_children_of_this_process();

}  // namespace support
