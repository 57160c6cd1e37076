# NUL is a device: written to directly, with no file made for it and no
# temporary file beside it.
[ "$windows" -eq 1 ] || skip "NUL is a device on Windows only"
