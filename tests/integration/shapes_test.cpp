// The controller's audio as each sound server presents it, against the real
// SDL2: scripts/lib/pulse.sh (pulse_load_shape) puts up one shape's sinks and
// exports PADBRIDGE_SINK_SHAPE with their descriptions; these tests check
// what the library makes of that shape. Without a shape they skip (the other
// suites run on the 4.0 sink alone).
//   40, direct      HD on the 4-channel sink, each channel alone
//   pro             PipeWire's "Pro Audio" sink refused, with its line
//   ucm-speaker, ucm-headphones, ucm
//                   alsa-ucm-conf's "HiFi" sinks: the speaker feed alone on
//                   the one the routing picks, HD refused with its fix-it line
#include "integration_fixture.h"

#include "capture.h"
#include "../../src/platform/platform.h"

#include <algorithm>
#include <math.h>
#include <memory>
#include <string.h>

namespace {

std::string environment(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

float peak_of(const std::vector<float> &samples, int channels, int channel, size_t from_frame = 0)
{
    float peak = 0.0f;
    for (size_t k = from_frame * (size_t)channels + (size_t)channel; k < samples.size(); k += (size_t)channels)
        peak = fmaxf(peak, fabsf(samples[k]));
    return peak;
}

// The lines of the Linux shapes; the shapes never run on Windows, which has
// no sound-server profiles.
#if PLATFORM_SOUND_SERVER_PROFILES
const char pro_audio_line[] = PLATFORM_PRO_AUDIO_REFUSED;
const char feed_only_fix_line[] = PLATFORM_FEED_ONLY_FIX;
#else
const char pro_audio_line[] = "";
const char feed_only_fix_line[] = "";
#endif

const int guest_rate = 48000;
const int batch_frames = 800;  // one 60 Hz frame
const double tone_hz = 440.0;
const double tone_level = 0.5;

}  // namespace

class sink_shape : public integration {
protected:
    std::unique_ptr<audio_server_lock> server_lock;
    std::string shape;

    void SetUp() override
    {
        shape = environment("PADBRIDGE_SINK_SHAPE");
        if (shape.empty())
            GTEST_SKIP() << "no sink shape up (scripts/lib/pulse.sh: pulse_load_shape)";
        std::string why = pulse_server::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        server_lock.reset(new audio_server_lock);
        start();
    }

    std::string log_dump() const
    {
        std::string text = "log:\n";
        for (const std::string &line : log_messages())
            text += "  | " + line + "\n";
        return text;
    }

    int count_messages(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &line : log_messages())
            n += starts_with(line, prefix);
        return n;
    }

    // Pushes `batches` frames of a 440 Hz tone at half level, one batch and
    // one commit per 60 Hz frame, as a game does.
    void push_tone(int batches)
    {
        std::vector<int16_t> stereo(2 * (size_t)batch_frames);
        long n = 0;
        for (int b = 0; b < batches; ++b) {
            for (int k = 0; k < batch_frames; ++k, ++n) {
                int16_t v = (int16_t)lround(32767.0 * tone_level * sin(6.283185307179586 * tone_hz * n / guest_rate));
                stereo[2 * (size_t)k] = v;
                stereo[2 * (size_t)k + 1] = v;
            }
            uint32_t address = 0x80200000u + 0x1000u * (uint32_t)(b % 2);
            host.write_frames(address, stereo.data(), batch_frames);
            host.call(host.ds_speaker_push, (int32_t)address, batch_frames, guest_rate);
            host.call(host.ds_commit);
            pause_ms(16);
        }
    }

    // Starts `recorder` on `sink` and waits until it delivers.
    void start_recording(stream_capture &recorder, const std::string &sink, int channels,
                         const std::string &map)
    {
        ASSERT_TRUE(recorder.start(dir + "/" + sink + ".raw", sink, channels, map)) << recorder.error();
        ASSERT_TRUE(commit_until([&] { return recorder.recording(); }, 500))
            << "the recorder of " << sink << " delivered nothing";
    }
};

// A, D: the stream takes the 4-channel sink, and what is played for one
// channel comes out of that channel alone (the others stay below 1 % of it).
TEST_F(sink_shape, four_channel_output_carries_each_channel_alone)
{
    if (shape != "40" && shape != "direct")
        GTEST_SKIP() << "shape " << shape << " has no 4-channel output";
    const std::string sink_name = shape == "40" ? "ds4" : "ds_direct";
    const std::string description = environment("PADBRIDGE_CONTROLLER_SINK");
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_speaker_config, 1, 100, 0);
    host.call(host.ds_commit);
    ASSERT_TRUE(log_has("HD ATIVO no dispositivo '" + description + "'")) << log_dump();
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_haptics_available), 1u);

    stream_capture capture;
    ASSERT_NO_FATAL_FAILURE(start_recording(capture, sink_name, 4, "front-left,front-right,rear-left,rear-right"));
    // One thing at a time: the left actuator, the right one, the speaker.
    // Each part waits until its sound is recorded and 100 ms of silence follow.
    struct part {
        const char *what;
        int channel;
    };
    const part parts[] = {{"left actuator", 2}, {"right actuator", 3}, {"speaker", 0}};
    for (const part &p : parts) {
        SCOPED_TRACE(p.what);
        size_t from = capture.samples().size() / 4;
        if (p.channel == 2)
            host.call(host.ds_haptic, 1, 150, 100, 300);
        else if (p.channel == 3)
            host.call(host.ds_haptic, 2, 150, 100, 300);
        else
            push_tone(40);
        std::vector<float> samples;
        auto played_out = [&] {
            samples = capture.samples();
            size_t frames = samples.size() / 4, last = 0;
            for (size_t k = from; k < frames; ++k)
                if (samples[4 * k + (size_t)p.channel] != 0.0f)
                    last = k;
            return last > 0 && frames - last > 4800;
        };
        ASSERT_TRUE(commit_until(played_out, 1000)) << "nothing, or no end, on channel " << p.channel + 1;
        float level = peak_of(samples, 4, p.channel, from);
        EXPECT_GT(level, p.channel == 0 ? 0.25f : 0.9f);  // the speaker: half level, 2/3 of it on PulseAudio
        for (int other = 0; other < 4; ++other) {
            if (other == p.channel || (p.channel == 0 && other == 1))
                continue;
            EXPECT_LT(peak_of(samples, 4, other, from), 0.01f * level) << "cross-talk on channel " << other + 1;
        }
        if (p.channel == 0)
            EXPECT_EQ(peak_of(samples, 4, 1, from), level) << "both speaker channels carry the feed";
    }
}

// B: PipeWire's "Pro Audio" sink has 4 channels, but AUX ones: it is not
// opened, and the log says why and what to choose instead.
TEST_F(sink_shape, pro_audio_output_is_refused_with_its_line)
{
    if (shape != "pro")
        GTEST_SKIP() << "shape " << shape << " has no Pro Audio output";
    const std::string description = environment("PADBRIDGE_CONTROLLER_SINK");
    host.call(host.ds_haptics_enable, 1);
    host.call(host.ds_speaker_config, 1, 100, 0);
    host.call(host.ds_commit);

    std::vector<std::string> lines = log_messages();
    size_t listed = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (starts_with(lines[i], "  [") && lines[i].find("] " + description) != std::string::npos &&
            lines[i].size() == lines[i].find("] ") + 2 + description.size())
            listed = i;
    ASSERT_LT(listed + 1, lines.size()) << "SDL did not list the Pro sink\n" << log_dump();
    EXPECT_EQ(lines[listed + 1], pro_audio_line) << log_dump();
    EXPECT_EQ(count_messages("  abrir "), 0) << log_dump();
    EXPECT_TRUE(log_has("HD indisponivel: nenhum dispositivo do DualSense com 4 canais")) << log_dump();
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_haptics_available), 0u);
    host.regs.gpr[host_v0] = ~0ull;
    EXPECT_EQ(host.query(host.ds_speaker_available), 0u);
}

class ucm_shape : public sink_shape {
protected:
    // C: the feed alone on the sink the routing picks, where it exists.
    void feed_alone(int headphone)
    {
        if (!starts_with(shape, "ucm"))
            GTEST_SKIP() << "shape " << shape << " has no UCM HiFi outputs";
        const std::string speaker = environment("PADBRIDGE_SPEAKER_SINK");
        const std::string headphones = environment("PADBRIDGE_HEADPHONE_SINK");
        const bool to_headphones = headphone != 0 ? !headphones.empty() : speaker.empty();
        const std::string chosen = to_headphones ? headphones : speaker;
        const std::string sink = to_headphones ? "ds_headphones" : "ds_speaker";
        const int channels = to_headphones ? 2 : 1;
        const std::string map = to_headphones ? "front-left,front-right" : "mono";
        const std::string other = to_headphones ? speaker : headphones;
        ASSERT_FALSE(chosen.empty());

        host.call(host.ds_haptics_enable, 1);
        host.call(host.ds_speaker_config, 1, 100, headphone);
        host.call(host.ds_rumble, 20000, 30000, 5000);
        host.call(host.ds_commit);
        const std::string active = "radio ATIVO sem HD no dispositivo '" + chosen + "' (" +
                                   std::to_string(channels) + " canal(is), saida " +
                                   (headphone != 0 ? "fone" : "alto-falante") + ")";
        ASSERT_TRUE(log_has(active)) << log_dump();
        EXPECT_TRUE(log_has(feed_only_fix_line)) << log_dump();
        EXPECT_EQ(count_messages("HD ATIVO"), 0) << log_dump();
        host.regs.gpr[host_v0] = ~0ull;
        EXPECT_EQ(host.query(host.ds_haptics_available), 0u);
        host.regs.gpr[host_v0] = ~0ull;
        EXPECT_EQ(host.query(host.ds_speaker_available), 1u);
        // The routing byte stays as the mod set it; the rumble runs on.
        std::vector<effects_record> seen = pad.effects_seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().bytes[7], headphone != 0 ? 0x00 : 0x30);
        EXPECT_NE(seen.back().bytes[0] & 0x03, 0) << "the rumble was ended";

        // The hidden split node (PipeWire 1.4 with WirePlumber 0.5.8 and
        // later) is never offered to the game.
        const std::string split = environment("PADBRIDGE_SPLIT_NODE");
        if (!split.empty())
            for (const std::string &line : log_messages())
                EXPECT_EQ(line.find(split + "'"), std::string::npos) << log_dump();

        stream_capture played, unplayed;
        ASSERT_NO_FATAL_FAILURE(start_recording(played, sink, channels, map));
        if (!other.empty())
            ASSERT_NO_FATAL_FAILURE(start_recording(
                unplayed, to_headphones ? "ds_speaker" : "ds_headphones", to_headphones ? 1 : 2,
                to_headphones ? "mono" : "front-left,front-right"));
        host.call(host.ds_haptic, 3, 150, 100, 300);  // dropped: no actuators
        push_tone(60);
        std::vector<float> samples;
        auto tone_recorded = [&] {
            samples = played.samples();
            return peak_of(samples, channels, 0) > 0.0f &&
                   samples.size() / (size_t)channels > (size_t)guest_rate;
        };
        ASSERT_TRUE(commit_until(tone_recorded, 1000)) << "the feed did not reach " << sink;
        played.stop();

        // Volume 100: the tone at its level, in every channel alike.
        EXPECT_NEAR(peak_of(samples, channels, 0), tone_level, 0.01);
        if (channels == 2)
            for (size_t k = 0; k + 1 < samples.size(); k += 2)
                ASSERT_EQ(samples[k], samples[k + 1]) << "frame " << k / 2;
        // Its pitch, from the median spacing of rising zero crossings: a gap
        // where the server ran dry on a busy machine does not skew it.
        std::vector<double> spacing;
        double previous = -1.0;
        for (size_t k = 1; k < samples.size() / (size_t)channels; ++k) {
            float a = samples[(k - 1) * (size_t)channels], b = samples[k * (size_t)channels];
            if (a < 0.0f && b >= 0.0f) {
                double at = (double)(k - 1) + a / (double)(a - b);
                if (previous >= 0.0)
                    spacing.push_back(at - previous);
                previous = at;
            }
        }
        ASSERT_GT(spacing.size(), 100u);
        std::nth_element(spacing.begin(), spacing.begin() + (long)spacing.size() / 2, spacing.end());
        EXPECT_NEAR(48000.0 / spacing[spacing.size() / 2], tone_hz, 1.0);
        if (!other.empty()) {
            std::vector<float> silent = unplayed.samples();
            EXPECT_GT(silent.size(), 0u);
            EXPECT_EQ(peak_of(silent, to_headphones ? 1 : 2, 0), 0.0f) << "the other UCM sink played";
        }
        std::string statistics;
        commit_until([&] {
            for (const std::string &line : log_messages())
                if (starts_with(line, "callbacks="))
                    statistics = line;
            return !statistics.empty();
        }, 130);
        EXPECT_NE(statistics.find(" eventos=0 "), std::string::npos) << statistics;
    }
};

TEST_F(ucm_shape, feed_alone_routed_to_the_speaker)
{
    feed_alone(0);
}

TEST_F(ucm_shape, feed_alone_routed_to_the_headphones)
{
    feed_alone(1);
}
