// Every file the host writes goes by one rule, here: the status file, the plug-in log, the
// trace, the history database, the cache directory, a chart and discover's config.
//
// - What the path names is looked at before anything is opened: a FIFO, a device, a socket, a
//   file of /proc or /sys, a directory where a file is meant (or a file where a directory is),
//   a file nobody may write (no write bit, or none for this user) is refused with its reason.
// - A symbolic link is never followed, nor replaced: it is refused, naming where it leads.
// - A missing file needs its folder: "no such folder", "permission denied for user X".
// - An open never waits (O_NONBLOCK, cleared once the file is known to be a regular one).
// - A file that is replaced is written to a temporary file beside it (".NAME.XXXXXX"), then
//   renamed over it, so that a reader sees the old file or the new one, never half of one. A
//   file that is appended to is opened with O_NOFOLLOW.
//
// Each function gives the reason alone ("not a regular file (a FIFO)") as the problem of its
// Result; the caller puts the option and the path in front, as its lines say them.
#pragma once

#include <string>

#include "host/Result.h"
#include "os/UniqueFd.h"

namespace host {

enum class OutputUse {
    Replaced,   // written whole, through a temporary file and a rename: its folder must take files
    Appended,   // opened and added to (the plug-in log)
    Database,   // SQLite's: the file written in place, its -wal and -shm files made beside it
    Directory,  // a folder the host writes files into (the cache)
};

// Whether the host refuses to write `path` as `use` says, and why; Done when it may. Looks,
// never opens.
Result<Done> RefusedOutput(const std::string& path, OutputUse use);

// The folder a path's file is in: "a/b" for "a/b/c", "." for "c", "/" for "/c".
std::string FolderOf(const std::string& path);

// "user alice", or "user 1001" without a name.
std::string UserName();

// Replaces `path` whole with `content`: refused as RefusedOutput says, else a temporary file
// beside it, written (and with `durable` synced, the folder too after the rename), renamed over
// it. An existing file's permissions are kept; a new one is 0644.
Result<Done> ReplaceFile(const std::string& path, const std::string& content, bool durable);

// A file written as it goes (the trace): an empty file put in place of `path` at once, as
// ReplaceFile does, open for appending.
Result<os::UniqueFd> ReplaceWithEmpty(const std::string& path);

// Opens `path` for appending (O_NOFOLLOW), created 0644 less the umask when missing.
Result<os::UniqueFd> OpenAppend(const std::string& path);

}  // namespace host
