/* The recomp runtime includes <Windows.h>; mingw-w64 ships the header in
 * lower case, and Linux file names are case-sensitive. The runtime's build
 * for Windows finds this one through -idirafter, after every real include
 * folder (scripts/build-recomp-host.sh --windows). */
#include <windows.h>
