// Moving files to the desktop Trash the freedesktop.org way: the home
// trash ($XDG_DATA_HOME/Trash) for files on the home volume, and the
// volume's own trash ($topdir/.Trash/$uid or $topdir/.Trash-$uid) for
// files elsewhere. Nothing here ever deletes the user's file: when a volume
// has no usable trash the caller is told so and decides.
#pragma once

#include <string>

namespace czplatform {

enum class TrashStatus {
    Trashed,  // the item now lives in a trash folder
    NoTrash,  // its volume has no trash we may use; the item is untouched
    Failed,   // the item could not be moved (missing, no permission, ...); untouched
};

// A trash folder (holding "files" and "info") and, for a volume trash, the
// volume's top folder that the recorded original paths are relative to
// (empty for the home trash, which records absolute paths).
struct TrashFolder {
    std::string dir;
    std::string topdir;
};

// $XDG_DATA_HOME/Trash (when the variable holds an absolute path), else
// $HOME/.local/share/Trash; empty when neither can be found.
std::string HomeTrashFolder();

// The trash of the volume whose mount point is topdir, created when missing:
// $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder and not a link,
// else $topdir/.Trash-$uid. Every folder used must be a real folder owned by
// uid; anything else gives NoTrash.
TrashStatus FindVolumeTrash(const std::string& topdir, unsigned uid, TrashFolder* out);

// Moves the item at the absolute path into the trash: reserves a unique name
// by creating its ".trashinfo" exclusively, writes the original path and the
// deletion date, then renames the item into "files". On failure the info
// file is removed again and the item stays where it was. trashedName gets
// the name used inside "files"; err gets errno of a failure.
TrashStatus MoveIntoTrash(const std::string& absPath, const TrashFolder& trash,
                          std::string* trashedName = nullptr, int* err = nullptr);

// Moves the item at path to the trash that belongs to it (home trash for the
// home volume, else the volume's trash). A symbolic link is trashed itself,
// not its target.
TrashStatus MoveToTrash(const std::string& path, int* err = nullptr);

// Moves path into the trash of the volume mounted at topdir (the part of
// MoveToTrash used for files outside the home volume).
TrashStatus MoveToVolumeTrash(const std::string& path, const std::string& topdir, int* err = nullptr);

// Percent-encodes a path for the "Path=" line of a .trashinfo file: every
// byte except letters, digits, '/' and - _ . ! ~ * ' ( ) becomes %XX.
std::string PercentEncodePath(const std::string& path);

}  // namespace czplatform
