// Directory utilities of the host tools.
#ifndef MYFUNCTIONS_H
#define MYFUNCTIONS_H

#include <string>
#include <vector>

// Makes sure path is a directory, creating its last component (mode DIR_MODE) when it is
// missing. True when path is a directory afterwards; errno is left as the failing call set it.
bool CreateDir(const char* path);

// 1 when path (links followed) is a directory, 0 otherwise, also when it cannot be examined.
int is_dir(const char* path);

// Removes the directory path with everything below it; symbolic links are removed as links
// and never entered, path itself included. Note the sense: false on success, true on
// failure. The first entry that cannot be removed stops the deletion. Refused paths (see
// DeleteDirRefusal) fail with nothing removed. However deep the tree, the walk holds only a
// few descriptors at a time.
// The walk stays on path's mount: an entry below it that is another mount (another file
// system, or a bind mount of the same one) is neither entered nor removed, and the
// directories holding it stay. Everything else goes; the result is then true with errno
// ENOTEMPTY, and the second form adds the path of each such entry to mounts.
bool DeleteDir(const char* path);
bool DeleteDir(const char* path, std::vector<std::string>& mounts);

// The errno value with which DeleteDir refuses path before touching anything, 0 when it
// would go ahead: EINVAL when the last component is "." or "..", EBUSY when path is the root
// directory. Examines the file system but changes nothing.
int DeleteDirRefusal(const char* path);

#endif
