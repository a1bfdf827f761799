/*
 * Kvorane - MIDI output: the MIDI device file, and the conversion of the
 * song's events into notes, note-offs, program changes and controllers
 * timed in milliseconds on each track's MIDI channel.
 */
#include "base/base.h"
#include "engine/engine.h"
#include "midi/midi.h"
#include "song/song.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

static constexpr char DEFAULT_MIDI_DEVICE[] = "/dev/midi";

/* The longest piece of a tempo ramp that the file's tempo map holds at
   one tempo: a 32nd note. */
static constexpr double MIDI_RAMP_STEP = 1.0 / 32;
static constexpr double MIDI_RAMP_MAX_STEPS = 65536;

/* The ms that follow the latest event before the end event. */
static constexpr int MIDI_END_TAIL_MS = 1000;

int midi_fd = -1;
song_ev *midi_song = nullptr;
int n_midi_ev = 0;

/* MIDI channel of each track, by its number, as far as the highest track
   given one; -1: the track has none. Every track may carry one: the
   channels are 16, the tracks as many as the score has. */
static std::vector<int> track_channel;

/* The channel of General MIDI's percussion (channel 10), and the bank
   that SoundFont banks keep their drum kits in. */
static constexpr int MIDI_DRUM_CHANNEL = 9;
static constexpr int MIDI_DRUM_BANK = 128;

/* The channel each track plays on when it names none: a track that never
   says { midi_channel N } gets one of its own, 1, 2, ... in track order,
   leaving out channel 10 and the channels that other tracks name; a track
   whose first SoundFont preset is of the drum bank plays on channel 10.
   More tracks than free channels share them, round again from the first.
   -1 for a track that names its channel (it has that one from where it
   names it), for a track number without events and for one beyond the
   tracks a song may have. */
static std::vector<int> own_channels(void)
{
    int tracks = 0;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].trk_id >= tracks && song[n].trk_id < KVOR_MAX_TRACKS)
            tracks = song[n].trk_id + 1;
    std::vector<char> plays((size_t)tracks, 0), names((size_t)tracks, 0), drums((size_t)tracks, 0),
        preset((size_t)tracks, 0);
    bool named[16] = {false};
    for (int n = 0; n < n_song_ev; n++) {
        const song_ev *e = &song[n];
        if (e->type == SONG_EV_MIDI_CHANNEL && e->trk_id >= 0 && e->channel >= 0 && e->channel < 16)
            named[e->channel] = true;
        if (e->trk_id < 0 || e->trk_id >= tracks || e->type == SONG_EV_EOT)
            continue;
        size_t t = (size_t)e->trk_id;
        plays[t] = 1;
        if (e->type == SONG_EV_MIDI_CHANNEL)
            names[t] = 1;
        else if (e->type == SONG_EV_SS_SF2 && e->value == SONG_SF2_PRESET && !preset[t]) {
            preset[t] = 1;
            drums[t] = e->min == MIDI_DRUM_BANK;
        }
    }
    std::vector<int> free_channels;
    for (int c = 0; c < 16; c++)
        if (c != MIDI_DRUM_CHANNEL && !named[c])
            free_channels.push_back(c);
    if (free_channels.empty())
        for (int c = 0; c < 16; c++)
            if (c != MIDI_DRUM_CHANNEL)
                free_channels.push_back(c);
    std::vector<int> own((size_t)tracks, -1);
    size_t next = 0;
    for (size_t t = 0; t < own.size(); t++) {
        if (!plays[t] || names[t])
            continue;
        if (drums[t])
            own[t] = MIDI_DRUM_CHANNEL;
        else
            own[t] = free_channels[next++ % free_channels.size()];
    }
    return own;
}

std::vector<double> midi_ev_ms;
std::vector<midi_meta_ev> midi_meta;

/* Appends e as add_midi_ev does and, when it is added, its exact time. */
static song_ev *add_timed_midi_ev(const song_ev *e, double ms)
{
    song_ev *c = add_midi_ev(e);
    if (c != nullptr)
        midi_ev_ms.push_back(ms);
    return c;
}

/* Opens devfile (null: /dev/midi) for writing, neither creating nor
   truncating it. Returns the descriptor, also kept in midi_fd; negative
   when it cannot be opened. */
int midi_device_open(const char *devfile)
{
    midi_fd = open(devfile ? devfile : DEFAULT_MIDI_DEVICE, O_WRONLY);
    return midi_fd;
}

/* Closes the device opened by midi_device_open. */
void midi_device_close(void)
{
    if (midi_fd >= 0)
        close(midi_fd);
    midi_fd = -1;
}

/* Playback sends nothing to the device: returns 0. */
int midi_song_play(int skip_secs)
{
    (void)skip_secs;
    return 0;
}

/* Orders converted events by time in ms, then by event type. */
int msecs_type_cmp(const void *a, const void *b)
{
    const song_ev *e1 = (const song_ev *)a;
    const song_ev *e2 = (const song_ev *)b;

    if (e1->msecs != e2->msecs)
        return e1->msecs < e2->msecs ? -1 : 1;
    return (int)e1->type - (int)e2->type;
}

/* Appends a copy of e to the converted list and returns it, unless e has
   no MIDI channel (negative): then nothing is added and null returned. */
song_ev *add_midi_ev(const song_ev *e)
{
    if (e->channel < 0)
        return nullptr;
    return copy_event(&midi_song, &n_midi_ev, e);
}

/* Rebuilds midi_song from the global song list: sorts the song, times
   every event in ms from the tempo changes, gives events their track's
   MIDI channel, keeps notes (each followed by its note-off), program
   changes and the track controllers (a ramp's len turned into ms), checks
   the measure marks and ends with an end event 1000 ms after the latest
   time reached. */
void midi_song_convert_events(void)
{
    free(midi_song);
    midi_song = nullptr;
    n_midi_ev = 0;
    midi_ev_ms.clear();
    midi_meta.clear();

    song_sort();

    track_channel = own_channels();

    double mspw = 0.0;    /* ms per whole note; 0 before the first tempo */
    int msecs_ac = 0;     /* ms at the last tempo change */
    double time_ac = 0.0; /* whole notes at the last tempo change */
    int num = 4, den = 4;
    int f_msecs = 0; /* latest ms reached */
    /* The same clock untruncated, for a MIDI file's ticks. */
    double x_msecs_ac = 0.0;
    double x_f_msecs = 0.0;
    /* Once a ramp or hold is met the clock follows the tempo curve (the
       ms untruncated, the whole ms from them), and the file's tempo map
       gets the curve as steps: one tempo for each piece between two of
       its changes, at most MIDI_RAMP_STEP long, that lasts what the
       curve gives for the piece. grid_at is the start of the next piece
       to give. */
    song_tempo_curve curve;
    song_curve_set(&curve, 0.0, KVOR_START_TEMPO);
    double grid_at = INFINITY;
    double last_time = song_written_time; /* the latest time an event or note end reaches */
    auto x_at = [&](double t) {
        if (!song_curve_moves(&curve))
            return (t - time_ac) * mspw + x_msecs_ac;
        double x = t >= time_ac ? song_curve_span(&curve, time_ac, t)
                                : (t - time_ac) * song_curve_stretch_at(&curve, time_ac);
        return x * mspw + x_msecs_ac;
    };
    auto give_steps = [&](double until) {
        while (song_curve_moves(&curve) && std::isfinite(grid_at) && grid_at <= until) {
            /* a ramp far longer than a song is heard in at most
               MIDI_RAMP_MAX_STEPS steps */
            double step = std::max(MIDI_RAMP_STEP, curve.r_len / MIDI_RAMP_MAX_STEPS);
            double next = song_curve_next_change(&curve, grid_at, step);
            double tempo = curve.base / song_curve_stretch_at(&curve, grid_at);
            if (std::isfinite(next)) {
                double span = song_curve_span(&curve, grid_at, next);
                if (span > 0.0)
                    tempo = curve.base * (next - grid_at) / span;
            }
            midi_meta.push_back({x_at(grid_at), SONG_EV_TEMPO, tempo, 0, 0});
            grid_at = next;
        }
    };

    for (int i = 0; i < n_song_ev; i++) {
        song_ev *e = &song[i];
        bool has_track = e->trk_id >= 0 && (size_t)e->trk_id < track_channel.size();

        give_steps(e->time);
        if (std::isfinite(e->time)) {
            double reach = e->time;
            if ((e->type == SONG_EV_NOTE || e->type == SONG_EV_SS_CONTROL) && e->len > 0.0 && std::isfinite(e->len))
                reach += e->len;
            last_time = std::max(last_time, reach);
        }
        bool moves = song_curve_moves(&curve);
        int msecs = moves ? clamp_to_int(x_at(e->time)) : clamp_to_int((e->time - time_ac) * mspw + msecs_ac);
        e->msecs = msecs;
        double x_msecs = x_at(e->time);

        if (e->type == SONG_EV_MIDI_CHANNEL) {
            if (e->trk_id >= 0) {
                if (!has_track)
                    track_channel.resize((size_t)e->trk_id + 1, -1);
                track_channel[e->trk_id] = e->channel;
            }
        }
        else if (e->trk_id >= 0) {
            e->channel = has_track ? track_channel[e->trk_id] : -1;
        }

        switch (e->type) {
        case SONG_EV_TEMPO: {
            msecs_ac = msecs;
            x_msecs_ac = x_msecs;
            time_ac = e->time;
            double base = song_curve_event(&curve, e);
            mspw = 60000.0 / (base / 4.0);
            if (song_curve_moves(&curve)) {
                grid_at = e->time;
                give_steps(e->time);
            }
            else
                midi_meta.push_back({x_msecs, SONG_EV_TEMPO, e->amount, 0, 0});
            break;
        }

        case SONG_EV_METER:
            num = e->min;
            den = e->max;
            midi_meta.push_back({x_msecs, SONG_EV_METER, 0.0, num, den});
            break;

        case SONG_EV_MIDI_PROGRAM:
            add_timed_midi_ev(e, x_msecs);
            break;

        case SONG_EV_SS_SF2:
            /* a preset of a bank is its program and bank on the track's
               channel: a program event whose max says that the bank goes
               out with it */
            if (e->value == SONG_SF2_PRESET && e->max >= 0 && e->max <= 127) {
                song_ev p = *e;
                p.type = SONG_EV_MIDI_PROGRAM;
                p.value = e->max;
                p.min = e->min;
                p.max = MIDI_PROGRAM_WITH_BANK;
                p.name = nullptr;
                p.str2 = nullptr;
                add_timed_midi_ev(&p, x_msecs);
            }
            break;

        case SONG_EV_SS_CONTROL: {
            /* a ramp's length at the tempo of its start, as the render
               takes it; the copy holds it in ms */
            song_ev *c = add_timed_midi_ev(e, x_msecs);
            if (c != nullptr)
                c->len = e->len > 0.0 ? (moves ? x_at(e->time + e->len) - x_msecs : e->len * mspw) : 0.0;
            break;
        }

        case SONG_EV_BACK: {
            /* a step back at the tempo of its moment */
            double back = e->len * mspw * (moves ? song_curve_stretch_at(&curve, e->time) : 1.0);
            msecs_ac = clamp_to_int((double)msecs_ac - (double)clamp_to_int(back));
            x_msecs_ac -= back;
            break;
        }

        case SONG_EV_NOTE: {
            /* the velocity the synthesizer plays the volume at */
            double gain;
            e->vel = ss_sf2_velocity(e->vol, &gain);
            if (add_timed_midi_ev(e, x_msecs) != nullptr) {
                double x_end = moves ? x_at(e->time + e->len) : x_msecs + e->len * mspw;
                song_ev *off = add_timed_midi_ev(e, x_end);
                off->type = SONG_EV_NOTE_OFF;
                off->msecs = moves ? clamp_to_int(x_end) : clamp_to_int((double)msecs + (double)clamp_to_int(e->len * mspw));
                /* a note that is not sent does not stretch the song */
                msecs = off->msecs;
                x_msecs = x_end;
            }
            break;
        }

        default:
            break;
        }

        if (msecs > f_msecs)
            f_msecs = msecs;
        if (x_msecs > x_f_msecs)
            x_f_msecs = x_msecs;
    }

    /* the steps of a ramp or hold go into the file's tempo map as far as
       the song's last event or note end */
    give_steps(last_time);

    song_ev *end = add_event(&midi_song, &n_midi_ev);
    end->type = SONG_EV_END;
    end->msecs = clamp_to_int((double)f_msecs + MIDI_END_TAIL_MS);
    midi_ev_ms.push_back(x_f_msecs + MIDI_END_TAIL_MS);
}

/* Back to the start of the program: no converted events, no device open,
   no track channels. */
void midi_reset(void)
{
    midi_device_close();
    free(midi_song);
    midi_song = nullptr;
    n_midi_ev = 0;
    midi_ev_ms.clear();
    midi_meta.clear();
    track_channel.clear();
}
