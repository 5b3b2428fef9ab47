/* The library takes only types and constants from SDL's headers. Debian's
 * SDL_config.h points at a Linux configuration; a Windows build reads this
 * minimal one instead, enough for the public headers to declare their types. */
#ifndef PADBRIDGE_SDL_CONFIG_WINDOWS_H
#define PADBRIDGE_SDL_CONFIG_WINDOWS_H
#include "SDL_platform.h"
#define HAVE_STDARG_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDINT_H 1
#endif
