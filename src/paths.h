#ifndef NATJOIN_PATHS_H_
#define NATJOIN_PATHS_H_

#include <filesystem>
#include <string>
#include <vector>

// natjoin holds the paths it is given as narrow strings, which messages
// print as they are: on POSIX systems the bytes of the command line, on
// Windows, whose command line and file names are UTF-16, their UTF-8 form.

// The program's arguments after its name. On Windows they come from the
// wide command line, so any file name survives; argc and argv serve only
// where that command line cannot be had.
std::vector<std::string> program_arguments(int argc, char** argv);

// A path held as above, in the form that opens, examines or renames files
// (std::filesystem::path is UTF-16 on Windows). Text that is not UTF-8 on
// Windows throws std::filesystem::filesystem_error; elsewhere any bytes
// pass unchanged.
std::filesystem::path file_path(const std::string& path);

#endif  // NATJOIN_PATHS_H_
