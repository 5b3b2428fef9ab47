// The controller link: binding the host's SDL2 controller functions, finding
// the DualSense the game uses, the host's event watch, and the neutral reset
// after a quit or at the unload.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "controller/controller.h"
#include "diag/log.h"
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
    "SDL_LockJoysticks",
    "SDL_UnlockJoysticks",
};

static_assert(sizeof controller_function_names / sizeof controller_function_names[0] ==
                  sizeof(sdl_controller_functions) / sizeof(void *),
              "one name per function pointer");

enum {
    rescan_interval = 60,
    sdl_controller_type_ps5 = 7,
    // Commits after a quit that show the game went on (2 s at 60 frames).
    rearm_after_commits = 120,
};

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

// Why the scan chose the pad it chose, for the log line that names it.
enum pad_choice {
    pad_held_by_game,        // the one pad the game holds open
    pad_game_player_zero,    // the game holds several: the one of player index 0
    pad_game_lowest_index,   // the game holds several, none of player index 0
    pad_opened_by_library,   // the game holds none: the library's own reference
};

// A scan found the DualSense at `index` and has a handle for it; `among` is
// how many DualSenses the choice was made between.
PADBRIDGE_COLD static void log_controller_found(int index, pad_choice choice, int among)
{
    char name[shown_name_size];
    copy_joystick_name(index, name);
    char ids[16] = "";
    if (identity_ids_bound()) {
        uint32_t both = joystick_ids(index);
        snprintf(ids, sizeof ids, " %04X:%04X", (unsigned)(both >> 16), (unsigned)(both & 0xFFFF));
    }
    char why[96] = "";
    if (choice == pad_game_player_zero)
        snprintf(why, sizeof why, " (indice %d: o do jogador 0 entre %d abertos pelo jogo)", index, among);
    else if (choice == pad_game_lowest_index)
        snprintf(why, sizeof why, " (indice %d: o primeiro entre %d abertos pelo jogo)", index, among);
    else if (choice == pad_opened_by_library && among > 1)
        snprintf(why, sizeof why, " (indice %d: o primeiro de %d; o jogo nao tem nenhum aberto)", index, among);
    log_message("DualSense %s: '%s'%s, %s%s", controller_sightings == 0 ? "encontrado" : "reconectado",
                name, ids, choice == pad_opened_by_library ? "aberto pela biblioteca" : "ja aberto pelo jogo",
                why);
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

// All thirteen or nothing; the table is filled in lookup order.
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
    void *close = platform_module_function(module, "SDL_GameControllerClose");
    memcpy(&controller.close, &close, sizeof controller.close);
    void *player = platform_module_function(module, "SDL_JoystickGetDevicePlayerIndex");
    memcpy(&controller.device_player_index, &player, sizeof controller.device_player_index);
    bind_identity_functions(module);
    return true;
}

// Gives back the controller reference the library opened itself, if SDL
// still has it: after SDL's quit the handle is gone, and SDL never hands an
// instance id out twice, so a lookup that finds it finds the library's own.
static void release_own_controller(void)
{
    SDL_JoystickID own = controller.own_instance;
    controller.own_instance = no_controller;
    if (own == no_controller || controller.close == nullptr)
        return;
    controller.sdl.lock_joysticks();
    SDL_GameController *handle = controller.sdl.from_instance_id(own);
    if (handle != nullptr)
        controller.close(handle);
    controller.sdl.unlock_joysticks();
}

// The game's pad: among the DualSenses the host holds open, the one of
// player index 0, else the one at the lowest index; when the host holds none,
// the first DualSense, through a reference of the library's own.
PADBRIDGE_COLD static SDL_GameController *scan_for_controller(void)
{
    controller.rescan_countdown = rescan_interval;
    const sdl_controller_functions &sdl = controller.sdl;
    if (sdl.num_joysticks() <= 0) {
        log_other_controllers();
        return nullptr;
    }
    int first = -1, dualsenses = 0;
    int held = -1, held_count = 0;
    bool held_is_player_zero = false;
    SDL_GameController *held_handle = nullptr;
    for (int index = 0; index < sdl.num_joysticks(); ++index) {
        if (!sdl.is_game_controller(index))
            continue;
        if ((int)sdl.type_for_index(index) != sdl_controller_type_ps5)
            continue;
        ++dualsenses;
        if (first < 0)
            first = index;
        // SDL finds the library's own reference by id as well: that one is
        // not the game's.
        SDL_JoystickID instance = sdl.device_instance_id(index);
        if (instance == controller.own_instance)
            continue;
        SDL_GameController *handle = sdl.from_instance_id(instance);
        if (handle == nullptr)
            continue;
        ++held_count;
        bool player_zero =
            controller.device_player_index != nullptr && controller.device_player_index(index) == 0;
        if (held < 0 || (player_zero && !held_is_player_zero)) {
            held = index;
            held_handle = handle;
            held_is_player_zero = player_zero;
        }
    }
    if (first < 0) {
        log_other_controllers();
        return nullptr;
    }
    SDL_GameController *handle;
    int index;
    pad_choice choice;
    if (held >= 0) {
        // The game holds a pad now: a reference the library opened before it
        // did is not needed any more.
        release_own_controller();
        handle = held_handle;
        index = held;
        choice = held_count == 1 ? pad_held_by_game
                 : held_is_player_zero ? pad_game_player_zero
                                       : pad_game_lowest_index;
    } else {
        index = first;
        SDL_JoystickID instance = sdl.device_instance_id(index);
        handle = instance == controller.own_instance ? sdl.from_instance_id(instance) : nullptr;
        if (handle == nullptr) {
            release_own_controller();
            handle = sdl.open(index);
            if (handle != nullptr)
                controller.own_instance = instance;
        }
        choice = pad_opened_by_library;
    }
    SDL_JoystickID instance = handle != nullptr ? sdl.device_instance_id(index) : no_controller;
    bool changed = instance != controller.instance.load(std::memory_order_relaxed);
    controller.instance.store(instance, std::memory_order_relaxed);
    controller.handle.store(handle, std::memory_order_relaxed);
    if (handle != nullptr && changed) {
        controller.found_by_scan = true;
        log_controller_found(index, choice, choice == pad_opened_by_library ? dualsenses : held_count);
    }
    return handle;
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

static void add_quit_watch(void)
{
    // SDL's quit drops every watch: one added again after it would otherwise
    // be there twice.
    if (controller.del_event_watch != nullptr)
        controller.del_event_watch(quit_watch, nullptr);
    controller.sdl.add_event_watch(quit_watch, nullptr);
    controller.quit_watch_added = true;
}

static bool bind_once(void)
{
    if (controller.api_state == 0) {
        controller.api_state = -1;
        if (!bind_controller_api())
            return false;
        controller.api_state = 1;
    }
    return controller.api_state > 0;
}

SDL_GameController *find_controller(void)
{
    if (controller.shut_down.load(std::memory_order_acquire) != 0)
        return nullptr;
    if (!bind_once())
        return nullptr;
    if (!controller.quit_watch_added)
        add_quit_watch();
    SDL_GameController *handle = current_controller();
    if (handle != nullptr) {
        // On a reference of its own, the library looks now and then whether
        // the game has opened a pad of its own since.
        if (controller.own_instance == no_controller || --controller.rescan_countdown > 0)
            return handle;
        return scan_for_controller();
    }
    SDL_JoystickID gone = controller.instance.load(std::memory_order_relaxed);
    if (gone != no_controller) {
        // Gone: look for a replacement at once. A reference of the library's
        // own to the lost pad is given back first.
        if (gone == controller.own_instance)
            release_own_controller();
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

bool controller_quit_seen(void)
{
    return controller.shut_down.load(std::memory_order_acquire) != 0;
}

bool controller_take_found(void)
{
    if (!controller.found_by_scan)
        return false;
    controller.found_by_scan = false;
    return true;
}

// A quit that did not end the game: a prompt the player cancelled, or SDL's
// quit followed by a new start. The mod never learnt of the quit, so what it
// set comes back: the caller sends its block again and reopens its stream.
PADBRIDGE_COLD static bool rearm_after_quit(void)
{
    controller.commits_since_quit = 0;
    controller.reset_taken.store(0, std::memory_order_relaxed);
    controller.found_by_scan = true;
    add_quit_watch();
    log_message("o jogo continuou depois do pedido de saida (SDL_QUIT): controle religado");
    controller.shut_down.store(0, std::memory_order_release);
    return true;
}

bool controller_frame(void)
{
    if (controller.shut_down.load(std::memory_order_acquire) == 0)
        return false;
    if (controller.api_state <= 0)
        return false;
    // Frames count only while the game keeps its controllers: a game on its
    // way out has quit them, and one that restarts SDL counts from its start.
    if ((controller.sdl.was_init(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER) == 0)
        return false;
    if (++controller.commits_since_quit < rearm_after_commits)
        return false;
    return rearm_after_quit();
}

// Runs on whichever thread SDL delivers the event on, under SDL's event-watch
// lock, which a thread holding SDL's joystick lock may be waiting for (SDL
// pushes joystick events under its joystick lock). So the watch only records
// what happened: it calls no controller or audio function of SDL's and waits
// for nothing. The game thread's next export puts the pad back and its next
// commit closes the stream; an unload that comes first puts the pad back
// itself. A thread of the library's own would reset sooner, but it would
// call SDL's joystick functions at any moment of the host's SDL_Quit, and
// SDL 2.26 frees its joystick lock there under a thread that is about to
// take it.
int SDLCALL quit_watch(void *userdata, SDL_Event *event)
{
    (void)userdata;
    if (event == nullptr)
        return 1;
    uint32_t type;
    memcpy(&type, event, sizeof type);
    if (type == (uint32_t)SDL_QUIT) {
        // Set before any send of the reset, so that a commit racing it puts
        // the pad back after its own block (see commit).
        controller.shut_down.store(1, std::memory_order_release);
    }
    if (type == (uint32_t)SDL_AUDIODEVICEREMOVED) {
        Uint32 which;
        Uint8 iscapture;
        memcpy(&which, (const char *)event + offsetof(SDL_AudioDeviceEvent, which), sizeof which);
        memcpy(&iscapture, (const char *)event + offsetof(SDL_AudioDeviceEvent, iscapture),
               sizeof iscapture);
        if (iscapture == 0 && which != 0)
            controller.audio_device_removed.store(which);
    }
    return 1;
}

SDL_AudioDeviceID controller_removed_audio_device(void)
{
    return controller.audio_device_removed.load();
}

void controller_forget_removed_audio_device(void)
{
    controller.audio_device_removed.store(0);
}

bool controller_take_reset(void)
{
    return controller.reset_taken.exchange(1) == 0;
}

SDL_GameController *controller_lock_pad(void)
{
    // Recursive; a host quitting its controllers on another thread either has
    // freed the handle before (the lookup finds none) or waits until after.
    controller.sdl.lock_joysticks();
    return current_controller();
}

void controller_unlock_pad(void)
{
    controller.sdl.unlock_joysticks();
}

bool controller_unloading(void)
{
    if (controller.api_state <= 0)
        return false;
    // SDL would call the watch's code after it is unmapped: take it out
    // whenever it was added, also when the reset already ran after a quit.
    if (controller.quit_watch_added && controller.del_event_watch != nullptr)
        controller.del_event_watch(quit_watch, nullptr);
    if ((controller.sdl.was_init(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER) == 0)
        return false;
    // From here on nothing but the reset reaches the pad.
    controller.shut_down.store(1, std::memory_order_release);
    return true;
}

void controller_unloaded(void)
{
    if (controller.api_state > 0)
        release_own_controller();
}
