#ifndef NATJOIN_FILE_IDENTITY_H_
#define NATJOIN_FILE_IDENTITY_H_

#include <string>

// Whether two paths (held as paths.h says) name one and the same regular
// file: by the same name, or one of them through a hard link or a symbolic
// link. False when either path names nothing, names something other than a
// regular file (a directory, a device), or cannot be examined.
//
// POSIX systems compare the device and inode numbers. Windows gives no
// inode number (stat reports 0 for every file), so there the volume serial
// number and the file index are compared.
bool same_regular_file(const std::string& first, const std::string& second);

#endif  // NATJOIN_FILE_IDENTITY_H_
