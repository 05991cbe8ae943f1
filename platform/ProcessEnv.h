// Process environment services that Linux does not offer in the form the
// program expects: the executable's path, the argument vector as the system
// sees it, a private per-user folder for temporary files and named FIFOs, and
// the application's quit request.  Narrow UTF-8 text only.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace czplatform {

// Full path of the running executable ("/proc/self/exe"); empty on failure.
std::string ExecutablePath();

// The process arguments, program first ("/proc/self/cmdline"); empty on failure.
std::vector<std::string> ProcessArguments();

// The user's home folder: $HOME when it is set and not empty, else the home
// folder of the effective user's account entry; empty when neither is known.
std::string HomeFolder();

// Makes sure `path` is a private folder of this user: creates it with mode
// 0700 when missing; an existing entry must be a real folder (not a symbolic
// link) owned by the effective user.  Group and other permission bits that
// were added later are taken away again.  True when the folder is usable.
bool EnsurePrivateFolder(const std::string& path);

// The per-user temporary folder, with a trailing '/':
// "$XDG_RUNTIME_DIR/cadenzio/" when the runtime folder is set and usable,
// else "$TMPDIR/cadenzio-<uid>/" (TMPDIR defaulting to "/tmp").
// Empty when no candidate could be made private.
std::string UserTempFolder();

// Waits until the child has ended and reaps it (its exit status is
// discarded); goes on after signals, returns at once for a pid that is not a
// child of ours.
void ReapChild(pid_t pid);

// Waits for a child that nobody else waits for on a small background
// thread, so that it does not stay a zombie once it ends.  Without a thread
// the child is left unreaped.
void ReapInBackground(pid_t pid);

// The application loop installs the function that ends it; QuitApplication
// asks it to run.  Without an installed loop the request has no effect.
void SetQuitHandler(std::function<void()> handler);
void RequestApplicationQuit();

} // namespace czplatform
