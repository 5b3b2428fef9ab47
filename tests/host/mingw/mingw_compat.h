/* Forced into every C++ file of the recomp runtime's Windows build
 * (scripts/build-recomp-host.sh --windows) and of the host that links it:
 * two declarations that Debian 12's mingw-w64 (gcc 12, mingw-w64 10, msvcrt)
 * lacks, supplied without editing the runtime. */
#pragma once
#if defined(__MINGW32__) && defined(__cplusplus)
#include <cstdlib>
/* std::quick_exit: libstdc++ declares it only when the C library has
 * quick_exit, which mingw-w64 declares for UCRT only. The runtime registers
 * no at_quick_exit handler, so _Exit ends the process the same way. */
#if !defined(_UCRT) && !defined(_GLIBCXX_HAVE_QUICK_EXIT)
namespace std {
[[noreturn]] inline void quick_exit(int status) noexcept { std::_Exit(status); }
}
#endif
/* SetThreadDescription (Windows 10 1607): its import is in libkernel32.a,
 * but mingw-w64 10's headers do not declare it. The SDK's types: HRESULT,
 * HANDLE, PCWSTR. */
#if __MINGW64_VERSION_MAJOR < 11
extern "C" __declspec(dllimport) long __stdcall SetThreadDescription(void *thread, const wchar_t *description);
#endif
#endif
