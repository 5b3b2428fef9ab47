// The speaker feed against the real SDL2 and a private PulseAudio server: game
// audio pushed from guest memory comes out of the controller sink's first two
// channels, and the controller gets the routing bytes for it.
#include "integration_fixture.h"

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

#include "capture.h"

#include <algorithm>
#include <chrono>
#include <math.h>
#include <memory>
#include <sstream>

namespace {

static const std::string controller_sink = controller_sink_name();
const int guest_rate = 32000;
const int batch_frames = 533;  // one 60 Hz frame of 32000 Hz audio
const double tone_hz = 440.0;
const double feed_target_queued = 1600.0;  // what the feed holds before each push

using steady = std::chrono::steady_clock;

// The game's stereo tone: a cosine, so the very first sample is loud; the two
// channels differ by an offset that the mono mix cancels.
std::vector<int16_t> stereo_tone(int frames)
{
    std::vector<int16_t> out(2 * (size_t)frames);
    for (int n = 0; n < frames; ++n) {
        int v = (int)lround(12000.0 * cos(6.283185307179586 * tone_hz * n / guest_rate));
        out[2 * (size_t)n] = (int16_t)(v + 150);
        out[2 * (size_t)n + 1] = (int16_t)(v - 150);
    }
    return out;
}

// What the feed queues for that tone at volume 100, batch by batch from load:
// linear interpolation at 2/3 of a frame per sample, carried across batches,
// in the feed's single-precision operation order.
std::vector<float> queued_samples(const std::vector<int16_t> &stereo, int batches)
{
    std::vector<float> out;
    const float step = (float)guest_rate / 48000.0f;
    const float gain = (float)(100 * 100) / 10000.0f;
    float pos = 0.0f, previous = 0.0f;
    auto mono = [&](int b, int k) {
        size_t frame = (size_t)b * batch_frames + (size_t)k;
        return ((float)stereo[2 * frame] + (float)stereo[2 * frame + 1]) * 0.5f;
    };
    for (int b = 0; b < batches; ++b) {
        const float last = (float)(batch_frames - 1);
        while (pos < last) {
            int i = (int)floorf(pos);
            float s0 = i < 0 ? previous : mono(b, i);
            float s1 = mono(b, i + 1);
            float frac = pos - (float)i;
            float v = (s1 - s0) * frac;
            v = v + s0;
            v = v * 0x1p-15f;
            out.push_back(v * gain);
            pos = pos + step;
        }
        previous = mono(b, batch_frames - 1);
        pos = pos - (float)batch_frames;
    }
    return out;
}

bool silent(const captured_frame &f)
{
    return f.channel[0] == 0.0f && f.channel[1] == 0.0f && f.channel[2] == 0.0f &&
           f.channel[3] == 0.0f;
}

size_t first_nonzero(const std::vector<captured_frame> &frames, int channel, size_t from = 0)
{
    for (size_t k = from; k < frames.size(); ++k)
        if (frames[k].channel[channel] != 0.0f)
            return k;
    return frames.size();
}

struct output_walk {
    size_t next_frame;   // first frame not accounted for
    size_t next_queued;  // first queued sample not seen
    size_t gaps, jumps, dropped;
};

// Follows the queued samples through channel 1 from `onset` on. A frame that
// does not hold the next queued sample must be silent in every channel, or
// begin a run of 8 queued samples further on (by less than the ring holds).
// At a front gain of 1 every sample must be bit for bit the queued one; at
// another gain (the server scaled the fronts) each must be the queued one
// times the gain, to float rounding.
output_walk walk_output(const std::vector<captured_frame> &frames, size_t onset,
                        const std::vector<float> &expected, float gain = 1.0f)
{
    const size_t run = 8, reach = 16384;
    output_walk w{onset, 0, 0, 0, 0};
    bool in_gap = false;
    auto holds = [&](float played, float queued) {
        if (gain == 1.0f)
            return played == queued;
        float want = queued * gain;
        return fabsf(played - want) <= 4e-7f * fabsf(want);
    };
    // A run cut short by the end of the tone counts when all of it matches.
    auto run_matches = [&](size_t frame, size_t queued) {
        size_t length = std::min(run, expected.size() - queued);
        for (size_t i = 0; i < length; ++i)
            if (frame + i >= frames.size() || !holds(frames[frame + i].channel[0], expected[queued + i]))
                return false;
        return true;
    };
    while (w.next_frame < frames.size() && w.next_queued < expected.size()) {
        const captured_frame &f = frames[w.next_frame];
        if (holds(f.channel[0], expected[w.next_queued])) {
            ++w.next_frame, ++w.next_queued;
            in_gap = false;
        } else if (silent(f)) {
            w.gaps += in_gap ? 0 : 1;
            in_gap = true;
            ++w.next_frame;
        } else {
            size_t found = 0;
            for (size_t q = w.next_queued + 1; q < expected.size() && q <= w.next_queued + reach; ++q)
                if (run_matches(w.next_frame, q)) {
                    found = q;
                    break;
                }
            if (found == 0)
                break;
            ++w.jumps;
            w.dropped += found - w.next_queued;
            w.next_queued = found;
            in_gap = false;
        }
    }
    return w;
}

// Frequency from the median spacing of rising zero crossings (interpolated
// between frames), so that a gap in the stream does not skew it.
double median_frequency(const std::vector<captured_frame> &frames, size_t from, size_t to)
{
    std::vector<double> crossings;
    for (size_t k = from + 1; k < to && k < frames.size(); ++k) {
        float a = frames[k - 1].channel[0], b = frames[k].channel[0];
        if (a < 0.0f && b >= 0.0f)
            crossings.push_back((double)(k - 1) + a / (double)(a - b));
    }
    std::vector<double> spacing;
    for (size_t i = 1; i < crossings.size(); ++i)
        spacing.push_back(crossings[i] - crossings[i - 1]);
    if (spacing.empty())
        return 0.0;
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    return 48000.0 / spacing[spacing.size() / 2];
}

} // namespace

class speaker_audio : public audio_integration {
protected:
    // The feed on: the first commit after it opens the stream at once.
    void open_feed(int headphone)
    {
        host.call(host.ds_speaker_config, 1, 100, headphone);
        host.call(host.ds_commit);
        ASSERT_TRUE(log_has(std::string("HD ATIVO no dispositivo '") + controller_sink + "'"))
            << log_dump();
        // The expected samples below are worked out for a 48000 Hz stream.
        bool at_48000 = false;
        for (const std::string &line : log_messages())
            at_48000 |= line.find(" freq=48000 formato=") != std::string::npos;
        ASSERT_TRUE(at_48000) << log_dump();
        host.regs.gpr[host_v0] = ~0ull;
        ASSERT_EQ(host.query(host.ds_speaker_available), 1u);
    }

    void commit_for_ms(int ms)
    {
        steady::time_point end = steady::now() + std::chrono::milliseconds(ms);
        while (steady::now() < end) {
            host.call(host.ds_commit);
            pause_ms(10);
        }
    }
};

TEST_F(speaker_audio, routing_bytes_reach_the_controller)
{
    ASSERT_NO_FATAL_FAILURE(open_feed(0));
    std::vector<effects_record> seen = pad.effects_seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bytes[0], 0xBC);
    EXPECT_EQ(seen.back().bytes[4], 0x7C);
    EXPECT_EQ(seen.back().bytes[5], 0x64);
    EXPECT_EQ(seen.back().bytes[7], 0x30);  // built-in speaker

    host.call(host.ds_speaker_config, 1, 100, 1);
    host.call(host.ds_commit);
    seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().bytes[0], 0xBC);
    EXPECT_EQ(seen.back().bytes[7], 0x00);  // headphone jack

    host.call(host.ds_speaker_config, 0, 100, 1);
    host.call(host.ds_commit);
    seen = pad.effects_seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().bytes[0], 0x0C);
    EXPECT_EQ(seen.back().bytes[4], 0x7C);
    EXPECT_EQ(seen.back().bytes[7], 0x00);
    EXPECT_EQ(host.query(host.ds_speaker_available), 0u);
}

// A 440 Hz tone pushed one 60 Hz frame at a time plays on channels 1 and 2,
// every queued sample once and in order. At the first push a short haptic
// pulse marks the moment in the same stream: both pass through the same
// buffers, so the distance between the two onsets in the recording is the
// feed's own start delay, free of the sound server's latency.
TEST_F(speaker_audio, pushed_tone_plays_on_channels_1_and_2)
{
    ASSERT_NO_FATAL_FAILURE(open_feed(0));
    commit_for_ms(200);
    ASSERT_TRUE(capture.start(dir + "/ds4.raw")) << capture.error();
    for (int i = 0; i < 500 && !capture.recording(); ++i) {
        host.call(host.ds_commit);
        pause_ms(10);
    }
    ASSERT_TRUE(capture.recording()) << "the recorder delivered nothing";
    commit_for_ms(100);

    const int batches = 90;  // 1.5 s
    const std::vector<int16_t> tone = stereo_tone(batches * batch_frames);
    const std::chrono::duration<double> period((double)batch_frames / guest_rate);
    // The third batch is the first to bring the queue to the 1600 samples
    // the mixer starts at (798, 1598, then 2397 or 2398).
    const int threshold_batch = 2;
    steady::time_point first_push, threshold_push, next = steady::now();
    for (int b = 0; b < batches; ++b) {
        std::this_thread::sleep_until(next);
        // Behind by more than a batch (a busy machine): carry on from now
        // rather than push a burst.
        if (steady::now() - next > period)
            next = steady::now();
        next += std::chrono::duration_cast<steady::duration>(period);
        uint32_t address = 0x80200000u + 0x1000u * (uint32_t)(b % 4);
        host.write_frames(address, &tone[2 * (size_t)b * batch_frames], batch_frames);
        if (b == 0)
            host.call(host.ds_haptic, 1, 200, 100, 20);  // left, 200 Hz, full level, 20 ms
        host.call(host.ds_speaker_push, (int32_t)address, batch_frames, guest_rate);
        if (b == 0)
            first_push = steady::now();
        if (b == threshold_batch)
            threshold_push = steady::now();
        host.call(host.ds_commit);
    }
    commit_for_ms(300);
    capture.stop();
    std::vector<captured_frame> frames = capture.frames();
    ASSERT_GT(frames.size(), 48000u) << "the recording is too short to judge";

    // Channels 1 and 2 carry the same sample in every frame.
    size_t unequal = 0;
    for (const captured_frame &f : frames)
        unequal += f.channel[0] != f.channel[1] ? 1 : 0;
    EXPECT_EQ(unequal, 0u);

    const size_t marker = first_nonzero(frames, 2);
    const size_t onset = first_nonzero(frames, 0);
    ASSERT_LT(marker, frames.size()) << "the haptic marker is not in the recording";
    ASSERT_LT(onset, frames.size()) << "the tone is not in the recording";
    EXPECT_EQ(frames[onset].channel[2], 0.0f) << "the marker has ended by the time the tone starts";

    // The start delay: the queue reaches 1600 at the third push, and the
    // tone starts with the next buffer of 256 frames. The clock tells how far
    // that push came after the first (2400 frames when on time). Each onset
    // is rounded to its buffer, and the server may run dry at either of them
    // for a few milliseconds: allow 1024 frames either way, well short of a
    // threshold of half or twice the size.
    const long delay = (long)onset - (long)marker;
    const long threshold_at =
        lround(std::chrono::duration<double>(threshold_push - first_push).count() * 48000.0);
    EXPECT_GE(delay, threshold_at - 1024) << "started before 1600 samples were queued";
    EXPECT_LE(delay, threshold_at + 1024) << "started later than a buffer after the threshold";
    RecordProperty("start_delay_frames", (int)delay);
    RecordProperty("threshold_push_frames", (int)threshold_at);

    // The samples of the batches pushed before the stream took any come out
    // bit for bit, in order and never twice: those batches keep the nominal
    // step (from the fourth on the step follows the queue, and the samples
    // are no longer the fixed-step ones). On a busy machine two things make
    // them jump ahead: where SDL's thread came late the sound server plays
    // silence in all four channels and soon after drops about as much of the
    // stream to keep time; and while SDL asks for less than is pushed the
    // queue grows past 9600 and the feed trims it to its newest 3600 samples.
    const std::vector<float> expected = queued_samples(tone, threshold_batch + 1);
    // The speaker reaches the sink at full level, except where a plain
    // PulseAudio server remixes SDL's 5.1 stream into the 4.0 sink: it
    // normalises the fronts, which then play at about 2/3 of their level.
    const float gain = frames[onset].channel[0] / expected[0];
    RecordProperty("front_gain", std::to_string(gain));
    if (pulse_server::normalises_fronts())
        EXPECT_NEAR(gain, 2.0f / 3.0f, 0.05f) << "PulseAudio's remix of a 5.1 stream into 4.0";
    else
        EXPECT_EQ(gain, 1.0f);
    const output_walk walk = walk_output(frames, onset, expected, gain);
    EXPECT_EQ(walk.next_queued, expected.size())
        << "output frame " << walk.next_frame << " is not queued sample " << walk.next_queued
        << " (" << walk.gaps << " silences, " << walk.jumps << " jumps over " << walk.dropped
        << " samples)";
    EXPECT_LT(walk.dropped, expected.size() / 2) << "most of the first batches must have played";

    // The rest plays the same tone, its pitch moved by the rate adaptation
    // by 1 % at the very most, and ends when the pushes end.
    size_t end = frames.size();
    while (end > onset && frames[end - 1].channel[0] == 0.0f)
        --end;
    EXPECT_GT(end - onset, (size_t)(batches * batch_frames * 3 / 2 / 2)) << "most of the tone must have played";
    EXPECT_NEAR(median_frequency(frames, onset, end), tone_hz, tone_hz * 0.01);
}

namespace {

// One statistics line of the log: its millisecond stamp, the mixer's
// callbacks so far and the feed's queue at that commit.
struct statistics_line {
    long tick, callbacks, queued;
};

std::vector<statistics_line> statistics_lines(const std::string &log_text)
{
    std::vector<statistics_line> lines;
    std::istringstream text(log_text);
    std::string line;
    while (std::getline(text, line)) {
        statistics_line s;
        size_t at = line.find("callbacks="), queue = line.find("fila=");
        if (at != std::string::npos && queue != std::string::npos &&
            sscanf(line.c_str(), "[%ld]", &s.tick) == 1 &&
            sscanf(line.c_str() + at, "callbacks=%ld", &s.callbacks) == 1 &&
            sscanf(line.c_str() + queue, "fila=%ld", &s.queued) == 1)
            lines.push_back(s);
    }
    return lines;
}

// Frames a second the mixer was asked for between two statistics lines.
double sink_rate(const statistics_line &from, const statistics_line &to, int buffer_frames)
{
    if (to.tick <= from.tick)
        return 0.0;
    return (double)(to.callbacks - from.callbacks) * buffer_frames * 1000.0 / (double)(to.tick - from.tick);
}

} // namespace

// In real time, on the rig's own sink: the game pushes 0.2 % faster than
// the wall clock, so the feed must slow its output by about that much
// against whatever the sink's clock does. The sink's clock is measured
// first and through the run (the mixer's callbacks against the library's
// tick): a null sink on a busy machine has been seen 7 % slow, beyond what
// the adaptation may follow. Only when the two clocks stayed within the
// adaptation's bound, and the sound server never ran dry meanwhile (a busy
// machine), must the queue settle near its target (within 30 ms; without
// the adaptation it grows by 60 ms or more and meets the trim); otherwise
// the test reports why and asks only that the feed still plays, the safety
// nets keeping it going.
TEST_F(speaker_audio, queue_follows_the_sink_clock)
{
    ASSERT_NO_FATAL_FAILURE(open_feed(0));
    int buffer_frames = 0;
    for (const std::string &line : log_messages()) {
        size_t at = line.find(" amostras=");
        if (at != std::string::npos && line.find(" dev=0 ") == std::string::npos)
            buffer_frames = atoi(line.c_str() + at + 10);
    }
    ASSERT_GT(buffer_frames, 0) << log_dump();
    ASSERT_TRUE(capture.start(dir + "/ds4.raw")) << capture.error();
    for (int i = 0; i < 500 && !capture.recording(); ++i) {
        host.call(host.ds_commit);
        pause_ms(10);
    }
    ASSERT_TRUE(capture.recording()) << "the recorder delivered nothing";

    // The sink's clock alone: 6 s of commits give three statistics lines.
    size_t lines_before = statistics_lines(read_file(log_path())).size();
    commit_for_ms(6000);
    std::vector<statistics_line> lead = statistics_lines(read_file(log_path()));
    ASSERT_GE(lead.size(), lines_before + 2) << log_dump();
    const double lead_rate = sink_rate(lead[lines_before], lead.back(), buffer_frames);

    const double game_speed = 1.002;
    const int seconds = 30;
    const int batches = seconds * 60;
    const std::vector<int16_t> tone = stereo_tone(batches * batch_frames);
    const std::chrono::duration<double> period((double)batch_frames / guest_rate / game_speed);
    // On a machine too busy to keep the game's pace (pushes more than four
    // periods late, or the run far over its time) the game's clock is lost:
    // the run goes on from now, or ends, and the queue is not judged.
    const steady::time_point run_start = steady::now();
    steady::time_point next = run_start;
    bool pace_lost = false;
    for (int b = 0; b < batches; ++b) {
        std::this_thread::sleep_until(next);
        if (steady::now() - next > period * 4) {
            next = steady::now();
            pace_lost = true;
        }
        if (steady::now() - run_start > std::chrono::seconds(seconds + 15)) {
            pace_lost = true;
            break;
        }
        next += std::chrono::duration_cast<steady::duration>(period);
        uint32_t address = 0x80200000u + 0x1000u * (uint32_t)(b % 4);
        host.write_frames(address, &tone[2 * (size_t)b * batch_frames], batch_frames);
        host.call(host.ds_speaker_push, (int32_t)address, batch_frames, guest_rate);
        host.call(host.ds_commit);
    }
    std::vector<statistics_line> run = statistics_lines(read_file(log_path()));
    commit_for_ms(300);
    capture.stop();
    ASSERT_GE(run.size(), lead.size() + 10) << log_dump();

    // The drift between the game's pushes and the sink, over the run.
    const double run_rate = sink_rate(lead.back(), run.back(), buffer_frames);
    const double drift = game_speed * 48000.0 / run_rate - 1.0;
    RecordProperty("sink_rate_before", std::to_string(lead_rate));
    RecordProperty("sink_rate_during", std::to_string(run_rate));
    printf("sink: %.0f frames/s before, %.0f during the run; drift against the game %.3f %%\n",
           lead_rate, run_rate, drift * 100.0);

    // The statistics line comes right after a push: the queue then holds
    // what was waiting before it (the target, in steady state) plus the
    // batch, about 800 samples. Judged over the last 15 s.
    std::vector<long> late;
    for (size_t i = lead.size(); i < run.size(); ++i)
        if (run[i].tick - run[lead.size()].tick >= (seconds - 15) * 1000L)
            late.push_back(run[i].queued);
    ASSERT_GE(late.size(), 5u);
    double mean = 0.0;
    for (long q : late)
        mean += (double)q / (double)late.size();
    printf("queued after each push over the last 15 s: mean %.0f\n", mean);

    // The tone as the sink played it: it must still play to the end of the
    // run. A stretch of silence inside it is the sound server running dry
    // because SDL's thread came late (the queue here never runs empty): the
    // machine was busy, and the callbacks it lost leave the queue too full
    // for a while, which the adaptation, at most 1 % off, drains slowly.
    std::vector<captured_frame> frames = capture.frames();
    size_t end = frames.size();
    while (end > 0 && frames[end - 1].channel[0] == 0.0f)
        --end;
    ASSERT_GT(end, 48000u) << "the tone is not in the recording";
    EXPECT_LT(frames.size() - end, 48000u) << "the tone ended long before the pushes did";
    size_t sounding = 0;
    for (size_t k = end - 48000; k < end; ++k)
        sounding += frames[k].channel[0] != 0.0f ? 1 : 0;
    EXPECT_GT(sounding, 24000u) << "the feed stopped playing";
    size_t silences = 0;
    for (size_t k = first_nonzero(frames, 0) + 1; k < end; ++k)
        silences += frames[k].channel[0] == 0.0f && frames[k - 1].channel[0] == 0.0f &&
                    (k < 2 || frames[k - 2].channel[0] != 0.0f) ? 1 : 0;

    // The sink's clock must have stayed within the bound before the run and
    // through every 6 s of it. (Over 6 s, SDL's callbacks coming in bursts of
    // up to three buffers, as under pipewire-pulse, move the count by 0.3 %
    // at most.)
    const double bound = 0.006;  // the 1 % the adaptation may take, less what the count may miss
    bool within = fabs(game_speed * 48000.0 / lead_rate - 1.0) <= bound;
    for (size_t i = lead.size() + 2; i < run.size(); ++i) {
        double rate = sink_rate(run[i - 3], run[i], buffer_frames);
        within = within && rate > 0.0 && fabs(game_speed * 48000.0 / rate - 1.0) <= bound;
    }
    if (within && silences == 0 && !pace_lost) {
        EXPECT_NEAR(mean, feed_target_queued + 800.0, 1440.0)
            << "the queue did not settle at its target";
    } else {
        printf("the sink's clock left the adaptation's bound, the server ran dry (%zu silences) or "
               "the game's pace was lost (%s): only the feed's playing is judged\n",
               silences, pace_lost ? "yes" : "no");
    }
}
