#ifndef NATJOIN_ERROR_NUMBER_H_
#define NATJOIN_ERROR_NUMBER_H_

// Windows only: the errno that stands for a Windows system error code (as
// GetLastError gives), so that a failure of a Windows call is told in the
// same words as one of the C library's: ERROR_PATH_NOT_FOUND is ENOENT, "No
// such file or directory". Codes without a counterpart give EIO.
int error_number_of(unsigned long windows_error);

#endif  // NATJOIN_ERROR_NUMBER_H_
