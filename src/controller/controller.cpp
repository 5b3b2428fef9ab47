// The controller link: binding the host's SDL2 controller functions, finding
// and caching the DualSense handle, and the one-time neutral reset on quit
// and unload.
#include <string.h>

#include "padbridge.h"
#include "../platform/platform.h"

sdl_controller_functions sdl_controller_api;
int32_t controller_api_state;
bool quit_watch_added;
std::atomic<SDL_JoystickID> controller_instance{no_controller};
std::atomic<SDL_GameController *> controller_handle;
int32_t rescan_countdown;
std::atomic<int32_t> shut_down;
bool controller_found_by_scan;

// Bound on its own, beside the eleven: an SDL without it still binds.
void(SDLCALL *sdl_del_event_watch)(SDL_EventFilter, void *);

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
    memcpy(&sdl_controller_api, table, sizeof sdl_controller_api);
    void *del_watch = platform_module_function(module, "SDL_DelEventWatch");
    memcpy(&sdl_del_event_watch, &del_watch, sizeof sdl_del_event_watch);
    return true;
}

PADBRIDGE_COLD static SDL_GameController *scan_for_controller(void)
{
    rescan_countdown = rescan_interval;
    const sdl_controller_functions &sdl = sdl_controller_api;
    if (sdl.num_joysticks() <= 0)
        return nullptr;
    for (int index = 0; index < sdl.num_joysticks(); ++index) {
        if (!sdl.is_game_controller(index))
            continue;
        if ((int)sdl.type_for_index(index) != sdl_controller_type_ps5)
            continue;
        // Prefer the handle the host already holds for the device; without
        // one, open one of the library's own (SDL counts the references).
        SDL_JoystickID instance = sdl.device_instance_id(index);
        SDL_GameController *handle = sdl.from_instance_id(instance);
        if (handle == nullptr)
            handle = sdl.open(index);
        controller_instance.store(handle != nullptr ? instance : no_controller,
                                  std::memory_order_relaxed);
        controller_handle.store(handle, std::memory_order_relaxed);
        controller_found_by_scan = handle != nullptr;
        return handle;
    }
    return nullptr;
}

// The handle of the controller found last, looked up anew by its instance id
// on every call: a handle kept from an earlier call may have been freed since
// (the host closed its handle when the pad went away, or quit the controller
// subsystem, which frees them all). SDL finds a controller by id only while
// someone holds it open. Null when there is none or it is no longer attached.
static SDL_GameController *current_controller(void)
{
    SDL_JoystickID instance = controller_instance.load(std::memory_order_relaxed);
    if (instance == no_controller)
        return nullptr;
    SDL_GameController *handle = sdl_controller_api.from_instance_id(instance);
    if (handle == nullptr || !sdl_controller_api.get_attached(handle))
        return nullptr;
    return handle;
}

SDL_GameController *find_controller(void)
{
    if (shut_down.load(std::memory_order_acquire) != 0)
        return nullptr;
    if (controller_api_state == 0) {
        controller_api_state = -1;
        if (!bind_controller_api())
            return nullptr;
        controller_api_state = 1;
    }
    if (controller_api_state < 0)
        return nullptr;
    if (!quit_watch_added) {
        quit_watch_added = true;
        sdl_controller_api.add_event_watch(quit_watch, nullptr);
    }
    SDL_GameController *handle = current_controller();
    if (handle != nullptr)
        return handle;
    if (controller_instance.load(std::memory_order_relaxed) != no_controller) {
        // Gone: look for a replacement at once.
        controller_instance.store(no_controller, std::memory_order_relaxed);
        controller_handle.store(nullptr, std::memory_order_relaxed);
        return scan_for_controller();
    }
    if (rescan_countdown > 0) {
        --rescan_countdown;
        return nullptr;
    }
    return scan_for_controller();
}

// Triggers free, motors off, speaker routing off, lightbar blue.
static constexpr effects_area neutral_block = [] {
    effects_area block{};
    block.valid_flags0 = flags0_triggers;
    block.valid_flags1 = flags1_lightbar;
    block.right_trigger[0] = trigger_mode_off;
    block.left_trigger[0] = trigger_mode_off;
    block.lightbar_blue = 0xFF;
    return block;
}();

int SDLCALL quit_watch(void *userdata, SDL_Event *event)
{
    (void)userdata;
    if (event == nullptr)
        return 1;
    uint32_t type;
    memcpy(&type, event, sizeof type);
    if (type == (uint32_t)SDL_QUIT && shut_down.load() == 0)
        neutral_reset(false);
    return 1;
}

void neutral_reset(bool from_unload)
{
    // Test and set in one step: a quit and an unload racing each other reset once.
    if (shut_down.exchange(1) != 0)
        return;
    hd_enabled.store(0, std::memory_order_relaxed);
    // Closing waits for SDL's audio thread to end; during an unload that
    // thread may need the loader lock the unloading thread holds, so there the
    // device is only paused and left for the host's SDL_Quit to close.
    stop_audio_stream(!from_unload);
    SDL_GameController *handle = current_controller();
    if (handle == nullptr)
        return;
    send_neutral_block(handle);
}

void send_neutral_block(SDL_GameController *handle)
{
    sdl_controller_api.send_effect(handle, &neutral_block, effects_block_size);
    sdl_controller_api.rumble(handle, 0, 0, 0);
}
