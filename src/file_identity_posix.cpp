/*
 * stat follows symbolic links, so the files finally reached are compared; && stops at a failed
 * call before its unfilled struct is read.
 */
#include "file_identity.h"

#include <sys/stat.h>

bool same_regular_file(const std::string& first, const std::string& second) {
  struct stat first_info;
  struct stat second_info;
  return stat(first.c_str(), &first_info) == 0 && stat(second.c_str(), &second_info) == 0 &&
         S_ISREG(first_info.st_mode) && S_ISREG(second_info.st_mode) &&
         first_info.st_dev == second_info.st_dev && first_info.st_ino == second_info.st_ino;
}
