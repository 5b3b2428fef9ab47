// Faults in the host's SDL2 and in the surroundings, injected through the SDL
// double: each one ends in the designed fallback, with nothing else changed.
// (The eleven controller functions missing one at a time and SDL2 turning up
// late are in controller_test.cpp; a failing SDL_InitSubSystem and the close
// and reopen of a stopped stream in stream_test.cpp; the log's own failures
// in log_test.cpp.)
#include "unit_fixture.h"

#include "guest_memory.h"

#include <algorithm>
#include <initializer_list>
#include <sys/stat.h>

namespace {

int count_of(const std::vector<std::string> &lines, const std::string &line)
{
    return (int)std::count(lines.begin(), lines.end(), line);
}

bool mentions_any(const std::string &text, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (text.find(name) != std::string::npos)
            return true;
    return false;
}

const char *const missing_audio_line = "ERRO: funcoes de audio do SDL2 nao encontradas";

}  // namespace

class faults : public unit {
protected:
    // A DualSense at `index` that the host holds open; nothing at the other
    // index. Different indices give different handles, as a replugged pad
    // gets a new handle from SDL.
    void plug(int index)
    {
        sdl_double_joystick pad = sdl_double_ps5_pad(100 + index);
        pad.host_opened = 1;
        sdl->set_joystick(index, &pad);
        remove_pad(1 - index);
        sdl->set_num_joysticks(index + 1);
    }

    // Gone from SDL's list, its handle detached.
    void unplug()
    {
        remove_pad(0);
        remove_pad(1);
        sdl->set_num_joysticks(0);
    }

    // Pad, controller audio device, HD mode and the speaker feed on, one
    // commit: the stream is open and the first block went out.
    void everything_up()
    {
        load_sdl();
        plug(0);
        add_audio_device();
        call(ds_haptics_enable, 1);
        call(ds_speaker_config, 1, 60, 0);
        commits(1);
        ASSERT_NE(stream.device.load(), 0u);
        ASSERT_EQ(sdl->effects().size(), 1u);
    }
};

// ---------------------------------------------------------------- SDL2 absent

TEST_F(faults, without_sdl2_every_export_is_a_quiet_no_op)
{
    call(ds_haptics_enable, 1);
    call(ds_speaker_config, 1, 60, 0);
    call(ds_set_lightbar, 1, 2, 3, 1);
    call(ds_rumble, 30000, 30000, 500);
    commits(300);  // attempts would fall on commits 1, 122 and 243
    call(ds_haptic, 3, 200, 0x0164, 50);
    guest_memory_block memory;
    ctx.gpr[reg_a0] = 0x80000000;
    ctx.gpr[reg_a1] = 64;
    ctx.gpr[reg_a2] = 48000;
    ds_speaker_push(memory.bytes, &ctx);
    for (export_fn fn : {ds_is_connected, ds_haptics_available, ds_speaker_available})
        EXPECT_EQ(query(fn), 0u);
    EXPECT_EQ(controller.api_state, -1);
    EXPECT_EQ(stream.api_state, 0);  // no attempt without a controller
    EXPECT_EQ(haptics.event_count, 0);
    EXPECT_EQ(speaker.batch_count, 0);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "modo de vibracao: HD",
                                  "radio: ligado, volume 60, saida alto-falante",
                              }));
}

// ---------------------------------------------------------------- audio functions missing

struct missing_audio_case {
    const char *function;
    bool controller_binds;  // SDL_WasInit is in both tables
};

class missing_audio_function : public faults,
                               public ::testing::WithParamInterface<missing_audio_case> {};

TEST_P(missing_audio_function, no_stream_ever_but_effects_go_on)
{
    load_sdl(std::string("omit_") + GetParam().function);
    plug(0);
    add_audio_device();
    call(ds_haptics_enable, 1);
    call(ds_speaker_config, 1, 60, 0);
    call(ds_set_trigger, 0, 1, 0x00140A);
    commits(1);

    if (!GetParam().controller_binds) {
        // No controller, so no attempt: the audio table is never looked at.
        commits(300);
        EXPECT_EQ(controller.api_state, -1);
        EXPECT_EQ(stream.api_state, 0);
        EXPECT_EQ(sdl->log_lines(), 0);
        EXPECT_EQ(count_of(log_messages(), missing_audio_line), 0);
        return;
    }

    EXPECT_EQ(stream.api_state, -1);
    EXPECT_EQ(count_of(log_messages(), missing_audio_line), 1);
    EXPECT_FALSE(mentions_any(sdl->log_text(),
                              {"SDL_WasInit(0x10)", "SDL_InitSubSystem", "SDL_GetNumAudioDevices",
                               "SDL_GetAudioDeviceName", "SDL_OpenAudioDevice",
                               "SDL_PauseAudioDevice", "SDL_CloseAudioDevice",
                               "SDL_GetAudioDeviceStatus"}))
        << sdl->log_text();

    // The block goes out all the same, without the routing bits.
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x0C);
    EXPECT_EQ(sent[0][11], 10);
    EXPECT_TRUE(sdl->rumbles().empty());  // the rumble stop belongs to a stream

    EXPECT_EQ(query(ds_haptics_available), 0u);
    EXPECT_EQ(query(ds_speaker_available), 0u);
    call(ds_haptic, 3, 200, 0x0164, 50);
    EXPECT_EQ(haptics.event_count, 0);

    // Attempts keep their cadence and log again; the lookup is not repeated.
    commits(120);
    EXPECT_EQ(count_of(log_messages(), missing_audio_line), 1);
    commits(1);
    EXPECT_EQ(count_of(log_messages(), missing_audio_line), 2);
    EXPECT_EQ(stream.api_state, -1);
    call(ds_set_trigger, 0, 1, 0x00140B);
    commits(1);
    EXPECT_EQ(sent_blocks().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    each_of_the_eight, missing_audio_function,
    ::testing::Values(missing_audio_case{"SDL_WasInit", false},
                      missing_audio_case{"SDL_InitSubSystem", true},
                      missing_audio_case{"SDL_GetNumAudioDevices", true},
                      missing_audio_case{"SDL_GetAudioDeviceName", true},
                      missing_audio_case{"SDL_OpenAudioDevice", true},
                      missing_audio_case{"SDL_PauseAudioDevice", true},
                      missing_audio_case{"SDL_CloseAudioDevice", true},
                      missing_audio_case{"SDL_GetAudioDeviceStatus", true}),
    [](const ::testing::TestParamInfo<missing_audio_case> &info) {
        return std::string(info.param.function);
    });

// ---------------------------------------------------------------- sends refused

TEST_F(faults, refused_sends_retry_with_each_commits_block_against_the_last_accepted)
{
    load_sdl();
    plug(0);
    // Each refusal holds the next offer back a second.
    test_tick = 1000;
    call(ds_set_trigger, 0, 1, 0x000101);
    commits(1);  // block A, accepted
    sdl->push_effect_result(-1);
    sdl->push_effect_result(-1);
    call(ds_set_trigger, 0, 1, 0x000202);
    commits(1);  // block B, refused
    call(ds_set_trigger, 0, 1, 0x000303);
    commits(1);  // not offered: a second has not passed
    test_tick = 2000;
    commits(1);  // block C, refused
    test_tick = 3000;
    commits(1);  // block C again, accepted
    commits(1);  // unchanged: nothing
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1][11], 2);
    EXPECT_EQ(sent[2][11], 3);
    EXPECT_EQ(sent[3], sent[2]);

    // Refused, then back to what the pad last accepted: nothing to send.
    sdl->push_effect_result(-1);
    call(ds_set_trigger, 0, 1, 0x000404);
    commits(1);
    call(ds_set_trigger, 0, 1, 0x000303);
    test_tick = 5000;
    commits(2);
    EXPECT_EQ(sent_blocks().size(), 5u);
}

// ---------------------------------------------------------------- a flapping pad

TEST_F(faults, flapping_pad_is_found_again_on_the_scan_cadence_and_gets_the_block_once)
{
    everything_up();
    const SDL_AudioDeviceID device = stream.device.load();
    const size_t rumbles = sdl->rumbles().size();
    int index = 0;
    uint8_t colour = 0;

    // How many commits the pad stays away after the one that finds it gone.
    for (int away : {1, 60, 61, 62, 200}) {
        SCOPED_TRACE("away for " + std::to_string(away) + " commits");
        size_t sent_before = sdl->effects().size();
        unplug();
        call(ds_set_trigger, 0, 1, ++colour);  // changed while the pad is gone
        std::vector<int> scans;
        int found_at = 0;
        for (int n = 1; n <= 400 && found_at == 0; ++n) {
            sdl->log_clear();
            commits(1);
            if (sdl->log_text().find("SDL_NumJoysticks") != std::string::npos)
                scans.push_back(n);
            if (sdl->effects().size() > sent_before)
                found_at = n;
            if (n == away) {
                index = 1 - index;  // back, under a new handle
                plug(index);
            }
        }
        // Commit 1 notices the loss and scans at once; then every 61st.
        int expected = 1 + 61 * ((away + 60) / 61);
        EXPECT_EQ(found_at, expected);
        std::vector<int> expected_scans;
        for (int n = 1; n <= expected; n += 61)
            expected_scans.push_back(n);
        EXPECT_EQ(scans, expected_scans);

        std::vector<sdl_double_effect> sent = sdl->effects();
        ASSERT_EQ(sent.size(), sent_before + 1);
        EXPECT_EQ(sent.back().handle, sdl->handle(index));
        EXPECT_EQ(memcmp(sent.back().data, &effects.block, 47), 0);
        EXPECT_EQ(sent.back().data[11], colour);
        // The stream was never touched: no close, no second rumble stop.
        EXPECT_EQ(stream.device.load(), device);
        EXPECT_EQ(query(ds_haptics_available), 1u);
    }
    EXPECT_TRUE(sdl->closes().empty());
    EXPECT_EQ(sdl->rumbles().size(), rumbles);
    for (const sdl_double_effect &effect : sdl->effects())
        EXPECT_EQ(effect.result, 0) << "a block went to a pad that was gone";
}

// ---------------------------------------------------------------- the stream stops under us

// The close and the reopen themselves are in stream_test.cpp; here, what the
// feed and the voices do meanwhile.
TEST_F(faults, while_a_stopped_stream_is_down_the_feed_is_unrouted_and_batches_dropped)
{
    everything_up();
    guest_memory_block memory;
    auto push = [&] {
        ctx.gpr[reg_a0] = 0x80000000;
        ctx.gpr[reg_a1] = 64;
        ctx.gpr[reg_a2] = 48000;
        ds_speaker_push(memory.bytes, &ctx);
    };
    push();
    ASSERT_EQ(speaker.batch_count, 1);
    ASSERT_EQ(sent_blocks().back()[0], 0xBC);
    const int32_t queued = ring_queued(speaker_queue.write_index.load(), speaker_queue.read_index.load());

    ASSERT_EQ(sdl->set_audio_status(stream.device.load(), SDL_AUDIO_STOPPED), 0);
    commits(1);
    ASSERT_EQ(stream.device.load(), 0u);
    std::vector<block_bytes> sent = sent_blocks();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back()[0], 0x0C);  // routing bits off in the closing commit
    EXPECT_EQ(sent.back()[4], 0x7C);  // the routing bytes stay as they were
    EXPECT_EQ(sent.back()[7], 0x30);
    EXPECT_EQ(query(ds_speaker_available), 0u);
    push();
    call(ds_haptic, 3, 200, 0x0164, 50);
    commits(60);
    EXPECT_EQ(speaker.batch_count, 1);
    EXPECT_EQ(haptics.event_count, 0);
    EXPECT_EQ(ring_queued(speaker_queue.write_index.load(), speaker_queue.read_index.load()), queued);
    EXPECT_EQ(sent_blocks().size(), 2u);

    commits(60);  // the 120th commit after the closing one opens again
    ASSERT_NE(stream.device.load(), 0u);
    EXPECT_EQ(sent_blocks().back()[0], 0xBC);
    EXPECT_EQ(query(ds_speaker_available), 1u);
    push();
    EXPECT_EQ(speaker.batch_count, 2);
}

// ---------------------------------------------------------------- a log that cannot be written

class unwritable_log : public faults, public ::testing::WithParamInterface<const char *> {};

TEST_P(unwritable_log, costs_the_lines_and_nothing_else)
{
    // Root writes through file permissions, so the log is made impossible
    // by the file system's shape instead.
    std::string blocker = dir + "/" + GetParam();
    if (std::string(GetParam()) == "padbridge.log")
        ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);  // the log's name is taken by a folder
    else
        fclose(fopen(blocker.c_str(), "w"));  // the library's "folder" is a file
    if (std::string(GetParam()) != "padbridge.log")
        snprintf(test_own_path, sizeof test_own_path, "%s/padbridge.so", blocker.c_str());

    everything_up();
    call(ds_haptic, 3, 200, 0x0164, 50);
    EXPECT_EQ(haptics.event_count, 1);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(sdl->run_callback(buffer.data(), (int)buffer.size()), 0);
    EXPECT_EQ(mixer.callback_count.load(), 1);
    commits(500);  // statistics lines every 120 commits, all lost
    EXPECT_EQ(query(ds_haptics_available), 1u);
    EXPECT_EQ(sdl->effects().size(), 1u);

    struct stat info;
    EXPECT_FALSE(stat((dir + "/padbridge.log").c_str(), &info) == 0 && S_ISREG(info.st_mode));
    EXPECT_NE(stat((blocker + "/padbridge.log").c_str(), &info), 0);
}

INSTANTIATE_TEST_SUITE_P(shapes, unwritable_log,
                         ::testing::Values("padbridge.log", "not-a-folder"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "padbridge.log"
                                        ? std::string("log_name_is_a_folder")
                                        : std::string("library_folder_is_a_file");
                         });
