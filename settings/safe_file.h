// File-system steps shared by the client's stores: the user's home, private folders, and
// files that appear whole or not at all.
#pragma once

#include <string>
#include <sys/types.h>

// $HOME when it is an absolute path, else this user's home in the password database; empty
// when neither is known.
std::string HomeDirectory();

// The path with links and dots resolved; the path as given when it cannot be resolved.
std::string CanonicalPath(const std::string& path);

// Makes dir and the parents it lacks, each with mode (less the umask). 0 when dir is there
// afterwards, else the errno of the step that failed.
int MakeDirectories(const std::string& dir, mode_t mode);

enum class PlaceMode {
    Replace,       // renames over whatever is at the path
    KeepExisting,  // leaves a file that is already there (or appears meanwhile) as it is
};

// Writes bytes to a temporary file beside path, gives it mode, syncs it and moves it to path,
// so that a reader sees the old file or the new one, never half of one. 0 when done (with
// KeepExisting also when a file was there), else the errno of the step that failed; no
// temporary file is left behind.
int PlaceFile(const std::string& path, const std::string& bytes, mode_t mode, PlaceMode how);

// "what: the system's text for err", for the operator.
std::string ErrnoText(const std::string& what, int err);

// The whole file, or false (errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes);
