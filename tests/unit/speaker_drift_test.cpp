// The speaker feed between two clocks, in simulated time. A game pushes a
// 440 Hz tone one 60 Hz frame at a time on its own clock (the PC's), with
// frame jitter and, in one case, a hitch; the controller's clock takes
// 256-sample buffers through the mixer, a little faster or slower. The
// library's own ds_speaker_push and mixer_callback run in between, in the
// order the two clocks give. What comes out of channel 1 is checked for
// gaps (silence once the tone has started) and for dropped or repeated
// samples (a second-order predictor of the tone misses), and the queued
// amount seen before each push must settle at the feed's target.
#include "unit_fixture.h"

#include "guest_memory.h"

#include <algorithm>
#include <deque>
#include <math.h>
#include <ostream>
#include <stdio.h>
#include <vector>

namespace {

const int game_rate = 32000;
const int stream_rate = 48000;
const int buffer_frames = 256;
const double frame_seconds = 1.0 / 60.0;
const double tone_hz = 440.0;
const double tone_level = 16000.0;  // per channel; 0.49 after the mono mix
const uint32_t batch_address = 0x80200000u;
const double hitch_seconds = 0.100;
const double settle_seconds = 10.0;
// The queued amount may stray this far from the target, averaged over a
// second: 10 ms.
const double queued_band = 480.0;

struct drift_case {
    const char *name;
    double controller_drift;  // the controller's clock against the game's: -0.001 is 0.1 % slower
    double jitter_ms;         // each frame's push comes up to this much late
    double hitch_at;          // seconds; 0 for none
    double seconds;
};

// For the test's name in ctest's list.
void PrintTo(const drift_case &c, std::ostream *out)
{
    *out << c.name;
}

// The game's samples: a cosine (loud from its first sample) whose phase
// never puts a sample at exactly zero, the two channels apart by an offset
// the mono mix cancels.
int16_t tone_sample(int64_t n, int channel)
{
    double v = tone_level * cos(6.283185307179586 * tone_hz * (double)n / game_rate + 0.3);
    return (int16_t)(lround(v) + (channel == 0 ? 100 : -100));
}

// Deterministic jitter.
struct lcg {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double uniform()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (double)(state >> 11) * 0x1p-53;
    }
};

// Channel 1, sample by sample: silence once the tone has started is a gap
// (two exact zeros in a row; a lone zero can be a real sample), and a sample
// more than `tolerance` away from what the last two predict is a click.
struct output_check {
    double coefficient = 2.0 * cos(6.283185307179586 * tone_hz / stream_rate);
    double tolerance = 0.01;  // the tone's own residual stays under 0.004
    bool started = false;
    int zero_run = 0, known = 0, gaps = 0, clicks = 0;
    double last = 0.0, before_last = 0.0, worst_residual = 0.0;

    void predict(double x)
    {
        if (known >= 2) {
            double residual = fabs(x - (coefficient * last - before_last));
            worst_residual = std::max(worst_residual, residual);
            clicks += residual > tolerance ? 1 : 0;
        }
        before_last = last;
        last = x;
        ++known;
    }

    // Returns true for the first sound.
    bool take(float sample)
    {
        if (!started) {
            if (sample == 0.0f)
                return false;
            started = true;
            predict(sample);
            return true;
        }
        if (sample == 0.0f) {
            ++zero_run;
            return false;
        }
        if (zero_run >= 2) {
            ++gaps;
            known = 0;
        } else if (zero_run == 1) {
            predict(0.0);
        }
        zero_run = 0;
        predict(sample);
        return false;
    }

    int all_gaps() const { return gaps + (zero_run >= 2 ? 1 : 0); }
};

struct run_result {
    int gaps = 0, clicks = 0, pushes = 0;
    double worst_residual = 0.0;
    double first_sound = -1.0;                // seconds after the first push
    std::vector<double> queued_per_second;    // mean before each push; -1 without pushes
    double latency_p50 = 0.0, latency_p99 = 0.0;  // ms, after settling
    double largest_adjust = 0.0, largest_change_per_buffer = 0.0;
};

double percentile(const std::vector<int64_t> &histogram, int64_t total, double share)
{
    int64_t seen = 0;
    for (size_t bin = 0; bin < histogram.size(); ++bin) {
        seen += histogram[bin];
        if ((double)seen >= share * (double)total)
            return (double)bin * 0.1;
    }
    return (double)histogram.size() * 0.1;
}

run_result run_two_clocks(const drift_case &c, uint8_t *rdram)
{
    run_result result;
    const int seconds = (int)c.seconds;
    std::vector<double> queued_sum((size_t)seconds + 1, 0.0);
    std::vector<int> queued_count((size_t)seconds + 1, 0);
    std::vector<int64_t> latency_histogram(10000, 0);  // 0.1 ms bins
    int64_t latency_count = 0;
    const double recovered = c.hitch_at > 0.0 ? c.hitch_at + 20.0 : 0.0;
    auto steady = [&](double t) {
        return t >= settle_seconds && (c.hitch_at <= 0.0 || t < c.hitch_at || t >= recovered);
    };

    const double buffer_period = buffer_frames / (stream_rate * (1.0 + c.controller_drift));
    double next_callback = 0.0007;
    int64_t frame = 0;
    lcg random;
    double previous_push = 0.0;
    auto push_time = [&](int64_t k) {
        double t = std::max(previous_push, (double)k * frame_seconds + random.uniform() * c.jitter_ms * 1e-3);
        if (c.hitch_at > 0.0 && t >= c.hitch_at && t < c.hitch_at + hitch_seconds)
            t = c.hitch_at + hitch_seconds;  // the game stalls, then pushes what it owes
        return t;
    };
    double next_push = push_time(0);

    // Samples written so far, and when each batch of them was pushed.
    int64_t written = 0;
    struct batch_mark {
        int64_t end;
        double time;
    };
    std::deque<batch_mark> marks;
    double first_push = -1.0;
    output_check check;
    std::vector<float> buffer(4 * buffer_frames);
    guest_context regs{};

    while (std::min(next_push, next_callback) < c.seconds) {
        int32_t write_index = ::speaker_queue.write_index.load();
        int32_t read_index = ::speaker_queue.read_index.load();
        int32_t queued = ring_queued(write_index, read_index);
        if (next_push <= next_callback) {
            double t = next_push;
            queued_sum[(size_t)t] += queued;
            queued_count[(size_t)t] += 1;
            int64_t from = frame * game_rate / 60, to = (frame + 1) * game_rate / 60;
            int count = (int)(to - from);
            for (int k = 0; k < count; ++k)
                for (int channel = 0; channel < 2; ++channel)
                    guest_write_halfword(rdram, batch_address + 4u * (uint32_t)k + 2u * (uint32_t)channel,
                                         tone_sample(from + k, channel));
            float adjust_before = ::speaker_queue.rate_adjust;
            regs.gpr[reg_a0] = batch_address;
            regs.gpr[reg_a1] = (uint64_t)count;
            regs.gpr[reg_a2] = (uint64_t)game_rate;
            ds_speaker_push(rdram, &regs);
            int32_t added = ring_queued(::speaker_queue.write_index.load(), write_index);
            written += added;
            marks.push_back({written, t});
            float adjust = ::speaker_queue.rate_adjust;
            result.largest_adjust = std::max(result.largest_adjust, fabs((double)adjust));
            if (added > 0)
                result.largest_change_per_buffer =
                    std::max(result.largest_change_per_buffer,
                             fabs((double)adjust - (double)adjust_before) * buffer_frames / added);
            if (first_push < 0.0)
                first_push = t;
            ++result.pushes;
            ++frame;
            previous_push = t;
            next_push = push_time(frame);
        } else {
            double t = next_callback;
            mixer_callback(nullptr, reinterpret_cast<Uint8 *>(buffer.data()), buffer_frames * 16);
            int32_t taken = ring_queued(::speaker_queue.read_index.load(), read_index);
            // The samples taken were the oldest queued: their pushes give
            // each one's latency to this callback.
            int64_t first = written - queued;
            for (int32_t k = 0; k < taken && steady(t); ++k) {
                while (!marks.empty() && marks.front().end <= first + k)
                    marks.pop_front();
                if (marks.empty())
                    break;
                size_t bin = (size_t)((t - marks.front().time) * 1e4);
                latency_histogram[std::min(bin, latency_histogram.size() - 1)] += 1;
                ++latency_count;
            }
            while (marks.size() > 64)
                marks.pop_front();
            for (int k = 0; k < buffer_frames; ++k)
                if (check.take(buffer[4 * (size_t)k]))
                    result.first_sound = t - first_push;
            next_callback += buffer_period;
        }
    }

    result.gaps = check.all_gaps();
    result.clicks = check.clicks;
    result.worst_residual = check.worst_residual;
    for (int s = 0; s < seconds; ++s)
        result.queued_per_second.push_back(queued_count[(size_t)s] > 0
                                               ? queued_sum[(size_t)s] / queued_count[(size_t)s]
                                               : -1.0);
    if (latency_count > 0) {
        result.latency_p50 = percentile(latency_histogram, latency_count, 0.5);
        result.latency_p99 = percentile(latency_histogram, latency_count, 0.99);
    }
    return result;
}

} // namespace

class speaker_drift : public unit, public ::testing::WithParamInterface<drift_case> {
protected:
    guest_memory_block memory;

    void SetUp() override
    {
        unit::SetUp();
        ASSERT_NE(memory.bytes, nullptr);
        call(ds_speaker_config, 1, 100, 0);
        ::stream.device.store(1);  // a stream taken as open; the test is its audio thread
        ASSERT_EQ(::stream.output_rate, (float)stream_rate);
        ASSERT_EQ(::stream.output_channels, 4);
    }

    void TearDown() override { ::stream.device.store(0); }
};

// 300 s at each drift with 4 ms of frame jitter, and the same with the worst
// jitter the target is chosen for; one hitch of 100 ms: at most one gap, and
// the queue back at its target.
TEST_P(speaker_drift, plays_without_gaps_or_clicks_at_a_steady_queue)
{
    const drift_case &c = GetParam();
    const run_result r = run_two_clocks(c, memory.bytes);
    printf("%s: gaps %d clicks %d first sound %.1f ms, latency p50 %.1f ms p99 %.1f ms, "
           "adjust up to %.0f ppm, change per buffer up to %.2f ppm, worst residual %.4f\n",
           c.name, r.gaps, r.clicks, r.first_sound * 1e3, r.latency_p50, r.latency_p99,
           r.largest_adjust * 1e6, r.largest_change_per_buffer * 1e6, r.worst_residual);
    RecordProperty("latency_p50_ms", std::to_string(r.latency_p50));
    RecordProperty("latency_p99_ms", std::to_string(r.latency_p99));

    if (c.hitch_at > 0.0)
        EXPECT_LE(r.gaps, 1);
    else
        EXPECT_EQ(r.gaps, 0);
    EXPECT_EQ(r.clicks, 0) << "dropped or repeated samples (worst residual " << r.worst_residual << ")";
    EXPECT_GE(r.first_sound, 0.0) << "no sound at all";
    EXPECT_LE(r.first_sound, 0.060);
    // Bounded and smooth: within 1 %, at most 10 ppm per buffer of 256 samples.
    EXPECT_LE(r.largest_adjust, 0.01 + 1e-7);
    EXPECT_LE(r.largest_change_per_buffer, 10e-6 * 1.05);

    const double hitch_end = c.hitch_at > 0.0 ? c.hitch_at + 20.0 : 0.0;
    int outside = 0;
    for (size_t s = (size_t)settle_seconds; s < r.queued_per_second.size(); ++s) {
        if (c.hitch_at > 0.0 && (double)s + 1.0 > c.hitch_at && (double)s < hitch_end)
            continue;
        double mean = r.queued_per_second[s];
        if (fabs(mean - speaker_target_queued) > queued_band) {
            if (++outside <= 5)
                ADD_FAILURE() << "second " << s << ": " << mean << " samples queued on average";
        }
    }
    EXPECT_EQ(outside, 0);
}

const drift_case drift_cases[] = {
    {"equal_clocks", 0.0, 4.0, 0.0, 300.0},
    {"controller_0_1_percent_slower", -0.001, 4.0, 0.0, 300.0},
    {"controller_0_1_percent_faster", 0.001, 4.0, 0.0, 300.0},
    {"controller_0_5_percent_slower", -0.005, 4.0, 0.0, 300.0},
    {"controller_0_5_percent_faster", 0.005, 4.0, 0.0, 300.0},
    {"jitter_30_ms_controller_0_5_percent_slower", -0.005, 30.0, 0.0, 120.0},
    {"jitter_30_ms_controller_0_5_percent_faster", 0.005, 30.0, 0.0, 120.0},
    {"hitch_of_100_ms_controller_0_1_percent_faster", 0.001, 4.0, 60.0, 120.0},
};

INSTANTIATE_TEST_SUITE_P(two_clocks, speaker_drift, ::testing::ValuesIn(drift_cases),
                         [](const ::testing::TestParamInfo<drift_case> &info) { return std::string(info.param.name); });
