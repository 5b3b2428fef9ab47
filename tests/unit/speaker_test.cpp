// The speaker feed: settings, the acceptance of guest batches, the resampler
// and its ring, and the routing bytes that the commit adds for it.
#include "unit_fixture.h"

#include "guest_memory.h"

#include <initializer_list>
#include <math.h>
#include <stdint.h>

namespace {

// Guest memory mapped as the runtime maps it: 512 MiB, with nothing readable
// after it, so any read past its end faults.
struct guest_memory : guest_memory_block {
    static const size_t size = guest_memory_size;

    void halfword(uint32_t address, int16_t value) { guest_write_halfword(bytes, address, value); }

    void frame(uint32_t address, int16_t first, int16_t second)
    {
        halfword(address, first);
        halfword(address + 2u, second);
    }

    void frames(uint32_t address, int count, int16_t first, int16_t second)
    {
        for (int k = 0; k < count; ++k)
            frame(address + 4u * (uint32_t)k, first, second);
    }
};

float mono(int16_t first, int16_t second)
{
    return ((float)first + (float)second) * 0.5f;
}

// One output sample, in the resampler's operation order.
float resampled(float s0, float s1, float frac, float gain)
{
    float v = (s1 - s0) * frac;
    v = v + s0;
    v = v * 0x1p-15f;
    return v * gain;
}

float gain_for(int volume)
{
    return (float)(volume * volume) / 10000.0f;
}

int32_t queued_now()
{
    return ring_queued(::speaker_queue.write_index.load(), ::speaker_queue.read_index.load());
}

// The sample written `back` slots before the write index (1 = the newest).
float newest(int back)
{
    return ::speaker_queue.ring[(::speaker_queue.write_index.load() - back + speaker_ring_size) % speaker_ring_size];
}

// Everything a refused batch must leave as it was.
struct feed_state {
    int32_t write_index, read_index, batches, lock_enters;
    float position, previous, peak;

    static feed_state now()
    {
        return {::speaker_queue.write_index.load(), ::speaker_queue.read_index.load(), ::speaker.batch_count,
                test_lock_enters, ::speaker_queue.resample_position, ::speaker_queue.previous_sample, ::speaker.peak};
    }

    bool operator==(const feed_state &o) const
    {
        return write_index == o.write_index && read_index == o.read_index &&
               batches == o.batches && lock_enters == o.lock_enters &&
               memcmp(&position, &o.position, sizeof position) == 0 &&
               memcmp(&previous, &o.previous, sizeof previous) == 0 &&
               memcmp(&peak, &o.peak, sizeof peak) == 0;
    }
};

} // namespace

class speaker : public unit {
protected:
    guest_memory memory;

    void push(uint8_t *rdram, int64_t a0, int64_t a1, int64_t a2)
    {
        guest_context regs{};
        regs.gpr[reg_a0] = (uint64_t)a0;
        regs.gpr[reg_a1] = (uint64_t)a1;
        regs.gpr[reg_a2] = (uint64_t)a2;
        ds_speaker_push(rdram, &regs);
    }

    void push(int64_t a0, int64_t a1, int64_t a2 = 48000) { push(memory.bytes, a0, a1, a2); }

    // The feed on at `volume`, with a stream taken as open.
    void feed_on(int volume = 100)
    {
        call(ds_speaker_config, 1, volume, 0);
        ::stream.device.store(1);
    }

    // Sets up the ring with `queued` samples ending at `write_index`, as
    // batches would have left it before any mixer ran: the rate adaptation
    // has not started and batches keep their nominal step.
    static void fill_ring(int32_t write_index, int32_t queued)
    {
        int32_t read_index = (write_index - queued + speaker_ring_size) % speaker_ring_size;
        ::speaker_queue.write_index.store(write_index);
        ::speaker_queue.read_index.store(read_index);
        ::speaker_queue.read_seen = read_index;
    }

    int count_lines_starting(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &m : log_messages())
            n += m.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
};

// ---------------------------------------------------------------- settings

TEST_F(speaker, turning_on_logs_sets_gain_and_makes_the_next_commit_open)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    // HD mode with no audio device yet: the failed attempt starts the countdown.
    call(ds_haptics_enable, 1);
    commits(4);
    ASSERT_EQ(::stream.open_retry_countdown, 117);

    call(ds_speaker_config, 1, 60, 0);
    EXPECT_EQ(log_messages().back(), "radio: ligado, volume 60, saida alto-falante");
    EXPECT_EQ(::speaker.gain, 0.36f);
    EXPECT_EQ(::stream.open_retry_countdown, 0);

    add_audio_device();
    commits(1);
    ASSERT_EQ(sdl->opens().size(), 1u);
    ASSERT_NE(::stream.device.load(), 0u);

    // The stream stops; its commit counts down once, as the stream is gone.
    sdl->set_audio_status(::stream.device.load(), SDL_AUDIO_PAUSED);
    commits(1);
    ASSERT_EQ(::stream.device.load(), 0u);
    ASSERT_EQ(::stream.open_retry_countdown, 119);

    // The same settings again, with no stream open: no line, countdown kept.
    size_t lines = log_messages().size();
    call(ds_speaker_config, 1, 60, 0);
    EXPECT_EQ(log_messages().size(), lines);
    EXPECT_EQ(::stream.open_retry_countdown, 119);
    EXPECT_EQ(count_lines_starting("radio:"), 1);
}

TEST_F(speaker, settings_are_clamped_and_each_change_is_logged_once)
{
    struct {
        int64_t on, volume, headphone;
        const char *line;  // nullptr: nothing logged
        int32_t stored_volume;
    } steps[] = {
        {0, 60, 0, nullptr, 60},  // the load-time settings
        {1, 250, 1, "radio: ligado, volume 100, saida fone", 100},
        {1, 100, 1, nullptr, 100},
        {1, 300, 1, nullptr, 100},  // clamps to what is stored
        {1, -5, 1, "radio: ligado, volume 0, saida fone", 0},
        {1, (int64_t)0xFFFFFFFF80000000ull, 1, nullptr, 0},  // INT32_MIN
        {1, 0, 0, "radio: ligado, volume 0, saida alto-falante", 0},
        {1, 37, 0, "radio: ligado, volume 37, saida alto-falante", 37},
        {0, 37, 0, "radio: desligado, volume 37, saida alto-falante", 37},
        {0, 37, 5, "radio: desligado, volume 37, saida fone", 37},
    };
    for (const auto &s : steps) {
        size_t before = log_messages().size();
        call(ds_speaker_config, s.on, s.volume, s.headphone);
        std::vector<std::string> lines = log_messages();
        if (s.line == nullptr) {
            EXPECT_EQ(lines.size(), before) << s.volume;
        } else {
            ASSERT_EQ(lines.size(), before + 1) << s.line;
            EXPECT_EQ(lines.back(), s.line);
        }
        EXPECT_EQ(::speaker.enabled, s.on != 0 ? 1 : 0);
        EXPECT_EQ(::speaker.headphone, s.headphone != 0 ? 1 : 0);
        EXPECT_EQ(::speaker.volume, s.stored_volume);
        EXPECT_EQ(::speaker.gain, gain_for(s.stored_volume)) << s.stored_volume;
    }
    EXPECT_EQ(gain_for(100), 1.0f);
    EXPECT_EQ(gain_for(0), 0.0f);
}

TEST_F(speaker, available_needs_the_feed_and_an_open_stream)
{
    struct {
        int feed, hd;
        SDL_AudioDeviceID device;
        uint64_t answer;
    } cases[] = {
        {1, 0, 0, 0}, {1, 1, 0, 0},  // feed on, no stream
        {1, 1, 5, 1},                // stream opened for HD haptics
        {1, 0, 5, 1},                // stream opened for the feed
        {0, 1, 5, 0}, {0, 0, 5, 0},  // stream open, feed off
        {0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        call(ds_speaker_config, c.feed, 60, 0);
        ::haptics.enabled = c.hd;
        ::stream.device.store(c.device);
        EXPECT_EQ(query(ds_speaker_available), c.answer)
            << "feed " << c.feed << " hd " << c.hd << " device " << c.device;
    }
}

// ---------------------------------------------------------------- acceptance

TEST_F(speaker, refused_batches_read_and_change_nothing)
{
    struct {
        const char *why;
        int feed;
        SDL_AudioDeviceID device;
        int64_t address, count, rate;
    } cases[] = {
        {"feed off", 0, 1, 0x80000100, 4, 48000},
        {"no stream", 1, 0, 0x80000100, 4, 48000},
        {"bit 31 clear", 1, 1, 0x00000100, 4, 48000},
        {"count 0", 1, 1, 0x80000100, 0, 48000},
        {"count 4097", 1, 1, 0x80000100, 4097, 48000},
        {"count -1", 1, 1, 0x80000100, -1, 48000},
        {"rate 7999", 1, 1, 0x80000100, 4, 7999},
        {"rate negative", 1, 1, 0x80000100, 4, -48000},
        {"4096 frames past the end", 1, 1, 0x9FFFC004, 4096, 48000},
        {"4096 frames, bit 31 clear", 1, 1, 0x007FC000, 4096, 48000},
        {"4096 frames, bit 31 clear in mod memory", 1, 1, 0x01000000, 4096, 48000},
        {"4096 frames, end beyond 4 GiB", 1, 1, 0xFFFFF000, 4096, 48000},
        {"one frame past guest memory", 1, 1, 0xA0000000, 1, 48000},
        {"4096 frames at 2 past a word", 1, 1, 0x9FFFC002, 4096, 48000},
        {"last frame one halfword past the end", 1, 1, 0x9FFFFFFE, 1, 48000},
        {"odd address", 1, 1, 0x80000101, 4, 48000},
        {"odd address 3 past a word", 1, 1, 0x80000103, 4, 48000},
        {"odd address in mod memory", 1, 1, 0x81000001, 4, 48000},
        // A + 4 = 0x9FFFFFFF: inside by address, but its second sample would
        // be read from bytes 0x1FFFFFFF and 0x20000000.
        {"odd address at the end", 1, 1, 0x9FFFFFFB, 1, 48000},
    };
    for (const auto &c : cases) {
        call(ds_speaker_config, c.feed, 100, 0);
        ::stream.device.store(c.device);
        feed_state before = feed_state::now();
        push(nullptr, c.address, c.count, c.rate);  // any read would fault
        EXPECT_TRUE(feed_state::now() == before) << c.why;
    }
}

TEST_F(speaker, batches_up_to_the_end_of_guest_memory_are_read_to_their_last_byte)
{
    feed_on();
    struct {
        int64_t address, count;
        int16_t first, second;  // the batch's last frame
    } cases[] = {
        {0x9FFFC000, 4096, 1000, 3000},
        // Ends at 0x9FFFFFFE: its last sample lies in bytes 0x1FFFFFFE-0x1FFFFFFF.
        {0x9FFFC002, 4095, -1200, 400},
        {0x9FFFFFFC, 1, 32767, -32768},
        {0x80000000, 1, -4, -6},
        {(int64_t)0xFFFFFFFF9FFFC000ull, 4096, 77, 79},  // upper half ignored
        // Across the game's 8 MiB into the runtime's data, and a mod's own
        // buffer where the runtime loads mod data.
        {0x807FC004, 4096, 5, 7},
        {0x807FFFFE, 1, -300, 300},
        {0x81000000, 256, 1234, -1234},
        {0x81234566, 1000, 9, 11},
    };
    for (const auto &c : cases) {
        uint32_t low = (uint32_t)c.address;
        memory.frame(low + 4u * (uint32_t)(c.count - 1), c.first, c.second);
        int32_t batches = ::speaker.batch_count;
        push(c.address, c.count);
        EXPECT_EQ(::speaker.batch_count, batches + 1) << std::hex << low;
        EXPECT_EQ(::speaker_queue.previous_sample, mono(c.first, c.second)) << std::hex << low;
    }
}

TEST_F(speaker, hostile_register_values_never_read_outside_guest_memory)
{
    feed_on();
    // Samples in the 16 KiB the batches near each edge can reach.
    for (size_t base : {(size_t)0, (size_t)0x7FC000, guest_memory::size - 0x4000})
        for (size_t i = base; i < base + 0x4000; ++i)
            memory.bytes[i] = (uint8_t)(i * 2654435761u >> 13);
    const uint64_t addresses[] = {
        0, 1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x80000002, 0x80000003,
        0x807FC000, 0x807FFFFB, 0x807FFFFC, 0x807FFFFD, 0x807FFFFE, 0x807FFFFF,
        0x80800000, 0x81000000, 0x9FFFC000, 0x9FFFFFFB, 0x9FFFFFFC, 0x9FFFFFFD, 0x9FFFFFFE,
        0x9FFFFFFF, 0xA0000000, 0xFFFFFFFC, 0xFFFFFFFF, 0xFFFFFFFF9FFFFFFCull,
        0x00000001807FFFF0ull,
    };
    const uint64_t counts[] = {
        0x80000000, 0xFFFFFFFF, 0, 1, 2, 4095, 4096, 4097, 0x7FFFFFFF, 0x0000000100000004ull,
    };
    const uint64_t rates[] = {0x80000000, 0, 7999, 8000, 48000, 0x7FFFFFFF,
                              0xFFFFFFFF0000BB80ull};
    for (uint64_t a0 : addresses)
        for (uint64_t a1 : counts)
            for (uint64_t a2 : rates) {
                uint32_t address = (uint32_t)a0;
                int32_t count = (int32_t)a1;
                int32_t rate = (int32_t)a2;
                bool accepted = (address & 0x80000000u) != 0 && (address & 1u) == 0 &&
                                count >= 1 && count <= 4096 && rate >= 8000 &&
                                (uint64_t)(address & 0x7FFFFFFFu) + 4u * (uint64_t)count <=
                                    0x20000000u;
                int32_t batches = ::speaker.batch_count;
                int32_t enters = test_lock_enters;
                push((int64_t)a0, (int64_t)a1, (int64_t)a2);
                SCOPED_TRACE(testing::Message() << std::hex << a0 << " " << a1 << " " << a2);
                EXPECT_EQ(::speaker.batch_count - batches, accepted ? 1 : 0);
                EXPECT_EQ(test_lock_enters - enters, accepted ? 1 : 0);
                EXPECT_EQ(test_lock_depth, 0);
                EXPECT_LE(queued_now(), 9600);
                EXPECT_GE(::speaker_queue.resample_position, -1.0f);
            }
}

// ---------------------------------------------------------------- resampler

TEST_F(speaker, equal_rates_queue_each_frame_once_one_frame_behind)
{
    ASSERT_EQ(::speaker_queue.resample_position, 0.0f);
    ASSERT_EQ(::speaker_queue.previous_sample, 0.0f);
    feed_on();
    const int16_t first[4][2] = {{100, 300}, {-2000, 1000}, {5000, 5002}, {-7, -9}};
    const int16_t second[4][2] = {{11, 13}, {-300, -100}, {32000, 31000}, {1, 2}};
    for (int k = 0; k < 4; ++k) {
        memory.frame(0x80001000u + 4u * k, first[k][0], first[k][1]);
        memory.frame(0x80002000u + 4u * k, second[k][0], second[k][1]);
    }

    push(0x80001000, 4);
    ASSERT_EQ(::speaker_queue.write_index.load(), 3);  // frames 0, 1 and 2
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(::speaker_queue.ring[k], resampled(mono(first[k][0], first[k][1]), 0.0f, 0.0f, 1.0f))
            << k;
    EXPECT_EQ(::speaker_queue.resample_position, -1.0f);
    EXPECT_EQ(::speaker_queue.previous_sample, mono(-7, -9));

    push(0x80002000, 4);
    ASSERT_EQ(::speaker_queue.write_index.load(), 7);
    EXPECT_EQ(::speaker_queue.ring[3], resampled(mono(-7, -9), 0.0f, 0.0f, 1.0f));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(::speaker_queue.ring[4 + k],
                  resampled(mono(second[k][0], second[k][1]), 0.0f, 0.0f, 1.0f))
            << k;
    EXPECT_EQ(::speaker_queue.read_index.load(), 0);
    EXPECT_EQ(::speaker.batch_count, 2);
}

TEST_F(speaker, single_frame_batches_play_only_between_batches)
{
    feed_on(60);
    const float gain = gain_for(60);
    memory.frame(0x80000010, 2000, 2000);
    memory.frame(0x80000020, -3000, -1000);
    memory.frame(0x80000030, 8000, 8000);

    // At twice the stream rate a first batch of 4 frames reads frames 0 and
    // 2 and leaves the position at 0: a single frame then has nothing to add.
    memory.frames(0x80000100, 4, 600, 600);
    push(0x80000100, 4, 96000);
    ASSERT_EQ(::speaker_queue.resample_position, 0.0f);
    int32_t write = ::speaker_queue.write_index.load();
    push(0x80000010, 1, 96000);
    EXPECT_EQ(::speaker_queue.write_index.load(), write);
    EXPECT_EQ(::speaker.batch_count, 2);
    EXPECT_EQ(::speaker_queue.resample_position, -1.0f);
    EXPECT_EQ(::speaker_queue.previous_sample, 2000.0f);

    // At half the stream rate, from -1: the previous frame, then halfway to
    // the single one.
    push(0x80000020, 1, 24000);
    ASSERT_EQ(::speaker_queue.write_index.load(), write + 2);
    EXPECT_EQ(newest(2), resampled(2000.0f, -2000.0f, 0.0f, gain));
    EXPECT_EQ(newest(1), resampled(2000.0f, -2000.0f, 0.5f, gain));
    EXPECT_EQ(::speaker_queue.resample_position, -1.0f);

    push(0x80000030, 1, 24000);
    ASSERT_EQ(::speaker_queue.write_index.load(), write + 4);
    EXPECT_EQ(newest(2), resampled(-2000.0f, 8000.0f, 0.0f, gain));
    EXPECT_EQ(newest(1), resampled(-2000.0f, 8000.0f, 0.5f, gain));
    EXPECT_EQ(::speaker.batch_count, 4);
}

TEST_F(speaker, full_scale_frames_map_to_the_float_range)
{
    struct {
        int volume;
        int16_t sample;
        float expected;
    } cases[] = {
        {100, 32767, 32767.0f / 32768.0f},
        {60, 32767, (32767.0f * 0x1p-15f) * gain_for(60)},
        {100, -32768, -1.0f},
        {0, -32768, 0.0f},
        {100, 1, 0x1p-15f},
    };
    uint32_t address = 0x80010000;
    for (const auto &c : cases) {
        feed_on(c.volume);
        memory.frames(address, 3, c.sample, c.sample);
        push(address, 3);
        // The first sample of each batch still comes from the batch before.
        EXPECT_EQ(newest(2), c.expected) << c.volume << " " << c.sample;
        EXPECT_EQ(newest(1), c.expected) << c.volume << " " << c.sample;
        address += 0x100;
    }
    EXPECT_EQ(::speaker.peak, 1.0f);
}

// The frame at 0x80000100 is the word at rdram 0x100: its first value lies in
// bytes 0x102-0x103, its second in 0x100-0x101. Mono mixing cannot tell the two
// apart, but a frame 2 bytes further on reads bytes 0x100-0x101 and
// 0x106-0x107, which only the word swap gives.
TEST_F(speaker, guest_halfwords_are_read_through_the_word_swap)
{
    feed_on();
    const int16_t at_100 = 0x1234, at_102 = -0x2345, at_104 = 0x0456, at_106 = -0x0567;
    memcpy(memory.bytes + 0x100, &at_100, 2);
    memcpy(memory.bytes + 0x102, &at_102, 2);
    memcpy(memory.bytes + 0x104, &at_104, 2);
    memcpy(memory.bytes + 0x106, &at_106, 2);

    push(0x80000100, 1);
    EXPECT_EQ(::speaker_queue.previous_sample, mono(at_102, at_100));
    push(0x80000102, 1);
    EXPECT_EQ(::speaker_queue.previous_sample, mono(at_100, at_106));
    // Each halfword as little-endian bytes: 0x34 0x12 is 0x1234.
    const uint8_t raw[4] = {0x34, 0x12, 0xFE, 0xFF};
    memcpy(memory.bytes + 0x200, raw, 4);
    push(0x80000200, 1);
    EXPECT_EQ(::speaker_queue.previous_sample, mono(-2, 0x1234));
}

// 32000 Hz guest audio against a 48000 Hz stream: 1.5 samples per frame, and
// the batches join into one signal. A ramp through three batches of 534 frames
// must come out as the same ramp at 2/3 of a frame per sample.
TEST_F(speaker, resamples_32000_hz_batches_as_one_continuous_signal)
{
    feed_on();
    ASSERT_EQ(::stream.output_rate, 48000.0f);
    const int batch = 534;
    auto ramp = [](int g) { return (int16_t)(g * 8 - 12000); };
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < batch; ++k) {
            int16_t v = ramp(b * batch + k);
            // The two channels differ; their mean is the ramp.
            memory.frame(0x80100000u + 0x1000u * b + 4u * k, (int16_t)(v + 40), (int16_t)(v - 40));
        }

    // Sample j lies at frame j * 2/3 and every position before the batch's
    // last frame is used: j * 2/3 < 533, < 1067, < 1601 in turn (no position
    // falls near those limits).
    const int32_t totals[3] = {800, 1601, 2402};
    for (int b = 0; b < 3; ++b) {
        push(0x80100000 + 0x1000 * b, batch, 32000);
        ASSERT_EQ(::speaker_queue.write_index.load(), totals[b]) << "batch " << b;
    }
    // Exact first values: at position 0 frame 0 alone, then frame 0 to 1 at
    // the step.
    const float step = 32000.0f / 48000.0f;
    EXPECT_EQ(::speaker_queue.ring[0], resampled(mono(ramp(0) + 40, ramp(0) - 40), 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(::speaker_queue.ring[1], resampled(-12000.0f, -11992.0f, step, 1.0f));
    for (int j = 0; j < totals[2]; ++j) {
        double position = j * 2.0 / 3.0;
        double expected = (position * 8.0 - 12000.0) / 32768.0;
        ASSERT_NEAR(::speaker_queue.ring[j], expected, 2e-5) << "sample " << j;
    }
    EXPECT_EQ(::speaker_queue.previous_sample, (float)ramp(3 * batch - 1));
}

// ---------------------------------------------------------------- ring

TEST_F(speaker, latency_trim_cuts_to_the_newest_3600_above_9600)
{
    feed_on();
    for (int k = 0; k < 4000; ++k)
        memory.frame(0x80200000u + 4u * k, (int16_t)k, (int16_t)k);
    // Position -1: a batch of 4000 frames at the stream rate adds 4000 samples.
    ::speaker_queue.resample_position = -1.0f;
    ::speaker_queue.previous_sample = -500.0f;

    struct {
        int32_t queued_before;
        bool trimmed;
    } cases[] = {{5600, false}, {5601, true}};
    for (const auto &c : cases) {
        fill_ring(15000, c.queued_before);  // the batch wraps the ring
        int32_t read_before = ::speaker_queue.read_index.load();
        push(0x80200000, 4000);
        const int32_t write = (15000 + 4000) % speaker_ring_size;
        ASSERT_EQ(::speaker_queue.write_index.load(), write);
        if (c.trimmed) {
            EXPECT_EQ(queued_now(), 3600);
            EXPECT_EQ(::speaker_queue.read_index.load(), (write + 12784) % speaker_ring_size);
            // The oldest kept sample is the 401st of the batch: frame 399.
            EXPECT_EQ(::speaker_queue.ring[::speaker_queue.read_index.load()], 399.0f * 0x1p-15f);
        } else {
            EXPECT_EQ(queued_now(), 9600);
            EXPECT_EQ(::speaker_queue.read_index.load(), read_before);
        }
        EXPECT_EQ(newest(1), 3998.0f * 0x1p-15f);
    }
    // The trim moved the read index, but no mixer took anything: the next
    // batch keeps the nominal step and its exact count.
    const int32_t write = ::speaker_queue.write_index.load();
    push(0x80200000, 4000);
    EXPECT_EQ(ring_queued(::speaker_queue.write_index.load(), write), 4000);
    EXPECT_EQ(newest(1), 3998.0f * 0x1p-15f);
    EXPECT_EQ(::speaker_queue.adapting, 0);
}

TEST_F(speaker, a_full_ring_drops_the_oldest_and_is_then_trimmed)
{
    feed_on();
    memory.frames(0x80300000, 100, 1000, 3000);
    ::speaker_queue.resample_position = -1.0f;
    ::speaker_queue.previous_sample = 2000.0f;
    fill_ring(16300, 16383);
    for (int k = 0; k < speaker_ring_size; ++k)
        ::speaker_queue.ring[k] = -0.75f;

    push(0x80300000, 100);
    const int32_t write = (16300 + 100) % speaker_ring_size;
    ASSERT_EQ(::speaker_queue.write_index.load(), write);
    EXPECT_EQ(queued_now(), 3600);
    EXPECT_EQ(::speaker_queue.read_index.load(), (write + 12784) % speaker_ring_size);
    for (int back = 1; back <= 100; ++back)
        ASSERT_EQ(newest(back), 2000.0f * 0x1p-15f) << back;
    EXPECT_EQ(newest(101), -0.75f);

    // One batch that alone yields more samples than the ring holds
    // (8000 Hz: six samples per frame), in one lock.
    memory.frames(0x80400000, 4096, -500, -700);
    int32_t enters = test_lock_enters;
    push(0x80400000, 4096, 8000);
    EXPECT_EQ(test_lock_enters, enters + 1);
    EXPECT_EQ(test_lock_depth, 0);
    EXPECT_EQ(queued_now(), 3600);
    for (int back = 1; back <= 3600; ++back)
        ASSERT_EQ(newest(back), -600.0f * 0x1p-15f) << back;
}

TEST_F(speaker, batch_count_and_peak_follow_accepted_batches)
{
    feed_on();
    memory.frames(0x80000000, 8, 8192, 8192);     // 0.25
    memory.frames(0x80000100, 8, -16384, -16384); // -0.5
    memory.frames(0x80000200, 8, 4096, 4096);     // 0.125

    ::speaker.peak = 0.3f;
    push(0x80000000, 8);
    EXPECT_EQ(::speaker.peak, 0.3f);  // never lowered by a batch
    push(0x80000100, 8);
    EXPECT_EQ(::speaker.peak, 0.5f);  // magnitude of a negative sample
    push(0x80000200, 8);
    EXPECT_EQ(::speaker.peak, 0.5f);
    EXPECT_EQ(::speaker.batch_count, 3);

    ::speaker.peak = 0.0f;  // as the statistics line leaves it
    push(0x80000200, 8);
    EXPECT_EQ(::speaker.peak, 0.125f);
    EXPECT_EQ(::speaker.batch_count, 4);
}

// ---------------------------------------------------------------- routing

// The commit routes channels 1 and 2 while the feed is on and a stream is
// open; bytes 4, 5 and 7 keep their last values when the routing ends.
TEST_F(speaker, commit_routes_the_feed_only_with_an_open_stream)
{
    load_sdl();
    add_pad();
    sdl->set_num_joysticks(1);
    call(ds_set_trigger, 0, 0, 0);  // a block from the first commit on

    struct {
        const char *step;
        int feed, headphone, hd;
        bool add_device;
        uint8_t byte0, byte4, byte5, byte7;
    } steps[] = {
        {"feed on, no device", 1, 0, 0, false, 0x0C, 0x00, 0x00, 0x00},
        // Turning the feed on again opens at the next commit.
        {"feed off", 0, 0, 0, true, 0x0C, 0x00, 0x00, 0x00},
        {"feed on, headphone", 1, 1, 0, true, 0xBC, 0x7C, 0x64, 0x00},
        {"speaker", 1, 0, 0, true, 0xBC, 0x7C, 0x64, 0x30},
        {"headphone again", 1, 1, 0, true, 0xBC, 0x7C, 0x64, 0x00},
        {"feed off", 0, 1, 0, true, 0x0C, 0x7C, 0x64, 0x00},
        {"speaker, feed still off", 0, 0, 0, true, 0x0C, 0x7C, 0x64, 0x00},
        {"feed on, speaker", 1, 0, 0, true, 0xBC, 0x7C, 0x64, 0x30},
        {"stream kept for HD, feed off", 0, 0, 1, true, 0x0C, 0x7C, 0x64, 0x30},
        {"feed on over the HD stream, headphone", 1, 1, 1, true, 0xBC, 0x7C, 0x64, 0x00},
    };
    for (const auto &s : steps) {
        if (s.add_device)
            add_audio_device();
        call(ds_haptics_enable, s.hd);
        bool was_open = ::stream.device.load() != 0;
        int32_t countdown = ::stream.open_retry_countdown;
        call(ds_speaker_config, s.feed, 60, s.headphone);
        // Only turning the feed on with no stream open hurries the next attempt.
        if (was_open)
            EXPECT_EQ(::stream.open_retry_countdown, countdown) << s.step;
        commits(1);
        bool open = ::stream.device.load() != 0;
        EXPECT_EQ(open, s.add_device && (s.feed || s.hd)) << s.step;
        block_bytes block = current_block();
        EXPECT_EQ(block[0], s.byte0) << s.step;
        EXPECT_EQ(block[4], s.byte4) << s.step;
        EXPECT_EQ(block[5], s.byte5) << s.step;
        EXPECT_EQ(block[7], s.byte7) << s.step;
        ASSERT_FALSE(sent_blocks().empty());
        EXPECT_EQ(sent_blocks().back(), block) << s.step;
    }
}
