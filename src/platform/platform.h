// Thin layer over the operating system: module lookup, the millisecond tick,
// the audio lock, the library's own file path and the unload notification.
// One implementation per OS: platform_linux.cpp, platform_windows.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

// SDL2 supplies types and constants only; its functions are bound at run time
// through platform_module_function.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include "SDL.h"

// A rarely taken path (first-use binding, a controller scan, a stream open,
// the statistics line): kept out of line, so that the per-frame path that
// branches to it needs no large stack frame.
#if defined(__GNUC__)
#define PADBRIDGE_COLD __attribute__((cold, noinline))
#else
#define PADBRIDGE_COLD
#endif

#ifdef _WIN32
// The platform as the log's first line names it.
#define PLATFORM_NAME "Windows x86-64"
// The host has loaded SDL2 under this module name.
#define PLATFORM_SDL2_MODULE "SDL2.dll"
// File paths are UTF-16, as the wide API takes them: a player's folder may
// be named in characters the ANSI code page lacks.
typedef wchar_t platform_path_char;
// The longest path the wide API handles (32767 characters), terminator
// included.
#define PLATFORM_PATH_LIMIT 32768
// Logged when the controller's audio device has other than 4 channels; %d is
// its count. Windows sets the count in the device's speaker setup.
#define PLATFORM_CHANNELS_REFUSED "  descartado: precisa de 4 canais (o Windows esta com o controle em %d)"
// Windows shows the controller as one device whose channel count the player
// sets: there is no sound-server profile to tell apart, so a device that is
// not 4-channel is refused as a whole.
#define PLATFORM_SOUND_SERVER_PROFILES 0
#else
#define PLATFORM_NAME "Linux x86-64"
// On Linux the host's SDL2 is the object loaded under its soname.
#define PLATFORM_SDL2_MODULE "libSDL2-2.0.so.0"
// File paths are bytes, passed on as the system gives them.
typedef char platform_path_char;
// PATH_MAX.
#define PLATFORM_PATH_LIMIT 4096
// Logged when the controller's audio device has other than 4 channels; %d is
// its count. The sound server shows the controller as a card whose profile
// sets the count: "Analog Surround 4.0" carries the speaker and both actuators.
#define PLATFORM_CHANNELS_REFUSED                                                          \
    "  descartado: o controle esta com %d canais e precisa de 4; escolha o perfil "        \
    "\"Analog Surround 4.0\" da placa do controle: pactl set-card-profile <placa> "        \
    "output:analog-surround-40 (o nome da placa aparece em: pactl list cards short)"
// The sound server names each profile's outputs after the card, and some
// profiles are told apart only by that name and their channel count: the
// lines below are Linux's alone.
#define PLATFORM_SOUND_SERVER_PROFILES 1
// Logged for PipeWire's "Pro Audio" profile: 4 channels, AUX0..AUX3, no
// positions; the server links a stream's front pair to AUX0/AUX1 (the
// speaker) and drops the rest, so the actuators would stay silent.
#define PLATFORM_PRO_AUDIO_REFUSED                                                          \
    "  descartado: perfil \"Pro Audio\" (canais AUX sem posicao: os atuadores ficariam "   \
    "mudos); escolha o perfil \"Analog Surround 4.0\" da placa do controle, ou \"Direct\" " \
    "onde o alsa-ucm-conf 1.2.16 estiver instalado"
// Logged for a 1- or 2-channel output of the controller: the speaker or the
// headphone jack of alsa-ucm-conf's "HiFi" profile. %d is its count.
#define PLATFORM_FEED_ONLY_DEVICE "  so para o radio: %d canal(is), sem os atuadores"
// Logged once per attempt that saw such outputs and no 4-channel one.
#define PLATFORM_FEED_ONLY_FIX                                                             \
    "para HD: atualize o alsa-ucm-conf para 1.2.16 e escolha o perfil \"Direct\" da placa " \
    "do controle, ou desligue o UCM para a placa com a regra do WirePlumber do guia "      \
    "(api.alsa.use-ucm = false)"
#endif

// The module already loaded in the process under `name`, or null. Never loads
// anything and keeps no reference: the handle is valid only while the host
// keeps the module loaded.
void *platform_module_loaded(const char *name);

// The address of the function `name` in `module`, or null.
void *platform_module_function(void *module, const char *name);

// Unsigned 32-bit millisecond tick; wraps after about 49.7 days.
uint32_t platform_tick_ms(void);

// The audio lock. platform_lock_create runs once, before the first enter.
void platform_lock_create(void);
void platform_lock_enter(void);
void platform_lock_leave(void);

// Writes the file path of the module that contains `address` into `buffer`
// (`size` characters, terminator included). Returns the path length, or 0
// when no complete path could be had; the buffer's contents are then
// unspecified.
size_t platform_own_path(const void *address, platform_path_char *buffer, size_t size);

// The log file. Each call opens the file, does its work and closes it again,
// and neither allocates heap memory.
// Creates the file at `path`, or empties it. Returns false when it cannot.
bool platform_file_empty(const platform_path_char *path);
// Appends `size` bytes of text to the file at `path`, creating it if need be;
// each '\n' is written as the platform's text line end. Returns false when
// the file cannot be opened (nothing is written then).
bool platform_file_append_text(const platform_path_char *path, const char *text, size_t size);

// True for a character that separates folders in a path.
bool platform_is_path_separator(platform_path_char c);

// Implemented by the library, called by the platform when the library is
// unloaded. `process_ending` is true when the whole process is going away.
void module_unloading(bool process_ending);
