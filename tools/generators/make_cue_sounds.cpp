// Writes the patcher's eleven sound cues into a folder: make_cue_sounds <resources/sound>.
//
// Every cue is additive synthesis: each note is a sum of sine partials under an envelope, a few
// voices per cue (pad, plucked arpeggio, bass, lead), then a short echo. Jingles are rendered
// to their natural end; loops are rendered into a buffer of exactly their bar length and every
// note or echo that runs past its end wraps to its start, so the file loops without a seam.
// Output: 16-bit PCM mono at 22050 Hz, each cue normalised to a peak just below full scale
// (the patcher plays them at a tenth of full volume).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 22050;
constexpr double kPi = 3.14159265358979323846;
constexpr double kPeak = 0.89;  // about -1 dBFS

struct partial {
    double ratio;  // of the note's frequency
    double gain;
};

struct voice {
    std::vector<partial> partials;
    double attack;         // seconds to full level
    double decay;          // plucked: exponential decay rate per second; held: 0
    double sustain;        // held voices: level after the attack
    double release;        // seconds to silence after the note ends
    double vibrato;        // depth as a fraction of the frequency, at 5 Hz
    double detune_cents;   // a second copy this far sharp, for a chorus; 0 for none
};

const voice kPad{{{1, 1}, {2, 0.45}, {3, 0.22}, {4, 0.1}, {5, 0.05}}, 0.35, 0, 0.85, 0.7, 0, 7};
const voice kBell{{{1, 1}, {2, 0.35}, {3, 0.18}, {4.07, 0.12}, {6.1, 0.04}}, 0.004, 3.2, 0, 0.05, 0, 0};
const voice kPluck{{{1, 1}, {2, 0.5}, {3, 0.3}, {4, 0.15}, {5, 0.08}}, 0.004, 5.5, 0, 0.04, 0, 0};
const voice kBass{{{1, 1}, {2, 0.35}, {3, 0.1}}, 0.01, 0, 0.6, 0.12, 0, 0};
const voice kLead{{{1, 1}, {2, 0.22}, {3, 0.12}, {4, 0.04}}, 0.05, 0, 0.8, 0.25, 0.004, 0};
const voice kBrass{{{1, 1}, {2, 0.6}, {3, 0.4}, {4, 0.25}, {5, 0.15}, {6, 0.08}}, 0.04, 0, 0.75, 0.18,
                   0.003, 4};
const voice kDrum{{{1, 1}, {1.5, 0.3}, {2.3, 0.15}}, 0.003, 7, 0, 0.03, 0, 0};

struct track {
    double bpm;
    std::vector<double> samples;
    bool loops;  // notes past the end wrap to the start
};

double note_frequency(const std::string& name)
{
    static const int steps[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G from C
    if (name.size() < 2 || name[0] < 'A' || name[0] > 'G')
        throw std::runtime_error("bad note name " + name);
    int semitone = steps[name[0] - 'A'];
    std::size_t at = 1;
    if (name[at] == '#')
        ++semitone, ++at;
    else if (name[at] == 'b')
        --semitone, ++at;
    const int octave = std::stoi(name.substr(at));
    const int midi = 12 * (octave + 1) + semitone;
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

double envelope(const voice& v, double t, double held)
{
    if (t < 0)
        return 0;
    double level = t < v.attack ? t / v.attack : 1.0;
    if (v.decay > 0)
        level *= std::exp(-(t - std::min(t, v.attack)) * v.decay);
    else if (t >= v.attack)
        level = v.sustain + (1 - v.sustain) * std::exp(-(t - v.attack) * 6);
    if (t > held)
        level *= std::max(0.0, 1 - (t - held) / v.release);
    return level;
}

// Adds one note starting at `beat` and lasting `beats`.
void add_note(track& out, const voice& v, double beat, double beats, double frequency, double gain)
{
    const double beat_seconds = 60.0 / out.bpm;
    double held = beats * beat_seconds;
    if (v.decay > 0)  // a plucked note rings on past its written length until it has decayed
        held = std::max(held, std::min(held + 2.5, std::log(1000.0) / v.decay));
    const double length = held + v.release;
    const long first = std::lround(beat * beat_seconds * kRate);
    const long count = long(length * kRate);
    const long size = long(out.samples.size());
    const int copies = v.detune_cents > 0 ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
        const double f = frequency * std::pow(2.0, copy * v.detune_cents / 1200.0);
        double phase = 0;
        for (long i = 0; i < count; ++i) {
            const double t = double(i) / kRate;
            const double wobble = t > 0.2 ? v.vibrato * std::sin(2 * kPi * 5 * t) : 0;
            phase += 2 * kPi * f * (1 + wobble) / kRate;
            double sum = 0;
            for (const partial& p : v.partials) {
                if (f * p.ratio > kRate * 0.45)
                    continue;
                const double fade = v.decay > 0 ? std::exp(-t * v.decay * 0.6 * (p.ratio - 1)) : 1;
                sum += p.gain * fade * std::sin(phase * p.ratio);
            }
            long at = first + i;
            if (out.loops)
                at %= size;
            else if (at >= size)
                out.samples.resize(at + 1, 0.0);
            out.samples[at] += gain / copies * envelope(v, t, held) * sum;
        }
    }
}

// "E5:1 D5:0.5 r:0.5 ..." played one note after another from `beat`; "r" is a rest.
void add_line(track& out, const voice& v, double beat, const std::string& notes, double gain)
{
    std::istringstream words(notes);
    std::string word;
    while (words >> word) {
        const std::size_t colon = word.find(':');
        const std::string name = word.substr(0, colon);
        const double beats = std::stod(word.substr(colon + 1));
        if (name != "r")
            add_note(out, v, beat, beats * 0.95, note_frequency(name), gain);
        beat += beats;
    }
}

// All notes of "C4 E4 G4" together.
void add_chord(track& out, const voice& v, double beat, double beats, const std::string& notes,
               double gain)
{
    std::istringstream words(notes);
    std::string name;
    while (words >> name)
        add_note(out, v, beat, beats, note_frequency(name), gain);
}

// The chord's notes one after another, `step` beats apart, over `beats`, in the order given by
// `pattern` (indices into the chord).
void add_arpeggio(track& out, const voice& v, double beat, double beats, const std::string& notes,
                  const std::vector<int>& pattern, double step, double gain)
{
    std::istringstream words(notes);
    std::vector<std::string> names;
    std::string name;
    while (words >> name)
        names.push_back(name);
    for (int i = 0; i * step < beats - 1e-9; ++i)
        add_note(out, v, beat + i * step, step, note_frequency(names[pattern[i % pattern.size()]]),
                 gain);
}

// A multi-tap echo, `delay` beats apart; on a loop the echoes wrap around too.
void add_echo(track& out, double delay, double feedback)
{
    const std::vector<double> dry = out.samples;
    const long shift = std::lround(delay * 60.0 / out.bpm * kRate);
    const long size = long(dry.size());
    if (!out.loops)
        out.samples.resize(size + 3 * shift, 0.0);
    double gain = 1;
    for (int tap = 1; tap <= 3; ++tap) {
        gain *= feedback;
        for (long i = 0; i < size; ++i) {
            long at = i + tap * shift;
            if (out.loops)
                at %= size;
            out.samples[at] += gain * dry[i];
        }
    }
}

track new_loop(double bpm, int bars)
{
    const long length = std::lround(bars * 4 * 60.0 / bpm * kRate);
    return track{bpm, std::vector<double>(length, 0.0), true};
}

track new_jingle(double bpm)
{
    return track{bpm, {}, false};
}

// The chords of a loop, one per bar, as pad, bass on beats 1 and 3 (root, then fifth) and a
// plucked arpeggio in eighths.
void add_backing(track& out, const std::vector<std::string>& pads, const std::vector<std::string>& roots,
                 const std::vector<std::string>& fifths, double pad_gain, double arp_gain)
{
    for (std::size_t bar = 0; bar < pads.size(); ++bar) {
        const double beat = 4.0 * bar;
        add_chord(out, kPad, beat, 4, pads[bar], pad_gain);
        add_note(out, kBass, beat, 1.8, note_frequency(roots[bar]), 0.55);
        add_note(out, kBass, beat + 2, 1.8, note_frequency(fifths[bar]), 0.45);
        if (arp_gain > 0)
            add_arpeggio(out, kPluck, beat, 4, pads[bar], {0, 1, 2, 1, 0, 1, 2, 1}, 0.5, arp_gain);
    }
}

// Trims a jingle's quiet tail, and ends it within `longest` seconds with a short fade, so that
// its follow-on track comes soon.
void finish_jingle(track& out, double longest = 1.9)
{
    double peak = 0;
    for (double s : out.samples)
        peak = std::max(peak, std::abs(s));
    std::size_t end = std::min(out.samples.size(), std::size_t(longest * kRate));
    while (end > 0 && std::abs(out.samples[end - 1]) < peak * 0.004)
        --end;
    out.samples.resize(end);
    const std::size_t fade = std::min<std::size_t>(end, kRate / 4);
    for (std::size_t i = 0; i < fade; ++i)
        out.samples[end - 1 - i] *= double(i) / fade;
}

void write_wav(const std::filesystem::path& file, const track& cue)
{
    double peak = 0;
    for (double s : cue.samples)
        peak = std::max(peak, std::abs(s));
    const double scale = peak > 0 ? kPeak / peak : 0;

    const std::uint32_t data_size = std::uint32_t(cue.samples.size() * 2);
    std::string bytes;
    auto put16 = [&](std::uint32_t v) {
        bytes += char(v & 0xFF);
        bytes += char(v >> 8 & 0xFF);
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    bytes += "RIFF";
    put32(36 + data_size);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(kRate);
    put32(kRate * 2);
    put16(2);
    put16(16);
    bytes += "data";
    put32(data_size);
    for (double s : cue.samples) {
        const long v = std::lround(std::clamp(s * scale, -1.0, 1.0) * 32767);
        put16(std::uint32_t(std::int16_t(v)) & 0xFFFF);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    std::printf("%-14s %6.2f s\n", file.filename().c_str(), double(cue.samples.size()) / kRate);
}

// The theme: D major, D - Bm - G - A.
track make_main()
{
    track t = new_loop(92, 4);
    add_backing(t, {"D4 F#4 A4", "D4 F#4 B4", "D4 G4 B4", "C#4 E4 A4"}, {"D2", "B1", "G1", "A1"},
                {"A2", "F#2", "D2", "E2"}, 0.22, 0.16);
    add_line(t, kLead, 0,
             "F#5:1 A5:1 D6:1.5 C#6:0.5 B5:1 A5:0.5 F#5:0.5 D5:2 "
             "E5:1 G5:1 B5:1 A5:0.5 G5:0.5 F#5:1.5 E5:0.5 C#5:1 E5:1",
             0.42);
    add_echo(t, 0.75, 0.28);
    return t;
}

// The credits: F major, bright bells over a slow walk.
track make_credits()
{
    track t = new_loop(132, 8);
    add_backing(t,
                {"F4 A4 C5", "E4 G4 C5", "D4 F4 A4", "D4 F4 Bb4", "F4 A4 C5", "E4 G4 C5", "D4 F4 Bb4",
                 "E4 G4 C5"},
                {"F2", "E2", "D2", "Bb1", "F2", "C2", "Bb1", "C2"},
                {"C3", "C3", "A2", "F2", "C3", "G2", "F2", "G2"}, 0.18, 0.14);
    add_line(t, kBell, 0,
             "A5:1 C6:1 F6:2 E6:1 D6:1 C6:2 A5:1 F5:1 D6:2 C6:1 Bb5:1 A5:2 "
             "A5:1 C6:1 F6:1.5 G6:0.5 E6:2 C6:2 D6:1 C6:1 Bb5:1 A5:1 G5:4",
             0.5);
    add_echo(t, 0.5, 0.25);
    return t;
}

// After a successful patch: G major, brass over G - C - Em - D.
track make_applied()
{
    track t = new_loop(104, 4);
    add_backing(t, {"G4 B4 D5", "G4 C5 E5", "G4 B4 E5", "F#4 A4 D5"}, {"G2", "C2", "E2", "D2"},
                {"D3", "G2", "B2", "A2"}, 0.2, 0.15);
    add_line(t, kBrass, 0,
             "D5:1 G5:1 B5:1.5 A5:0.5 G5:1 E5:1 C5:2 B4:1 E5:1 G5:1 B5:1 A5:2 F#5:1 D5:1", 0.36);
    for (int bar = 0; bar < 4; ++bar)
        for (int beat = 0; beat < 4; beat += 2)
            add_note(t, kDrum, 4.0 * bar + beat, 0.5, 65.4, 0.3);
    add_echo(t, 0.75, 0.22);
    return t;
}

// The exploring tracks, quiet and slow, one per kind of dialog.
track make_explore0()
{
    track t = new_loop(80, 4);
    add_backing(t, {"A3 C4 E4", "A3 C4 F4", "G3 C4 E4", "G3 B3 D4"}, {"A1", "F1", "C2", "G1"},
                {"E2", "C2", "G2", "D2"}, 0.26, 0);
    add_line(t, kBell, 0, "E5:2 C5:1 D5:1 C5:3 A4:1 G4:2 E5:2 D5:4", 0.4);
    add_echo(t, 0.75, 0.35);
    return t;
}

track make_explore1()
{
    track t = new_loop(88, 4);
    add_backing(t, {"D4 F4 A4", "D4 G4 B4", "D4 F4 A4", "C4 E4 G4"}, {"D2", "G1", "D2", "C2"},
                {"A2", "D2", "A2", "G2"}, 0.2, 0);
    for (int bar = 0; bar < 4; ++bar)
        add_line(t, kPluck, 4.0 * bar,
                 bar == 3 ? "C4:0.5 G4:0.5 C5:0.5 D5:0.5 E5:0.5 D5:0.5 C5:0.5 G4:0.5"
                          : "D4:0.5 A4:0.5 D5:0.5 E5:0.5 F5:0.5 E5:0.5 D5:0.5 A4:0.5",
                 0.17);
    add_line(t, kLead, 0, "r:2 A5:1 G5:1 F5:3 E5:1 D5:2 F5:1 A5:1 G5:4", 0.3);
    add_echo(t, 0.75, 0.3);
    return t;
}

track make_explore2()
{
    track t = new_loop(76, 4);
    add_backing(t, {"E4 G4 B4", "E4 G4 C5", "E4 A4 C5", "D#4 F#4 B4"}, {"E2", "C2", "A1", "B1"},
                {"B2", "G2", "E2", "F#2"}, 0.2, 0.12);
    add_line(t, kBell, 0, "B5:1.5 G5:0.5 E5:2 C6:1.5 B5:0.5 G5:2 A5:1 C6:1 E6:2 D#6:2 B5:2", 0.36);
    add_echo(t, 0.75, 0.3);
    return t;
}

track make_explore3()
{
    track t = new_loop(84, 4);
    add_backing(t, {"C4 Eb4 G4", "C4 Eb4 Ab4", "Bb3 Eb4 G4", "Bb3 D4 F4"}, {"C2", "Ab1", "Eb2", "Bb1"},
                {"G2", "Eb2", "Bb2", "F2"}, 0.24, 0.1);
    add_line(t, kLead, 0, "G5:3 Eb5:1 F5:2 Ab5:2 G5:1 F5:1 Eb5:2 D5:4", 0.3);
    add_echo(t, 0.75, 0.3);
    return t;
}

// A dialog opens: a rising arpeggio.
track make_open()
{
    track t = new_jingle(160);
    add_line(t, kBell, 0, "C5:0.5 E5:0.5 G5:0.5 C6:1.5", 0.5);
    add_chord(t, kPad, 0, 2.5, "C4 E4 G4", 0.18);
    add_echo(t, 0.5, 0.25);
    finish_jingle(t);
    return t;
}

// A choice is made: falling, then resolving.
track make_close()
{
    track t = new_jingle(160);
    add_line(t, kBell, 0, "G5:0.5 E5:0.5 D5:0.5 C5:1.5", 0.5);
    add_chord(t, kPad, 1.5, 1.5, "G3 C4 E4", 0.2);
    add_note(t, kBass, 1.5, 1.2, note_frequency("C2"), 0.5);
    add_echo(t, 0.5, 0.22);
    finish_jingle(t);
    return t;
}

// Something went wrong: two firm brass stabs, falling a tritone, onto a minor chord.
track make_objection()
{
    track t = new_jingle(150);
    add_chord(t, kBrass, 0, 0.4, "E4 G4 Bb4", 0.3);
    add_chord(t, kBrass, 0.5, 1.5, "D4 F4 A4", 0.3);
    add_note(t, kDrum, 0, 0.4, note_frequency("E2"), 0.5);
    add_note(t, kDrum, 0.5, 0.8, note_frequency("D2"), 0.6);
    add_note(t, kBass, 0.5, 1.4, note_frequency("D2"), 0.5);
    add_echo(t, 0.5, 0.18);
    finish_jingle(t);
    return t;
}

// The patch starts: a short fanfare.
track make_prendca()
{
    track t = new_jingle(150);
    add_line(t, kBrass, 0, "G4:0.33 G4:0.33 G4:0.34 C5:2", 0.4);
    add_chord(t, kBrass, 1, 2, "E4 G4", 0.2);
    add_chord(t, kPad, 1, 2, "C4 E4 G4 C5", 0.15);
    for (double beat : {0.0, 0.33, 0.66, 1.0})
        add_note(t, kDrum, beat, 0.3, note_frequency("G1"), 0.3);
    add_note(t, kDrum, 1, 1.2, note_frequency("C2"), 0.6);
    add_echo(t, 0.5, 0.2);
    finish_jingle(t);
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_cue_sounds <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    try {
        std::filesystem::create_directories(folder);
        write_wav(folder / "main.wav", make_main());
        write_wav(folder / "credits.wav", make_credits());
        write_wav(folder / "applied.wav", make_applied());
        write_wav(folder / "explore0.wav", make_explore0());
        write_wav(folder / "explore1.wav", make_explore1());
        write_wav(folder / "explore2.wav", make_explore2());
        write_wav(folder / "explore3.wav", make_explore3());
        write_wav(folder / "open.wav", make_open());
        write_wav(folder / "close.wav", make_close());
        write_wav(folder / "objection.wav", make_objection());
        write_wav(folder / "prendca.wav", make_prendca());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_cue_sounds: %s\n", e.what());
        return 1;
    }
    return 0;
}
