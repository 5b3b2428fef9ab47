// The controller link: binding the host's SDL2 controller functions, finding
// and caching the DualSense handle, and the one-time neutral reset on quit
// and unload.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "controller/controller.h"
#include "diag/log.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "haptics/stream.h"
#include "platform/platform.h"

controller_state controller;

static const char *const controller_function_names[] = {
    "SDL_NumJoysticks",
    "SDL_IsGameController",
    "SDL_GameControllerTypeForIndex",
    "SDL_JoystickGetDeviceInstanceID",
    "SDL_GameControllerFromInstanceID",
    "SDL_GameControllerOpen",
    "SDL_GameControllerGetAttached",
    "SDL_GameControllerSendEffect",
    "SDL_GameControllerRumble",
    "SDL_AddEventWatch",
    "SDL_WasInit",
};

static_assert(sizeof controller_function_names / sizeof controller_function_names[0] ==
                  sizeof(sdl_controller_functions) / sizeof(void *),
              "one name per function pointer");

enum { rescan_interval = 60, sdl_controller_type_ps5 = 7 };

// ---------------------------------------------------------------- what the player is told
//
// Why the controller's features do not work is written to the log on the
// scan path only: when a scan finds the DualSense, when the cached one is
// gone, and when a scan without a DualSense sees other controllers.

// SDL's name and USB ids of a joystick index. Bound on their own, beside
// the eleven, each optional: without them the lines that need them are
// skipped or shortened.
static const char *(SDLCALL *sdl_joystick_name_for_index)(int);
static Uint16(SDLCALL *sdl_joystick_device_vendor)(int);
static Uint16(SDLCALL *sdl_joystick_device_product)(int);

PADBRIDGE_COLD static void bind_identity_functions(void *module)
{
    void *name = platform_module_function(module, "SDL_JoystickNameForIndex");
    void *vendor = platform_module_function(module, "SDL_JoystickGetDeviceVendor");
    void *product = platform_module_function(module, "SDL_JoystickGetDeviceProduct");
    memcpy(&sdl_joystick_name_for_index, &name, sizeof name);
    memcpy(&sdl_joystick_device_vendor, &vendor, sizeof vendor);
    memcpy(&sdl_joystick_device_product, &product, sizeof product);
}

static bool identity_ids_bound(void)
{
    return sdl_joystick_device_vendor != nullptr && sdl_joystick_device_product != nullptr;
}

enum { shown_name_size = 64, listed_controller_limit = 6 };

// SDL's name for a joystick index, cut to fit and with control characters
// replaced, so that a device's name can neither run long nor break a line.
static void copy_joystick_name(int index, char (&out)[shown_name_size])
{
    const char *name =
        sdl_joystick_name_for_index != nullptr ? sdl_joystick_name_for_index(index) : nullptr;
    if (name == nullptr)
        name = "?";
    size_t length = 0;
    for (; length < sizeof out - 1 && name[length] != 0; ++length) {
        unsigned char c = (unsigned char)name[length];
        out[length] = (c < 0x20 || c == 0x7F) ? '?' : (char)c;
    }
    out[length] = 0;
}

// Steam Input's virtual gamepad: with Steam Input on for the game, Steam hides
// the DualSense from SDL and shows this instead.
enum : uint32_t { steam_virtual_gamepad_ids = 0x28DE11FFu };

// Order does not matter, a repeat counts: the sum of one hash per controller.
static uint64_t other_controllers_seen;  // 0: none (or no list yet)

static uint64_t controller_hash(uint32_t ids, const char *name)
{
    uint64_t hash = 0xCBF29CE484222325ull ^ ids;
    for (; *name != 0; ++name)
        hash = (hash ^ (unsigned char)*name) * 0x100000001B3ull;
    return hash | 1;  // never 0, so one controller always differs from none
}

static uint32_t joystick_ids(int index)
{
    return (uint32_t)sdl_joystick_device_vendor(index) << 16 | sdl_joystick_device_product(index);
}

// A scan found no DualSense: lists the other game controllers SDL has, once
// for each new set of them, and names Steam Input when its gamepad is there.
PADBRIDGE_COLD static void log_other_controllers(void)
{
    if (!identity_ids_bound() || sdl_joystick_name_for_index == nullptr)
        return;
    const sdl_controller_functions &sdl = controller.sdl;
    int count = sdl.num_joysticks();
    uint64_t seen = 0;
    int controllers = 0;
    bool steam = false;
    for (int index = 0; index < count; ++index) {
        if (!sdl.is_game_controller(index))
            continue;
        char name[shown_name_size];
        copy_joystick_name(index, name);
        uint32_t ids = joystick_ids(index);
        seen += controller_hash(ids, name);
        steam = steam || ids == steam_virtual_gamepad_ids;
        ++controllers;
    }
    if (seen == other_controllers_seen)
        return;
    other_controllers_seen = seen;
    if (controllers == 0)
        return;
    log_message("nenhum DualSense entre os controles do SDL; outros controles vistos: %d", controllers);
    int listed = 0;
    for (int index = 0; index < count && listed < listed_controller_limit; ++index) {
        if (!sdl.is_game_controller(index))
            continue;
        char name[shown_name_size];
        copy_joystick_name(index, name);
        uint32_t ids = joystick_ids(index);
        log_message("  [%d] '%s' %04X:%04X", index, name, (unsigned)(ids >> 16),
                    (unsigned)(ids & 0xFFFF));
        ++listed;
    }
    if (controllers > listed)
        log_message("  ... e mais %d", controllers - listed);
    if (steam)
        log_message("Steam Input esta ligado para este jogo: a Steam esconde o DualSense atras do "
                    "seu controle virtual (28DE:11FF). Desligue em Steam > Biblioteca > o jogo > "
                    "Propriedades > Controle > Desativar Steam Input");
}

static int32_t controller_sightings;  // scans that found the DualSense
static bool controller_present;

// A scan found the DualSense at `index` and has a handle for it.
PADBRIDGE_COLD static void log_controller_found(int index, bool opened_by_host)
{
    char name[shown_name_size];
    copy_joystick_name(index, name);
    char ids[16] = "";
    if (identity_ids_bound()) {
        uint32_t both = joystick_ids(index);
        snprintf(ids, sizeof ids, " %04X:%04X", (unsigned)(both >> 16), (unsigned)(both & 0xFFFF));
    }
    log_message("DualSense %s: '%s'%s, %s", controller_sightings == 0 ? "encontrado" : "reconectado",
                name, ids, opened_by_host ? "ja aberto pelo jogo" : "aberto pela biblioteca");
    ++controller_sightings;
    controller_present = true;
}

PADBRIDGE_COLD static void log_controller_gone(void)
{
    if (!controller_present)
        return;
    controller_present = false;
    log_message("DualSense desconectado");
}

// All eleven or nothing; the table is filled in lookup order.
PADBRIDGE_COLD static bool bind_controller_api(void)
{
    void *module = platform_module_loaded(PLATFORM_SDL2_MODULE);
    if (module == nullptr)
        return false;
    void *table[sizeof controller_function_names / sizeof controller_function_names[0]];
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        table[i] = platform_module_function(module, controller_function_names[i]);
        if (table[i] == nullptr) {
            // SDL_GameControllerSendEffect came last, in 2.0.16: an older SDL2.
            log_message("ERRO: o SDL2 carregado nao tem %s; controle desligado (precisa do SDL2 2.0.16 ou mais novo)",
                        controller_function_names[i]);
            return false;
        }
    }
    memcpy(&controller.sdl, table, sizeof controller.sdl);
    void *del_watch = platform_module_function(module, "SDL_DelEventWatch");
    memcpy(&controller.del_event_watch, &del_watch, sizeof controller.del_event_watch);
    bind_identity_functions(module);
    return true;
}

PADBRIDGE_COLD static SDL_GameController *scan_for_controller(void)
{
    controller.rescan_countdown = rescan_interval;
    const sdl_controller_functions &sdl = controller.sdl;
    if (sdl.num_joysticks() <= 0) {
        log_other_controllers();
        return nullptr;
    }
    for (int index = 0; index < sdl.num_joysticks(); ++index) {
        if (!sdl.is_game_controller(index))
            continue;
        if ((int)sdl.type_for_index(index) != sdl_controller_type_ps5)
            continue;
        // Prefer the handle the host already holds for the device; without
        // one, open one of the library's own (SDL counts the references).
        SDL_JoystickID instance = sdl.device_instance_id(index);
        SDL_GameController *handle = sdl.from_instance_id(instance);
        bool opened_by_host = handle != nullptr;
        if (handle == nullptr)
            handle = sdl.open(index);
        controller.instance.store(handle != nullptr ? instance : no_controller,
                                  std::memory_order_relaxed);
        controller.handle.store(handle, std::memory_order_relaxed);
        controller.found_by_scan = handle != nullptr;
        if (handle != nullptr)
            log_controller_found(index, opened_by_host);
        return handle;
    }
    log_other_controllers();
    return nullptr;
}

// The handle of the controller found last, looked up anew by its instance id
// on every call: a handle kept from an earlier call may have been freed since
// (the host closed its handle when the pad went away, or quit the controller
// subsystem, which frees them all). SDL finds a controller by id only while
// someone holds it open. Null when there is none or it is no longer attached.
static SDL_GameController *current_controller(void)
{
    SDL_JoystickID instance = controller.instance.load(std::memory_order_relaxed);
    if (instance == no_controller)
        return nullptr;
    SDL_GameController *handle = controller.sdl.from_instance_id(instance);
    if (handle == nullptr || !controller.sdl.get_attached(handle))
        return nullptr;
    return handle;
}

SDL_GameController *find_controller(void)
{
    if (controller.shut_down.load(std::memory_order_acquire) != 0)
        return nullptr;
    if (controller.api_state == 0) {
        controller.api_state = -1;
        if (!bind_controller_api())
            return nullptr;
        controller.api_state = 1;
    }
    if (controller.api_state < 0)
        return nullptr;
    if (!controller.quit_watch_added) {
        controller.quit_watch_added = true;
        controller.sdl.add_event_watch(quit_watch, nullptr);
    }
    SDL_GameController *handle = current_controller();
    if (handle != nullptr)
        return handle;
    if (controller.instance.load(std::memory_order_relaxed) != no_controller) {
        // Gone: look for a replacement at once.
        controller.instance.store(no_controller, std::memory_order_relaxed);
        controller.handle.store(nullptr, std::memory_order_relaxed);
        log_controller_gone();
        return scan_for_controller();
    }
    if (controller.rescan_countdown > 0) {
        --controller.rescan_countdown;
        return nullptr;
    }
    return scan_for_controller();
}

int SDLCALL quit_watch(void *userdata, SDL_Event *event)
{
    (void)userdata;
    if (event == nullptr)
        return 1;
    uint32_t type;
    memcpy(&type, event, sizeof type);
    if (type == (uint32_t)SDL_QUIT && controller.shut_down.load() == 0)
        neutral_reset();
    if (type == (uint32_t)SDL_AUDIODEVICEREMOVED) {
        Uint32 which;
        Uint8 iscapture;
        memcpy(&which, (const char *)event + offsetof(SDL_AudioDeviceEvent, which), sizeof which);
        memcpy(&iscapture, (const char *)event + offsetof(SDL_AudioDeviceEvent, iscapture),
               sizeof iscapture);
        if (iscapture == 0 && which != 0)
            stream.device_removed.store(which);
    }
    return 1;
}

void neutral_reset(void)
{
    // Test and set in one step: a quit and an unload racing each other reset once.
    if (controller.shut_down.exchange(1) != 0)
        return;
    haptics.enabled.store(0, std::memory_order_relaxed);
    // Closing waits for SDL's audio thread to end. An unload has already
    // paused the stream and taken the device, so nothing is closed there.
    stop_audio_stream(true);
    SDL_GameController *handle = current_controller();
    if (handle == nullptr)
        return;
    effects_reset_pad(handle);
}
