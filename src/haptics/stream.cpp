// The life of the stream on the controller's USB audio device: binding SDL's
// audio functions, opening, watching, closing, retrying and the periodic
// statistics line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "haptics/stream.h"
#include "controller/controller.h"
#include "diag/log.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "haptics/mixer.h"
#include "platform/platform.h"
#include "speaker/speaker.h"

stream_state stream;

static const char *const audio_function_names[] = {
    "SDL_WasInit",
    "SDL_InitSubSystem",
    "SDL_GetNumAudioDevices",
    "SDL_GetAudioDeviceName",
    "SDL_OpenAudioDevice",
    "SDL_PauseAudioDevice",
    "SDL_CloseAudioDevice",
    "SDL_GetAudioDeviceStatus",
    "SDL_QuitSubSystem",
    "SDL_GetTicks",
};

static_assert(sizeof audio_function_names / sizeof audio_function_names[0] ==
                  sizeof(sdl_audio_functions) / sizeof(void *),
              "one name per function pointer");

enum { open_retry_interval = 120, stats_interval = 120 };

static bool bind_audio_api(void)
{
    void *module = platform_module_loaded(PLATFORM_SDL2_MODULE);
    if (module == nullptr)
        return false;
    void *table[sizeof audio_function_names / sizeof audio_function_names[0]];
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        table[i] = platform_module_function(module, audio_function_names[i]);
        if (table[i] == nullptr)
            return false;
    }
    memcpy(&stream.sdl, table, sizeof stream.sdl);
    void *device_spec = platform_module_function(module, "SDL_GetAudioDeviceSpec");
    memcpy(&stream.get_device_spec, &device_spec, sizeof stream.get_device_spec);
    void *driver = platform_module_function(module, "SDL_GetCurrentAudioDriver");
    memcpy(&stream.get_current_driver, &driver, sizeof stream.get_current_driver);
    void *ticks64 = platform_module_function(module, "SDL_GetTicks64");
    memcpy(&stream.get_ticks64, &ticks64, sizeof stream.get_ticks64);
    return true;
}

// The stream's channel count for SDL's current audio driver. SDL2's pulseaudio
// backend tells the server that a 4-channel stream is FL,FR,FC,LFE, and the
// server remixes that by name into the controller's FL,FR,RL,RR sink: the
// speaker feed would reach the actuators and the right actuator would be
// dropped. A 6-channel stream (FL,FR,FC,LFE,RL,RR) lands on the sink's rear
// pair by name. Other drivers (WASAPI, SDL's pipewire backend) take SDL's
// 4-channel layout as quad, which is the controller's own.
static int32_t stream_channels(void)
{
    if (stream.get_current_driver == nullptr)
        return 4;
    const char *driver = stream.get_current_driver();
    return driver != nullptr && strcmp(driver, "pulseaudio") == 0 ? 6 : 4;
}

// The device's own channel count as SDL reports it, or 0 when SDL knows
// nothing about it (no SDL_GetAudioDeviceSpec, no format for it, a count of
// 0): such a device is left to the check of the opened stream.
static int native_channel_count(int index)
{
    if (stream.get_device_spec == nullptr)
        return 0;
    SDL_AudioSpec native;
    memset(&native, 0, sizeof native);
    if (stream.get_device_spec(index, 0, &native) != 0)
        return 0;
    return (int)native.channels;
}

#if PLATFORM_SOUND_SERVER_PROFILES
// PipeWire's "Pro Audio" profile: the card's description followed by " Pro"
// (" Pro 1", ... for a card's further devices, which the controller has not).
// Its four channels are AUX0..AUX3 and SDL does not report positions, so the
// name is all that tells it from a 4.0 output.
static bool is_pro_audio_output(const char *name)
{
    static const char suffix[] = " Pro";
    size_t length = strlen(name);
    return length >= sizeof suffix - 1 && strcmp(name + length - (sizeof suffix - 1), suffix) == 0;
}
#endif

// The stream's device and the library's reference on SDL's audio subsystem
// belong together: the reference is taken right before the open and given
// back right after the close, so a host that quits and restarts audio (to
// switch device or driver) cannot close the library's device, nor be handed
// its id while the library holds it. Only SDL's quit ends both behind the
// library's back; SDL's clock starts again from 0 at the next start, and
// with the library's reference held audio can be down only after SDL's
// quit. Either sign means the id and the reference are SDL's again: the
// library then neither queries, pauses nor closes that id, and drops no
// reference.
static uint64_t sdl_ticks(void)
{
    return stream.get_ticks64 != nullptr ? stream.get_ticks64() : stream.sdl.get_ticks();
}

// True while the open stream is still the library's; looked at before any
// call that names its id.
static bool stream_still_ours(void)
{
    if ((stream.sdl.was_init(SDL_INIT_AUDIO) & SDL_INIT_AUDIO) == 0)
        return false;
    uint64_t now = sdl_ticks();
    if (now < stream.sdl_ticks_seen)
        return false;
    stream.sdl_ticks_seen = now;
    return true;
}

void stop_audio_stream(void)
{
    SDL_AudioDeviceID device = stream.device.load(std::memory_order_relaxed);
    if (device == 0)
        return;
    bool ours = stream_still_ours();
    stream.device.store(0);
    stream.classic_rumble_stopped.store(false, std::memory_order_relaxed);
    if (!ours) {
        log_message("stream HD fechado pelo SDL (SDL_Quit); o dispositivo %u nao e mais da biblioteca",
                    (unsigned)device);
        return;
    }
    stream.sdl.close_device(device);
    stream.sdl.quit_subsystem(SDL_INIT_AUDIO);
}

void stream_open_soon(void)
{
    stream.open_retry_countdown = 0;
}

void stream_unloading(void)
{
    if (stream.api_state <= 0)
        return;
    SDL_AudioDeviceID device = stream.device.load(std::memory_order_relaxed);
    if (device == 0 || !stream_still_ours())
        return;
#ifdef _WIN32
    // Closing waits for SDL's audio thread to end, and a thread's end waits
    // for the loader lock that the unloading thread holds: the stream is
    // paused (once that returns no callback runs) and left, with its audio
    // reference, until SDL's quit. Each unload with a stream open leaves one.
    stream.sdl.pause_device(device, 1);
    stream.device.store(0);
#else
    // glibc's loader lock is not needed for SDL's audio thread to end (it
    // runs the mixer and the sound server's client library, then returns),
    // so the stream closes and the reference goes, as at any close.
    stop_audio_stream();
#endif
}

static void stop_classic_rumble(SDL_GameController *handle)
{
    (void)handle;
    if (haptics.enabled.load(std::memory_order_relaxed) != 0 && stream.output_channels >= 4 &&
        !stream.classic_rumble_stopped.load(std::memory_order_relaxed)) {
        end_own_rumble();
        stream.classic_rumble_stopped.store(true, std::memory_order_relaxed);
    }
}

PADBRIDGE_COLD static void log_statistics(void)
{
    int32_t queued = ring_queued(speaker_queue.write_index.load(std::memory_order_relaxed),
                                 speaker_queue.read_index.load(std::memory_order_relaxed));
    log_message("callbacks=%ld eventos=%ld pico_esq=%.3f pico_dir=%.3f intensidade=%d | "
                "radio: lotes=%ld pico=%.3f fila=%d vol=%d saida=%s",
                (long)mixer.callback_count.load(std::memory_order_relaxed), (long)haptics.event_count,
                (double)mixer.peak_left.load(std::memory_order_relaxed),
                (double)mixer.peak_right.load(std::memory_order_relaxed), (int)effects.intensity,
                (long)speaker.batch_count, (double)speaker.peak, (int)queued,
                (int)(speaker.enabled != 0 ? speaker.volume : 0),
                speaker.headphone != 0 ? "fone" : "alto-falante");
}

// The search found no output device named like the connected controller:
// over Bluetooth the DualSense has none. Said once per load.
PADBRIDGE_COLD static void log_no_controller_audio_device(void)
{
    static bool said;
    if (said)
        return;
    said = true;
    log_message("o DualSense conectado nao tem dispositivo de audio (Bluetooth?): HD e "
                "alto-falante do controle precisam do cabo USB");
}

// Opens `name` as a stream of `channels` channels and starts it when it opens
// with that count; true then. The library's subsystem reference is held.
static bool open_stream(const char *name, int32_t channels, SDL_GameController *handle)
{
    const sdl_audio_functions &sdl = stream.sdl;
    SDL_AudioSpec desired;
    memset(&desired, 0, sizeof desired);
    desired.freq = 48000;
    desired.format = AUDIO_F32LSB;
    desired.channels = (Uint8)channels;
    desired.samples = 256;
    desired.callback = mixer_callback;
    desired.userdata = nullptr;

    // The mixer enters the lock without creating it.
    audio_lock_take();
    audio_lock_release();
    // No stream is open, so the mixer does not run while this changes.
    stream.output_channels = channels;

    SDL_AudioSpec obtained;
    memset(&obtained, 0, sizeof obtained);
    // A removal seen before this open names an older device, perhaps one
    // whose number SDL hands out again now.
    controller_forget_removed_audio_device();
    SDL_AudioDeviceID device =
        sdl.open_device(name, 0, &desired, &obtained, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    log_message("  abrir '%s' -> dev=%u canais=%d freq=%d formato=0x%04x amostras=%d", name,
                (unsigned)device, (int)obtained.channels, (int)obtained.freq,
                (unsigned)obtained.format, (int)obtained.samples);
    if (device == 0)
        return false;
    if (obtained.channels != channels) {
        log_message(PLATFORM_CHANNELS_REFUSED, (int)obtained.channels);
        sdl.close_device(device);
        return false;
    }
    stream.output_rate = (float)obtained.freq;
    stream.sdl_ticks_seen = sdl_ticks();
    stream.device.store(device);
    sdl.pause_device(device, 0);
    if (channels >= 4)
        log_message("HD ATIVO no dispositivo '%s'", name);
    else
        log_message("radio ATIVO sem HD no dispositivo '%s' (%d canal(is), saida %s)", name,
                    (int)channels, speaker.headphone != 0 ? "fone" : "alto-falante");
    // A quit that arrived meanwhile closes it at the next commit.
    stop_classic_rumble(handle);
    return true;
}

// Opens the first output device named like the controller that has four
// channels of its own and opens with the count asked for. Failing that, and
// with the speaker feed on, an output of the controller with 1 or 2 channels
// (alsa-ucm-conf's "HiFi" speaker and headphone outputs) carries the feed
// alone: the one that matches the routing the mod has chosen, else the
// other. The countdown has been restarted already.
PADBRIDGE_COLD static void attempt_open(SDL_GameController *handle)
{
    if (stream.api_state == 0) {
        stream.api_state = -1;
        if (bind_audio_api())
            stream.api_state = 1;
    }
    if (stream.api_state < 0) {
        log_message("ERRO: funcoes de audio do SDL2 nao encontradas");
        return;
    }
    const sdl_audio_functions &sdl = stream.sdl;
    // The library's own reference, held for exactly the life of its stream.
    if ((sdl.was_init(SDL_INIT_AUDIO) & SDL_INIT_AUDIO) == 0)
        log_message("audio do SDL nao estava iniciado; iniciando");
    if (sdl.init_subsystem(SDL_INIT_AUDIO) != 0) {
        log_message("ERRO: SDL_InitSubSystem(AUDIO) falhou");
        return;
    }
    int32_t channels = stream_channels();
    int count = sdl.get_num_devices(0);
    log_message("dispositivos de saida vistos pelo SDL: %d", count);
    bool name_matched = false;
    // The first feed-only output of each kind, by index, -1 when none.
    int speaker_output = -1;
    int headphone_output = -1;
    for (int i = 0; i < count; ++i) {
        const char *name = sdl.get_device_name(i, 0);
        log_message("  [%d] %s", i, name != nullptr ? name : "(null)");
        if (name == nullptr)
            continue;
        if (strstr(name, "DualSense") == nullptr && strstr(name, "Wireless Controller") == nullptr)
            continue;
        name_matched = true;
        int native = native_channel_count(i);
#if PLATFORM_SOUND_SERVER_PROFILES
        if (native == 4 && is_pro_audio_output(name)) {
            log_message(PLATFORM_PRO_AUDIO_REFUSED);
            continue;
        }
        if (native == 1 || native == 2) {
            log_message(PLATFORM_FEED_ONLY_DEVICE, native);
            int &kind = strstr(name, "Headphones") != nullptr ? headphone_output : speaker_output;
            if (kind < 0)
                kind = i;
            continue;
        }
#endif
        if (native != 0 && native != 4) {
            log_message(PLATFORM_CHANNELS_REFUSED, native);
            continue;
        }
        if (open_stream(name, channels, handle))
            return;
    }
    if (!name_matched)
        log_no_controller_audio_device();
    bool feed_only_seen = speaker_output >= 0 || headphone_output >= 0;
#if PLATFORM_SOUND_SERVER_PROFILES
    if (feed_only_seen)
        log_message(PLATFORM_FEED_ONLY_FIX);
#endif
    log_message("HD indisponivel: nenhum dispositivo do DualSense com 4 canais");
    if (feed_only_seen && speaker.enabled != 0) {
        int preferred = speaker.headphone != 0 ? headphone_output : speaker_output;
        const int order[2] = {preferred, preferred == speaker_output ? headphone_output : speaker_output};
        for (int index : order) {
            if (index < 0)
                continue;
            // Asked again: the list is SDL's and may have changed meanwhile.
            const char *name = sdl.get_device_name(index, 0);
            int native = native_channel_count(index);
            if (name != nullptr && native >= 1 && native <= 2 && open_stream(name, native, handle))
                return;
        }
    }
    sdl.quit_subsystem(SDL_INIT_AUDIO);
}

bool service_audio_stream(SDL_GameController *handle)
{
    if ((haptics.enabled.load(std::memory_order_relaxed) == 0 && speaker.enabled == 0) ||
        controller_quit_seen()) {
        stop_audio_stream();
        return true;
    }
    SDL_AudioDeviceID device = stream.device.load();
    if (device != 0) {
        // Asked before anything else: after SDL's quit the id may be someone
        // else's, and the library neither queries nor closes it.
        if (!stream_still_ours()) {
            stop_audio_stream();
        } else if (SDL_AudioStatus status = stream.sdl.get_device_status(device);
                   status != SDL_AUDIO_PLAYING) {
            log_message("stream HD parou (status %d); fechando", (int)status);
            stop_audio_stream();
        } else if (controller_removed_audio_device() == device) {
            log_message("stream HD parou (dispositivo removido); fechando");
            stop_audio_stream();
        } else {
            int32_t taken = stream.stats_commit_count++;
            if (taken >= stats_interval - 1) {
                log_statistics();
                stream.stats_commit_count = 0;
                mixer.peak_right.store(0.0f, std::memory_order_relaxed);
                mixer.peak_left.store(0.0f, std::memory_order_relaxed);
                speaker.peak = 0.0f;
            }
            if (handle == nullptr)
                return false;
            stop_classic_rumble(handle);
            return true;
        }
    }
    if (stream.open_retry_countdown > 0) {
        --stream.open_retry_countdown;
        return true;
    }
    stream.open_retry_countdown = open_retry_interval;
    if (handle == nullptr)
        return false;
    attempt_open(handle);
    return true;
}
