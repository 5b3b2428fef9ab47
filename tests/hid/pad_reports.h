// Reading what the recorded DualSense received: the output reports SDL wrote,
// as the test backend of SDL's HIDAPI layer logs them ("<ms> W <hex>"), and a
// model of what the pad shows after each of them.
//
// The bytes are exact (SDL's own code wrote them); the pad's reaction is a
// MODEL, not a measurement: the motors run only while the newest effects
// report carries byte 0 bit 0x02 and byte 0 bit 0x01 or byte 38 bit 0x04 (SDL
// stops its own rumble by sending a report without them), every other field
// changes only when its enable bit is set, and a Bluetooth report with a bad
// CRC is dropped (SDL's own comment on its keep-alive report says so).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

struct pad_report {
    double ms = 0;
    std::vector<uint8_t> effects;  // the 47-byte effects area
    bool from_library = false;     // the library's blocks always enable the triggers
};

struct pad_marker {
    double ms = 0;
    std::string text;
};

struct pad_state {
    bool rumbling = false;
    uint8_t motor_left = 0, motor_right = 0;
    bool led_known = false;
    uint8_t red = 0, green = 0, blue = 0;
    uint8_t right_trigger_mode = 0, left_trigger_mode = 0;
};

inline uint32_t report_crc32(const uint8_t *data, size_t length, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The effects area of a written report, or empty when the report is not an
// effects report the pad would take.
inline std::vector<uint8_t> effects_of(const std::vector<uint8_t> &report)
{
    if (report.size() == 48 && report[0] == 0x02)
        return std::vector<uint8_t>(report.begin() + 1, report.end());
    if (report.size() == 78 && report[0] == 0x31) {
        const uint8_t header = 0xA2;
        uint32_t crc = report_crc32(&header, 1, 0);
        crc = report_crc32(report.data(), 74, crc);
        uint32_t stored = (uint32_t)report[74] | (uint32_t)report[75] << 8 |
                          (uint32_t)report[76] << 16 | (uint32_t)report[77] << 24;
        if (crc != stored)
            return {};
        return std::vector<uint8_t>(report.begin() + 2, report.begin() + 2 + 47);
    }
    return {};
}

struct pad_record {
    std::vector<pad_report> reports;
    std::vector<pad_marker> markers;
    int other_writes = 0;  // writes that are not effects reports
};

inline pad_record read_pad_record(const std::string &path)
{
    pad_record record;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return record;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr) {
        char *end = nullptr;
        double ms = strtod(line, &end);
        if (end == line || end[0] != ' ' || end[1] == 0 || end[2] != ' ')
            continue;
        char tag = end[1];
        std::string rest(end + 3);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
            rest.pop_back();
        if (tag == 'M') {
            record.markers.push_back({ms, rest});
            continue;
        }
        if (tag != 'W')
            continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < rest.size(); i += 2)
            bytes.push_back((uint8_t)strtoul(rest.substr(i, 2).c_str(), nullptr, 16));
        std::vector<uint8_t> effects = effects_of(bytes);
        if (effects.empty()) {
            ++record.other_writes;
            continue;
        }
        pad_report report;
        report.ms = ms;
        report.from_library = (effects[0] & 0x0C) == 0x0C;
        report.effects = effects;
        record.reports.push_back(report);
    }
    fclose(file);
    return record;
}

inline bool report_rumbles(const std::vector<uint8_t> &e)
{
    return (e[0] & 0x02) != 0 && ((e[0] & 0x01) != 0 || (e[38] & 0x04) != 0);
}

inline void apply_report(pad_state &pad, const std::vector<uint8_t> &e)
{
    pad.rumbling = report_rumbles(e);
    pad.motor_left = pad.rumbling ? e[3] : 0;
    pad.motor_right = pad.rumbling ? e[2] : 0;
    if ((e[1] & 0x04) != 0) {
        pad.led_known = true;
        pad.red = e[44];
        pad.green = e[45];
        pad.blue = e[46];
    }
    if ((e[0] & 0x04) != 0)
        pad.right_trigger_mode = e[10];
    if ((e[0] & 0x08) != 0)
        pad.left_trigger_mode = e[21];
}

// The pad after every report written up to `until_ms`.
inline pad_state pad_at(const pad_record &record, double until_ms)
{
    pad_state pad;
    for (const pad_report &r : record.reports)
        if (r.ms <= until_ms)
            apply_report(pad, r.effects);
    return pad;
}

// The stretches in [from_ms, to_ms) during which the model's motors stood
// still, once they had started; each as {start, length}.
inline std::vector<std::pair<double, double>> rumble_gaps(const pad_record &record, double from_ms,
                                                          double to_ms)
{
    std::vector<std::pair<double, double>> gaps;
    pad_state pad = pad_at(record, from_ms);
    double stop = pad.rumbling ? -1 : from_ms;
    for (const pad_report &r : record.reports) {
        if (r.ms <= from_ms || r.ms >= to_ms)
            continue;
        bool was = pad.rumbling;
        apply_report(pad, r.effects);
        if (was && !pad.rumbling)
            stop = r.ms;
        if (!was && pad.rumbling && stop >= 0) {
            gaps.push_back({stop, r.ms - stop});
            stop = -1;
        }
    }
    if (stop >= 0 && !pad.rumbling)
        gaps.push_back({stop, to_ms - stop});
    return gaps;
}

inline double marker_ms(const pad_record &record, const std::string &text)
{
    for (const pad_marker &m : record.markers)
        if (m.text == text)
            return m.ms;
    return -1;
}
