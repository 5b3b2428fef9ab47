// libFuzzer target over the whole guest boundary.
//
// An input is a sequence of steps: export calls with hostile 64-bit register
// values, SDL's audio callback on buffers of any length, changes in the world
// that the SDL test double plays (pad unplugged and back, stream stopped,
// sends refused, audio devices that change), moves of the millisecond tick
// and writes into guest memory. After every step the rules that hold whatever
// the guest does are checked; a broken rule prints the steps of the input and
// the library's state and aborts, which libFuzzer reports like a crash.
//
// The library's state is process-wide and one-way, so it is not reset
// between inputs: each input goes on from where the earlier ones left it.
// Only the world (the double's pad and devices) is put back at the start of
// each input. The platform under the library is the scripted one of the unit
// tests, so the tick moves only when an input moves it and a given sequence
// of inputs always does the same thing. A quit event and an unload end the
// library for the rest of the process and are left to the stress and unit
// tests. docs/reliability.md has the reasoning and the figures.
#include <math.h>
#include <sanitizer/asan_interface.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guest_memory.h"
#include "controller/controller.h"
#include "effects/effects.h"
#include "haptics/haptics.h"
#include "haptics/mixer.h"
#include "haptics/stream.h"
#include "host/guest.h"
#include "speaker/speaker.h"
#include "sdl_double_client.h"
#include "test_platform.h"

// The thirteen exports, in the order of the step codes below.
#define FUZZ_EXPORTS(X)                                                                    \
    X(ds_set_intensity) X(ds_set_trigger) X(ds_set_lightbar) X(ds_rumble) X(ds_commit)     \
    X(ds_is_connected) X(ds_haptics_enable) X(ds_haptics_available) X(ds_haptic)           \
    X(ds_haptic_loop) X(ds_speaker_config) X(ds_speaker_available) X(ds_speaker_push)

#define FUZZ_DECLARE(name) extern "C" void name(uint8_t *rdram, guest_context *ctx);
FUZZ_EXPORTS(FUZZ_DECLARE)
#undef FUZZ_DECLARE

namespace {

typedef void (*export_fn)(uint8_t *, guest_context *);

#define FUZZ_ENTRY(name) {name, #name},
const struct {
    export_fn fn;
    const char *name;
} exports[] = {FUZZ_EXPORTS(FUZZ_ENTRY)};
#undef FUZZ_ENTRY

// Step codes. 0..12 are the exports in table order; tests/fuzz/make_seeds.py
// writes the same codes.
enum step_code {
    step_set_intensity = 0,
    step_set_trigger = 1,
    step_set_lightbar = 2,
    step_rumble = 3,
    step_commit = 4,
    step_is_connected = 5,
    step_haptics_enable = 6,
    step_haptics_available = 7,
    step_haptic = 8,
    step_haptic_loop = 9,
    step_speaker_config = 10,
    step_speaker_available = 11,
    step_speaker_push = 12,
    step_mixer = 13,
    step_world = 14,
    step_tick = 15,
    step_memory = 16,
    step_commits = 17,
    step_code_count = 18,
};

enum {
    max_steps = 512,
    max_mixer_bytes = 8207,  // 512 frames and 15 bytes more
    ring_trim_threshold = 9600,
};

const float two_pi = 6.2831855f;

// Register values worth trying: each Part's limits, the address window of
// guest memory, and values whose upper half must be ignored.
const uint64_t interesting[32] = {
    0,
    1,
    2,
    3,
    4,
    0xFFFFFFFFFFFFFFFFull,  // -1
    100,
    101,
    255,
    256,
    1000,
    4096,
    4097,
    7999,
    8000,
    48000,
    65535,
    70000,
    0x7FFFFFFF,
    0xFFFFFFFF80000000ull,  // INT32_MIN sign-extended
    0x80000000,             // guest memory start, upper half clear
    0x9FFFC000,             // 4096 frames ending exactly at the end of guest memory
    0x9FFFC004,
    0x9FFFBFFE,
    0xA0000000,
    0x9FFFFFFC,
    0x100000002ull,
    0xFFFFFFFF00000001ull,
    0x00000000FFFFFFFFull,
    21474837,  // times an intensity of 100 no longer fits 32 bits
    44739243,  // milliseconds whose sample count does not fit 32 bits
    0x80000100,
};

// The input, read from the front; an exhausted input reads as zeros.
struct reader {
    const uint8_t *data;
    size_t size;
    size_t at;

    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16()
    {
        uint16_t low = u8();
        uint16_t high = u8();
        return (uint16_t)(low | (high << 8));
    }
    uint32_t u32()
    {
        uint32_t low = u16();
        uint32_t high = u16();
        return low | (high << 16);
    }
    uint64_t u64()
    {
        uint64_t low = u32();
        uint64_t high = u32();
        return low | (high << 32);
    }
};

// One register value: a tag byte, then what the tag asks for.
//   tag & 3 == 0: interesting[(tag >> 2) & 31]
//   tag & 3 == 1: the next byte, sign-extended; with tag & 4, a guest address
//                 that many bytes below the end of guest memory (with tag & 8,
//                 below the start of the last 4096-frame batch), so every
//                 alignment of a batch that ends at the edge is near at hand
//   tag & 3 == 2: the next two bytes, sign-extended
//   tag & 3 == 3: the next eight bytes as they are
//   tag & 0x80 (first three forms): the next four bytes go into the upper half
uint64_t take_register(reader &in)
{
    uint8_t tag = in.u8();
    uint64_t value;
    switch (tag & 3) {
    case 0:
        value = interesting[(tag >> 2) & 31];
        break;
    case 1:
        if (tag & 4)
            value = 0xA0000000u - (tag & 8 ? 0x4000u : 0u) - in.u8();
        else
            value = (uint64_t)(int64_t)(int8_t)in.u8();
        break;
    case 2:
        value = (uint64_t)(int64_t)(int16_t)in.u16();
        break;
    default:
        return in.u64();
    }
    if (tag & 0x80)
        value ^= (uint64_t)in.u32() << 32;
    return value;
}

// ------------------------------------------------------------------ the world

const sdl_double::Api *sdl;
uint8_t *rdram;
guest_context *ctx;        // exactly the 32 slots the library knows of
guest_context background;  // every slot but a0..a3, per input
uint8_t *protected_begin;  // rdram, all of it read-only while the library
uint8_t *protected_end;    // runs: a write faults
std::string log_dir;

// What the double has been told about the pads (index 0 and 1).
bool pad_attached[2];

// Records of the double already looked at.
int seen_effects, seen_rumbles, seen_opens, seen_closes;

// Since the library last sent a block, it was at some point without a pad or
// on another pad: a pad found again gets the block again, even under its old
// handle value.
bool pad_gone_since_send;
std::vector<SDL_AudioDeviceID> devices_open;  // opened and not yet closed

const char *const device_names[] = {
    "DualSense Wireless Controller", "Wireless Controller", "dualsense wireless controller",
    nullptr, "Built-in Audio Analog Stereo", "DualSense", "DualSense wireless controller (PS5) Pro",
};
const int device_channels[] = {4, 2, 1, 6};
const int device_rates[] = {48000, 44100, 8000, 96000, 22050, 192000};

// Makes the protected pages that overlap [begin, end) read-only or writable.
void protect_memory(uint8_t *begin, uint8_t *end, bool read_only)
{
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (begin < protected_begin)
        begin = protected_begin;
    if (end > protected_end)
        end = protected_end;
    if (end <= begin)
        return;
    uint8_t *first = (uint8_t *)((uintptr_t)begin & ~(page - 1));
    uint8_t *last = (uint8_t *)(((uintptr_t)end + page - 1) & ~(page - 1));
    if (mprotect(first, (size_t)(last - first), read_only ? PROT_READ : PROT_READ | PROT_WRITE) !=
        0) {
        perror("mprotect");
        abort();
    }
}

// Puts a pad entry in place. The double forgets the library's own hold on
// the entry: unless the host holds it, the handle the library sent to was
// closed, and the library may open it anew and send its block again.
void set_pad(int index, const sdl_double_joystick &js)
{
    if (!js.host_opened && effects.last_sent_handle == sdl->handle(index))
        pad_gone_since_send = true;
    sdl->set_joystick(index, &js);
}

// The pad and device of a host that has its DualSense open and its audio up.
void restore_world()
{
    sdl_double_joystick pad = sdl_double_ps5_pad(100);
    pad.host_opened = 1;
    set_pad(0, pad);
    sdl_double_joystick nothing = sdl_double_ps5_pad(101);
    nothing.is_game_controller = 0;
    nothing.type = SDL_CONTROLLER_TYPE_UNKNOWN;
    nothing.attached = 0;
    set_pad(1, nothing);
    sdl->set_num_joysticks(1);
    pad_attached[0] = true;
    pad_attached[1] = false;
    sdl_double_audio_device device = sdl_double_audio_default(device_names[0]);
    sdl->set_audio_device(0, &device);
    sdl_double_audio_device none = sdl_double_audio_default(nullptr);
    for (int i = 1; i < 4; ++i)
        sdl->set_audio_device(i, &none);
    sdl->set_num_audio_devices(1);
    sdl->set_init_mask(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS |
                       SDL_INIT_AUDIO);
    sdl->set_init_result(0);
    sdl->set_effect_default_result(0);
}

// ------------------------------------------------------------------ reporting

struct step_record {
    int code;
    uint64_t value[4];
};

std::vector<step_record> steps;  // of the current input

void dump_state()
{
    fprintf(stderr, "state: controller_api_state=%d handle=%p rescan_countdown=%d shut_down=%d\n",
            controller.api_state, (void *)controller.handle.load(), controller.rescan_countdown,
            controller.shut_down.load());
    fprintf(stderr,
            "  audio_api_state=%d audio_device=%u output_rate=%g open_retry_countdown=%d "
            "stats_commit_count=%d\n",
            stream.api_state, stream.device.load(), (double)stream.output_rate, stream.open_retry_countdown,
            stream.stats_commit_count);
    fprintf(stderr, "  hd=%d speaker=%d volume=%d headphone=%d intensity=%d tick=%u\n",
            haptics.enabled.load(), speaker.enabled, speaker.volume, speaker.headphone, effects.intensity,
            test_tick);
    fprintf(stderr, "  ring write=%d read=%d resample_position=%g previous_sample=%g\n",
            speaker_queue.write_index.load(), speaker_queue.read_index.load(), (double)speaker_queue.resample_position,
            (double)speaker_queue.previous_sample);
    fprintf(stderr, "  rumble end=%u a0=%d a1=%d\n  block:", effects.rumble_end_tick,
            effects.rumble_strength_a0, effects.rumble_strength_a1);
    const uint8_t *block = (const uint8_t *)&effects.block;
    for (int i = 0; i < effects_block_size; ++i)
        fprintf(stderr, " %02x", block[i]);
    fprintf(stderr, "\n");
    for (int i = 0; i < haptic_voice_count; ++i) {
        const haptic_voice &v = haptics.voices[i];
        if (v.active != 0)
            fprintf(stderr,
                    "  voice %d: side=%d wave=%d phase=%g step=%g amp=%g env=%g decay=%g "
                    "remaining=%d length=%d\n",
                    i, v.side_mask, v.waveform, (double)v.phase, (double)v.phase_step,
                    (double)v.amplitude, (double)v.envelope, (double)v.decay, v.remaining,
                    v.length);
    }
    for (int i = 0; i < haptic_loop_count; ++i) {
        const haptic_loop &l = haptics.loops[i];
        fprintf(stderr, "  loop %d: side=%d phase=%g step=%g target=%g current=%g\n", i,
                l.side_mask, (double)l.phase, (double)l.phase_step, (double)l.target_amplitude,
                (double)l.current_amplitude);
    }
}

const char *step_name(int code)
{
    if (code >= 0 && code < step_mixer)
        return exports[code].name;
    static const char *const others[] = {"mixer", "world", "tick", "memory", "commits"};
    return code < step_code_count ? others[code - step_mixer] : "?";
}

[[noreturn]] void broken(const char *format, ...)
{
    fprintf(stderr, "\n*** guest boundary rule broken: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\nsteps of this input (the last one broke it):\n");
    for (const step_record &s : steps)
        fprintf(stderr, "  %-20s %016llx %016llx %016llx %016llx\n", step_name(s.code),
                (unsigned long long)s.value[0], (unsigned long long)s.value[1],
                (unsigned long long)s.value[2], (unsigned long long)s.value[3]);
    dump_state();
    abort();
}

#define RULE(cond, ...)          \
    do {                         \
        if (!(cond))             \
            broken(__VA_ARGS__); \
    } while (0)

// ------------------------------------------------------------------ the rules

// What the block may hold, sent or in memory: the bytes nobody writes are 0
// and every byte that is written holds one of the values it can be given.
void check_block(const uint8_t *b, const char *which)
{
    static const int never_written[] = {6, 8, 9, 32, 33, 34, 35, 36, 37, 39, 40, 41, 42, 43};
    for (int i : never_written)
        RULE(b[i] == 0, "%s: byte %d is %#x, nobody writes it", which, i, b[i]);
    RULE(b[0] == 0x0C || b[0] == 0x0F || b[0] == 0xBC || b[0] == 0xBF, "%s: byte 0 is %#x",
         which, b[0]);
    RULE(b[1] == 0, "%s: byte 1 is %#x (the colour goes through SDL's LED state)", which, b[1]);
    RULE(b[38] == 0 || b[38] == 0x04, "%s: byte 38 is %#x", which, b[38]);
    RULE(((b[0] & 0x03) == 0x03) == (b[38] == 0x04) && (b[0] & 0x03) != 0x01 &&
             (b[0] & 0x03) != 0x02,
         "%s: rumble bits of bytes 0 and 38 disagree (%#x, %#x)", which, b[0], b[38]);
    RULE((b[0] & 0x03) != 0 || (b[2] == 0 && b[3] == 0), "%s: motors %#x %#x without rumble",
         which, b[2], b[3]);
    RULE(b[4] == 0 || b[4] == 0x7C, "%s: byte 4 is %#x", which, b[4]);
    RULE(b[5] == 0 || b[5] == 0x64, "%s: byte 5 is %#x", which, b[5]);
    RULE(b[7] == 0 || b[7] == 0x30, "%s: byte 7 is %#x", which, b[7]);
    for (int area : {10, 21}) {
        uint8_t mode = b[area];
        RULE(mode == 1 || mode == 2 || mode == 5 || mode == 6, "%s: trigger mode %d at byte %d",
             which, mode, area);
        for (int k = 4; k < 11; ++k)
            RULE(b[area + k] == 0, "%s: trigger byte %d is %#x", which, area + k, b[area + k]);
        if (mode == 5)
            RULE(b[area + 1] == 0 && b[area + 2] == 0 && b[area + 3] == 0,
                 "%s: parameters left in a no-effect area at byte %d", which, area);
        if (mode == 1)
            RULE(b[area + 3] == 0, "%s: mode 1 with a third parameter at byte %d", which, area);
    }
}

bool in_unit_range(float x)
{
    return x >= 0.0f && x <= 1.0f;  // false for NaN
}

void check_voices_and_loops()
{
    for (int i = 0; i < haptic_voice_count; ++i) {
        const haptic_voice &v = haptics.voices[i];
        RULE(v.active == 0 || v.active == 1, "voice %d: active=%d", i, v.active);
        if (v.active == 0)
            continue;
        RULE(v.side_mask >= 0 && v.side_mask <= 3, "voice %d: side mask %d", i, v.side_mask);
        RULE(v.waveform >= 0 && v.waveform <= 255, "voice %d: waveform %d", i, v.waveform);
        RULE(v.phase >= 0.0f && v.phase <= two_pi, "voice %d: phase %g", i, (double)v.phase);
        RULE(v.phase_step > 0.0f && v.phase_step < two_pi, "voice %d: phase step %g", i,
             (double)v.phase_step);
        RULE(in_unit_range(v.amplitude), "voice %d: amplitude %g", i, (double)v.amplitude);
        RULE(in_unit_range(v.envelope), "voice %d: envelope %g", i, (double)v.envelope);
        RULE(v.decay > 0.0f && v.decay <= 1.0f, "voice %d: decay %g", i, (double)v.decay);
        RULE(v.remaining >= 1 && v.remaining <= v.length, "voice %d: remaining %d of %d", i,
             v.remaining, v.length);
        RULE(in_unit_range(v.noise_coeff), "voice %d: noise coefficient %g", i,
             (double)v.noise_coeff);
        RULE(fabsf(v.noise_lowpass) <= 1.0f, "voice %d: noise filter memory %g", i,
             (double)v.noise_lowpass);
    }
    for (int i = 0; i < haptic_loop_count; ++i) {
        const haptic_loop &l = haptics.loops[i];
        RULE(l.side_mask >= 0 && l.side_mask <= 3, "loop %d: side mask %d", i, l.side_mask);
        RULE(in_unit_range(l.target_amplitude) && in_unit_range(l.current_amplitude),
             "loop %d: level %g toward %g", i, (double)l.current_amplitude,
             (double)l.target_amplitude);
        // A loop above the stream rate steps more than 2 pi per frame and its
        // phase is folded back only once a frame, so it is not kept in
        // 0..2 pi; it has to stay a number.
        RULE(isfinite(l.phase) && l.phase >= 0.0f, "loop %d: phase %g", i, (double)l.phase);
        RULE(l.phase_step >= 0.0f && isfinite(l.phase_step), "loop %d: phase step %g", i,
             (double)l.phase_step);
    }
}

int pad_index(SDL_GameController *handle)
{
    for (int i = 0; i < 2; ++i)
        if (handle == sdl->handle(i))
            return i;
    return -1;
}

// New records of the double since the last step: the blocks sent, the rumble
// stops, and the devices opened and closed.
void check_new_records(bool commit)
{
    int sent_blocks = sdl->effect_count();
    RULE(sent_blocks - seen_effects <= (commit ? 1 : 0), "%d blocks sent in one %s",
         sent_blocks - seen_effects, commit ? "commit" : "call that is no commit");
    for (; seen_effects < sent_blocks; ++seen_effects) {
        sdl_double_effect sent;
        RULE(sdl->effect_get(seen_effects, &sent) == 0, "effect record %d lost", seen_effects);
        int pad = pad_index(sent.handle);
        RULE(pad >= 0 && pad_attached[pad], "block sent to %p, not an attached pad",
             (void *)sent.handle);
        RULE(sent.size == effects_block_size && sent.copied == effects_block_size,
             "block of %d bytes sent", sent.size);
        check_block(sent.data, "sent block");
        RULE(memcmp(sent.data, &effects.block, effects_block_size) == 0,
             "the block sent is not the block in memory");
    }
    // SDL's rumble is the game's: the library never calls it.
    int rumbles = sdl->rumble_count();
    RULE(rumbles == seen_rumbles, "%d calls of SDL's rumble", rumbles - seen_rumbles);
    int opens = sdl->open_count();
    RULE(commit || opens == seen_opens, "a device opened outside a commit");
    for (; seen_opens < opens; ++seen_opens) {
        sdl_double_open open;
        RULE(sdl->open_get(seen_opens, &open) == 0, "open record lost");
        // 4 channels; 1 or 2 only for the speaker feed alone, on an output
        // with that count of its own.
        bool feed_only = PLATFORM_SOUND_SERVER_PROFILES && speaker.enabled != 0 &&
                         (open.desired.channels == 1 || open.desired.channels == 2);
        RULE(open.iscapture == 0 && open.allowed_changes == SDL_AUDIO_ALLOW_CHANNELS_CHANGE &&
                 (open.desired.channels == 4 || feed_only) && open.desired.freq == 48000 &&
                 open.desired.format == AUDIO_F32LSB && open.desired.samples == 256 &&
                 open.desired.callback == mixer_callback && open.desired.userdata == nullptr,
             "device '%s' opened with other settings", open.device);
        if (open.result != 0)
            devices_open.push_back(open.result);
    }
    int closes = sdl->close_count();
    RULE(commit || closes == seen_closes, "a device closed outside a commit");
    for (; seen_closes < closes; ++seen_closes) {
        SDL_AudioDeviceID id;
        RULE(sdl->close_get(seen_closes, &id) == 0, "close record lost");
        bool found = false;
        for (size_t i = 0; i < devices_open.size() && !found; ++i) {
            if (devices_open[i] == id) {
                devices_open.erase(devices_open.begin() + (long)i);
                found = true;
            }
        }
        RULE(found, "device %u closed that was not open", id);
    }
    SDL_AudioDeviceID device = stream.device.load();
    RULE(devices_open.size() <= 1, "%zu devices open at once", devices_open.size());
    RULE(device == 0 ? devices_open.empty()
                     : devices_open.size() == 1 && devices_open[0] == device,
         "audio_device %u, devices open %zu", device, devices_open.size());
}

// What holds between any two steps.
void check_state(const char *after)
{
    RULE(test_lock_depth == 0, "audio lock still held after %s", after);
    if (controller.handle.load() == nullptr || controller.handle.load() != effects.last_sent_handle)
        pad_gone_since_send = true;
    RULE(controller.shut_down.load() == 0, "shut down after %s without a quit", after);
    int32_t w = speaker_queue.write_index.load();
    int32_t r = speaker_queue.read_index.load();
    RULE(w >= 0 && w < speaker_ring_size && r >= 0 && r < speaker_ring_size,
         "ring indices %d %d", w, r);
    RULE(ring_queued(w, r) <= ring_trim_threshold, "%d samples queued after %s",
         ring_queued(w, r), after);
    RULE(isfinite(speaker_queue.resample_position) && speaker_queue.resample_position >= -1.0f,
         "resample position %g after %s", (double)speaker_queue.resample_position, after);
    RULE(speaker_queue.previous_sample >= -32768.0f && speaker_queue.previous_sample <= 32767.0f, "previous sample %g",
         (double)speaker_queue.previous_sample);
    if (effects.block_ready) {
        check_block((const uint8_t *)&effects.block, "effects_block");
    } else {
        static const effects_area zero{};
        RULE(memcmp(&effects.block, &zero, sizeof zero) == 0, "block written before first use");
    }
    RULE(effects.intensity >= 0 && effects.intensity <= 100, "intensity %d", effects.intensity);
    RULE(speaker.volume >= 0 && speaker.volume <= 100, "speaker volume %d", speaker.volume);
    RULE((haptics.enabled.load() | speaker.enabled | speaker.headphone) <= 1 && haptics.enabled.load() >= 0 &&
             speaker.enabled >= 0 && speaker.headphone >= 0,
         "flags %d %d %d", haptics.enabled.load(), speaker.enabled, speaker.headphone);
    RULE(in_unit_range(speaker.gain) || speaker.enabled == 0, "speaker gain %g",
         (double)speaker.gain);
    RULE(effects.rumble_strength_a0 >= 0 && effects.rumble_strength_a0 <= 65535 && effects.rumble_strength_a1 >= 0 &&
             effects.rumble_strength_a1 <= 65535,
         "rumble strengths %d %d", effects.rumble_strength_a0, effects.rumble_strength_a1);
    RULE(in_unit_range(mixer.peak_left.load()) && in_unit_range(mixer.peak_right.load()) &&
             in_unit_range(speaker.peak),
         "peaks %g %g %g", (double)mixer.peak_left.load(), (double)mixer.peak_right.load(),
         (double)speaker.peak);
    RULE(stream.output_rate > 0.0f && isfinite(stream.output_rate), "output rate %g", (double)stream.output_rate);
    check_voices_and_loops();
}

// ------------------------------------------------------------------ the steps

struct snapshot {
    SDL_AudioDeviceID device;
    int32_t write_index, read_index;
    float resample_position, previous_sample;
    int32_t batches, events, callbacks, intensity;
    bool speaker_playing;
    uint32_t noise_state;
    haptic_voice voices[haptic_voice_count];
    haptic_loop loops[haptic_loop_count];
    bool block_ready;
    effects_area block;
    SDL_GameController *last_handle;
    bool last_valid;
    effects_area last_block;
    uint32_t last_offer_tick;
    bool last_offer_refused;
};

snapshot take_snapshot()
{
    snapshot s;
    memset(&s, 0, sizeof s);
    s.device = stream.device.load();
    s.write_index = speaker_queue.write_index.load();
    s.read_index = speaker_queue.read_index.load();
    s.resample_position = speaker_queue.resample_position;
    s.previous_sample = speaker_queue.previous_sample;
    s.batches = speaker.batch_count;
    s.events = haptics.event_count;
    s.callbacks = mixer.callback_count.load();
    s.intensity = effects.intensity;
    s.speaker_playing = mixer.speaker_playing;
    s.noise_state = mixer.noise_rng_state;
    memcpy(s.voices, haptics.voices, sizeof s.voices);
    memcpy(s.loops, haptics.loops, sizeof s.loops);
    s.block_ready = effects.block_ready;
    s.block = effects.block;
    s.last_handle = effects.last_sent_handle;
    s.last_valid = effects.last_sent_valid;
    s.last_block = effects.last_sent_block;
    s.last_offer_tick = effects.last_offer_tick;
    s.last_offer_refused = effects.last_offer_refused;
    return s;
}

bool same_voices_and_loops(const snapshot &s)
{
    return memcmp(s.voices, haptics.voices, sizeof s.voices) == 0 &&
           memcmp(s.loops, haptics.loops, sizeof s.loops) == 0;
}

bool same_ring(const snapshot &s)
{
    return s.write_index == speaker_queue.write_index.load() && s.read_index == speaker_queue.read_index.load() &&
           memcmp(&s.resample_position, &speaker_queue.resample_position, sizeof(float)) == 0 &&
           memcmp(&s.previous_sample, &speaker_queue.previous_sample, sizeof(float)) == 0;
}

void call_export(int code, bool null_memory, const uint64_t value[4])
{
    guest_context before = background;
    for (int i = 0; i < 4; ++i)
        before.gpr[reg_a0 + i] = value[i];
    *ctx = before;
    snapshot s = take_snapshot();
    // Only the speaker push may touch guest memory; the others get none.
    uint8_t *memory = code == step_speaker_push || !null_memory ? rdram : nullptr;
    exports[code].fn(memory, ctx);

    const char *name = exports[code].name;
    bool query = code == step_is_connected || code == step_haptics_available ||
                 code == step_speaker_available;
    for (int i = 0; i < 32; ++i)
        RULE((query && i == reg_v0) || ctx->gpr[i] == before.gpr[i],
             "%s changed register %d from %016llx to %016llx", name, i,
             (unsigned long long)before.gpr[i], (unsigned long long)ctx->gpr[i]);
    uint64_t v0 = ctx->gpr[reg_v0];
    if (query)
        RULE(v0 <= 1, "%s answered %016llx", name, (unsigned long long)v0);
    if (code != step_set_trigger && code != step_set_lightbar && code != step_commit)
        RULE(s.block_ready == effects.block_ready &&
                 memcmp(&s.block, &effects.block, sizeof s.block) == 0,
             "%s changed the effects block", name);

    uint32_t a0 = (uint32_t)value[0], a1 = (uint32_t)value[1], a2 = (uint32_t)value[2],
             a3 = (uint32_t)value[3];
    switch (code) {
    case step_is_connected:
        RULE(v0 == (controller.handle.load() != nullptr ? 1u : 0u),
             "ds_is_connected answered %llu with handle %p", (unsigned long long)v0,
             (void *)controller.handle.load());
        break;
    case step_haptics_available:
        RULE(v0 == (haptics.enabled.load() != 0 && s.device != 0 && stream.output_channels >= 4 ? 1u : 0u),
             "ds_haptics_available answered %llu", (unsigned long long)v0);
        break;
    case step_speaker_available:
        RULE(v0 == (speaker.enabled != 0 && s.device != 0 ? 1u : 0u),
             "ds_speaker_available answered %llu", (unsigned long long)v0);
        break;
    case step_haptic: {
        bool starts = s.device != 0 && stream.output_channels >= 4 && (int32_t)a3 > 0 &&
                      (a2 & 0xFF) != 0 && s.intensity != 0;
        RULE(haptics.event_count == s.events + (starts ? 1 : 0),
             "ds_haptic counted %d events where %d were due", haptics.event_count - s.events,
             starts ? 1 : 0);
        if (!starts)
            RULE(same_voices_and_loops(s), "a ds_haptic that cannot play changed the voices");
        else
            RULE(memcmp(s.loops, haptics.loops, sizeof s.loops) == 0,
                 "ds_haptic changed a loop");
        break;
    }
    case step_haptic_loop:
        if (a0 > 3)
            RULE(same_voices_and_loops(s), "ds_haptic_loop with index %u changed something", a0);
        else
            RULE(memcmp(s.voices, haptics.voices, sizeof s.voices) == 0,
                 "ds_haptic_loop changed a voice");
        break;
    case step_speaker_push: {
        int32_t count = (int32_t)a1;
        bool allowed = speaker.enabled != 0 && s.device != 0 && count >= 1 && count <= 4096 &&
                    (int32_t)a2 >= 8000 && (a0 & 0x80000000u) != 0 &&
                    (uint64_t)a0 + 4u * (uint64_t)count <= 0xA0000000u;
        bool accepted = speaker.batch_count != s.batches;
        RULE(!accepted || allowed, "batch at %#x, %d frames, %d Hz accepted", a0, count,
             (int32_t)a2);
        // A batch at a word-aligned address inside guest memory has every
        // byte it reads inside guest memory too: it must be taken.
        RULE(accepted || !allowed || (a0 & 3u) != 0, "batch at %#x, %d frames, %d Hz refused", a0,
             count, (int32_t)a2);
        if (accepted)
            RULE(speaker.batch_count == s.batches + 1, "one batch counted %d times",
                 speaker.batch_count - s.batches);
        else
            RULE(same_ring(s), "a refused batch changed the ring or the resampler");
        break;
    }
    case step_commit: {
        int sent = sdl->effect_count() - seen_effects;
        if (sent > 0) {
            bool same_pad = effects.last_sent_handle == s.last_handle && !pad_gone_since_send;
            bool a_second_on = test_tick - s.last_offer_tick >= 1000u;
            RULE(effects.block_wanted, "a block went out before a mod set anything");
            // Unchanged: only while the library's rumble runs, a second on.
            RULE(!same_pad || !s.last_valid ||
                     memcmp(&effects.block, &s.last_block, sizeof s.last_block) != 0 ||
                     ((effects.block.valid_flags2 & flags2_rumble) != 0 && a_second_on),
                 "an unchanged block was sent again to a pad that never went away");
            // After a refusal: not before a second has passed.
            RULE(!same_pad || !s.last_offer_refused || a_second_on,
                 "a refused block was offered again within a second");
            pad_gone_since_send = false;
        }
        break;
    }
    default:
        (void)a1;
        break;
    }
    if (code != step_commit)
        RULE(stream.device.load() == s.device, "%s opened or closed the stream", name);
    check_new_records(code == step_commit);
    check_state(name);
}

void run_mixer(reader &in)
{
    uint8_t mode = in.u8();
    int len;
    switch (mode & 7) {
    case 0:
    case 1:
        len = in.u8();  // mostly shorter than a frame or a few frames
        break;
    case 2:
    case 3:
        len = in.u16() % (max_mixer_bytes + 1);
        break;
    case 4:
        len = 4096;
        break;
    case 5:
        len = 4100;
        break;
    case 6:
        len = 15;
        break;
    default:
        len = -(int)(in.u16() % 4097);  // SDL never passes one; nothing must happen
        break;
    }
    int calls = 1 + (mode >> 6);
    size_t bytes = len > 0 ? (size_t)len : 0;
    // Only the first len bytes are addressable: AddressSanitizer stops a
    // write past them (any write at all for a length of 0 or less).
    static uint8_t buffer[max_mixer_bytes + 16] __attribute__((aligned(16)));
    for (int call = 0; call < calls; ++call) {
        memset(buffer, 0xA5, sizeof buffer);
        ASAN_POISON_MEMORY_REGION(buffer + bytes, sizeof buffer - bytes);
        snapshot s = take_snapshot();
        int ran = sdl->run_callback(buffer, len);
        ASAN_UNPOISON_MEMORY_REGION(buffer, sizeof buffer);
        if (ran < 0) {
            RULE(mixer.callback_count.load() == s.callbacks, "mixer counted without being called");
            break;
        }
        RULE(mixer.callback_count.load() == s.callbacks + 1, "mixer call counted %d times",
             mixer.callback_count.load() - s.callbacks);
        RULE(speaker_queue.write_index.load() == s.write_index, "the mixer moved the write index");
        int32_t queued_before = ring_queued(s.write_index, s.read_index);
        int32_t queued_after = ring_queued(speaker_queue.write_index.load(), speaker_queue.read_index.load());
        // The stream's layout: 4 channels here (SDL's double plays no
        // pulseaudio driver), or the speaker feed alone in 1 or 2.
        const int channels = stream.output_channels;
        const int frame_bytes = 4 * channels;
        int frames = len >= frame_bytes ? len / frame_bytes : 0;
        RULE(queued_after <= queued_before && queued_before - queued_after <= frames,
             "mixer of %d frames took %d samples", frames, queued_before - queued_after);
        if (channels < 4)
            RULE(same_voices_and_loops(s) && s.noise_state == mixer.noise_rng_state,
                 "the speaker-only layout advanced the haptics");
        if (len < frame_bytes) {
            RULE(same_voices_and_loops(s) && same_ring(s) && s.speaker_playing == mixer.speaker_playing &&
                     s.noise_state == mixer.noise_rng_state,
                 "a %d-byte buffer advanced the mixer", len);
        }
        for (size_t i = (size_t)frames * (size_t)frame_bytes; i < sizeof buffer; ++i)
            RULE(buffer[i] == 0xA5, "byte %zu of a %d-byte buffer written", i, len);
        for (int f = 0; f < frames; ++f) {
            float frame[4];
            memcpy(frame, buffer + frame_bytes * f, (size_t)frame_bytes);
            if (channels >= 2)
                RULE(memcmp(&frame[0], &frame[1], sizeof(float)) == 0,
                     "frame %d: speaker channels differ (%g, %g)", f, (double)frame[0],
                     (double)frame[1]);
            for (int c = 0; c < channels; ++c)
                RULE(frame[c] >= -1.0f && frame[c] <= 1.0f, "frame %d channel %d is %g", f, c + 1,
                     (double)frame[c]);
        }
        check_state("mixer");
    }
}

void change_world(reader &in, uint64_t *record)
{
    uint8_t what = in.u8();
    uint8_t how = in.u8();
    record[0] = what % 10;
    record[1] = how;
    switch (what % 10) {
    case 0: {  // the pad is unplugged: gone from SDL's list, its handle detached
        sdl_double_joystick gone = sdl_double_ps5_pad(100);
        gone.is_game_controller = 0;
        gone.host_opened = 1;
        gone.attached = 0;
        set_pad(0, gone);
        sdl->set_num_joysticks(how & 1 ? 0 : 2);
        pad_attached[0] = false;
        break;
    }
    case 1: {  // and back, opened by the host or waiting to be opened
        sdl_double_joystick pad = sdl_double_ps5_pad(100);
        pad.host_opened = how & 1;
        pad.open_ok = (how >> 1) & 1;
        set_pad(0, pad);
        sdl->set_num_joysticks(how & 4 ? 2 : 1);
        pad_attached[0] = true;
        break;
    }
    case 2: {  // another pad (or not a pad) at index 1
        sdl_double_joystick other = sdl_double_ps5_pad(101);
        other.is_game_controller = how & 1;
        other.type = how & 2 ? SDL_CONTROLLER_TYPE_PS5 : SDL_CONTROLLER_TYPE_XBOXONE;
        other.host_opened = (how >> 2) & 1;
        other.open_ok = (how >> 3) & 1;
        set_pad(1, other);
        pad_attached[1] = true;
        sdl->set_num_joysticks(2);
        break;
    }
    case 3:  // the next sends are refused
        for (int i = 0; i < 1 + (how & 3); ++i)
            sdl->push_effect_result(how & 4 ? 1 : -1);
        break;
    case 4:  // the stream stops or pauses under the library
        if (stream.device.load() != 0)
            sdl->set_audio_status(stream.device.load(), (SDL_AudioStatus)(how % 3));
        break;
    case 5: {  // the audio devices change
        int index = (how >> 6) & 1;
        sdl_double_audio_device device = sdl_double_audio_default(
            device_names[how % (sizeof device_names / sizeof device_names[0])]);
        device.channels = (Uint8)device_channels[(how >> 3) & 3];
        device.open_ok = (how & 0x20) == 0;
        device.freq = device_rates[in.u8() % 6];
        sdl->set_audio_device(index, &device);
        sdl->set_num_audio_devices(how & 0x80 ? (how & 0x40 ? -1 : 0) : 1 + index);
        break;
    }
    case 6:  // the host has not started audio, and starting it may fail
        // Only while no stream is open: under an open stream this would be
        // SDL's audio quit, which ends every device and restarts SDL's clock,
        // and the double does neither (the quit is run on real SDL in the
        // integration suite).
        if (stream.device.load() != 0)
            break;
        sdl->set_init_mask(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS);
        sdl->set_init_result(how & 1 ? -1 : 0);
        break;
    case 7: {  // any event but a quit passes the watch untouched
        Uint32 type = (Uint32)how << 8 | in.u8();
        if (type == SDL_QUIT)
            type = SDL_APP_TERMINATING;
        sdl->fire_event(type);
        break;
    }
    case 8:
        if (how & 1)
            sdl->fire_null_event();
        else
            sdl->fire_device_event(how & 2 ? SDL_CONTROLLERDEVICEREMOVED : SDL_JOYDEVICEADDED,
                                   (Sint32)in.u8());
        break;
    default:
        restore_world();
        break;
    }
    check_state("world change");
}

void write_memory(reader &in, uint64_t *record)
{
    uint8_t mode = in.u8();
    uint32_t offset = (uint32_t)(in.u32() % guest_memory_size);
    size_t length = 1 + (size_t)in.u8();
    if (length > guest_memory_size - offset)
        length = guest_memory_size - offset;
    record[0] = offset;
    record[1] = length;
    record[2] = mode;
    protect_memory(rdram + offset, rdram + offset + length, false);
    if (mode & 1) {
        for (size_t i = 0; i < length; ++i)
            rdram[offset + i] = in.u8();
    } else {
        // Full-scale halfwords, the values that stress the resampler most.
        static const uint8_t extremes[4][2] = {{0xFF, 0x7F}, {0x00, 0x80}, {0x01, 0x80}, {0, 0}};
        for (size_t i = 0; i < length; ++i)
            rdram[offset + i] = extremes[(mode >> 1) & 3][(offset + i) & 1];
    }
    protect_memory(rdram + offset, rdram + offset + length, true);
}

void move_tick(reader &in, uint64_t *record)
{
    uint8_t mode = in.u8();
    switch (mode & 3) {
    case 0:
        test_tick += in.u8();
        break;
    case 1:
        test_tick += in.u16();
        break;
    case 2:
        test_tick += in.u32();
        break;
    default:
        test_tick = 0xFFFFFFFFu - in.u8();  // just before the wrap
        break;
    }
    record[0] = test_tick;
}

void run_step(reader &in)
{
    uint8_t op = in.u8();
    int code = (op & 0x1F) % step_code_count;
    step_record record;
    memset(&record, 0, sizeof record);
    record.code = code;
    if (code < step_mixer) {
        for (int i = 0; i < 4; ++i)
            record.value[i] = take_register(in);
        if (code == step_speaker_push && (op & 0x40)) {
            // A batch that ends within 4 bytes either side of the end of
            // guest memory, at any alignment: the edge the acceptance test
            // guards, hard to hit by chance.
            uint32_t count = 1 + (uint32_t)record.value[1] % 4096;
            int32_t past_end = (int32_t)(in.u8() & 7) - 4;
            uint32_t address = 0xA0000000u - 4u * count + (uint32_t)past_end;
            record.value[0] = (record.value[0] & 0xFFFFFFFF00000000ull) | address;
            record.value[1] = (record.value[1] & 0xFFFFFFFF00000000ull) | count;
        }
        steps.push_back(record);
        call_export(code, (op & 0x80) != 0, record.value);
        return;
    }
    size_t at = steps.size();
    steps.push_back(record);
    switch (code) {
    case step_mixer:
        run_mixer(in);
        break;
    case step_world:
        change_world(in, steps[at].value);
        break;
    case step_tick:
        move_tick(in, steps[at].value);
        break;
    case step_memory:
        write_memory(in, steps[at].value);
        break;
    default: {
        int n = 1 + in.u8();
        steps[at].value[0] = (uint64_t)n;
        static const uint64_t none[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i)
            call_export(step_commit, false, none);
        break;
    }
    }
}

uint64_t splitmix(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/padbridge-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    log_dir = buffer.data();
    snprintf(test_own_path, sizeof test_own_path, "%s/padbridge.so", log_dir.c_str());

    sdl = &sdl_double::load();
    sdl->reset();
    restore_world();

    // Mapped as the runtime maps it: a read past the 512 MiB faults. All of it
    // is read-only while the library runs, so a write faults too.
    rdram = guest_memory_map();
    if (rdram == nullptr) {
        perror("guest memory");
        abort();
    }
    protected_begin = rdram;
    protected_end = rdram + guest_memory_size;
    protect_memory(protected_begin, protected_end, true);
    ctx = (guest_context *)malloc(sizeof(guest_context));
    fprintf(stderr, "padbridge fuzz: log in %s\n", log_dir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size, 0};
    steps.clear();
    restore_world();
    uint64_t seed = in.u32();
    for (int i = 0; i < 32; ++i)
        background.gpr[i] = splitmix(&seed);
    for (int n = 0; n < max_steps && in.more(); ++n)
        run_step(in);
    return 0;
}
