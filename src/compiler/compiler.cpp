/*
 * Kvorane - the score compiler (its state one record, cs): the clock, blocks
 * with random alternatives, groups and time marks, the per-track settings,
 * notes with key alterations and arpeggios, the events they append.
 */
#include <climits>
#include <new>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/compiler_internal.h"
#include "compiler/compiler.h"
#include "song/song.h"

/* ---- The start of a song ------------------------------------------ */

static constexpr int START_METER_NUM = 4;
static constexpr int START_METER_DEN = 4;

/* For each natural pitch class, the distance to the next natural one. */
static const int steps[12] = {2, 0, 2, 0, 1, 2, 0, 2, 0, 2, 0, 1};

/* The predefined key blocks: majors as alteration strings, minors
   inserting their relative major. */
static const char *const key_blocks[24][2] = {
    {"CM", "A"},
    {"Am", "$CM"},
    {"C#M", "A#######"},
    {"A#m", "$C#M"},
    {"DM", "A#--#---"},
    {"Bm", "$DM"},
    {"E&M", "A--&--&&"},
    {"Cm", "$E&M"},
    {"EM", "A##-##--"},
    {"C#m", "$EM"},
    {"FM", "A------&"},
    {"Dm", "$FM"},
    {"F#M", "A######-"},
    {"D#m", "$F#M"},
    {"GM", "A---#---"},
    {"Em", "$GM"},
    {"A&M", "A-&&--&&"},
    {"Fm", "$A&M"},
    {"AM", "A#--##--"},
    {"F#m", "$AM"},
    {"B&M", "A--&---&"},
    {"Gm", "$B&M"},
    {"BM", "A##-###-"},
    {"G#m", "$BM"},
};

/* ---- State -------------------------------------------------------- */

compiler_state cs;

/* Texts that events point to (file names, song information). They live
   to the end of the run; this list, never destroyed and never reset (an
   event of a song compiled before a reset may still point to one), keeps
   them reachable even after the song list is cleared. */
static struct {
    char **texts;
    int n;
    int size; /* entries allocated */
} kept = {nullptr, 0, 0};

/* ---- Errors, random numbers, arithmetic --------------------------- */

unsigned int kv_rnd(unsigned int *seed)
{
    *seed = *seed * 58321u + 11113u;
    return *seed >> 16;
}

double length_of(int n)
{
    if (n == 0) {
        /* 1/0 would be an endless length that stops the clock for good */
        c_err("zero-length", nullptr, nullptr);
        return 0.0;
    }
    return 1.0 / n;
}

double checked_length(double v, double previous)
{
    if (!std::isfinite(v)) {
        c_err("length-out-of-range", nullptr, nullptr);
        return previous;
    }
    return v;
}

char *keep_text(const char *s, int n)
{
    char *t = (char *)kvor_realloc(nullptr, (size_t)n + 1, "script texts");
    memcpy(t, s, (size_t)n);
    t[n] = '\0';
    kept.texts = (char **)kvor_grow(kept.texts, &kept.size, kept.n + 1, 64, sizeof(char *), "script texts");
    kept.texts[kept.n++] = t;
    return t;
}

static char *str_copy(const char *s)
{
    size_t n = strlen(s);
    char *t = (char *)kvor_realloc(nullptr, n + 1, "names");
    memcpy(t, s, n + 1);
    return t;
}

/* Moves the clock; a time beyond the range of doubles is refused. */
static void set_clock(double t)
{
    if (!std::isfinite(t)) {
        c_err("time-out-of-range", nullptr, nullptr);
        return;
    }
    cs.cur_time = t;
}

void forward(double step)
{
    set_clock(cs.cur_time + step);
}

/* ---- Blocks ------------------------------------------------------- */

static void free_sblocks(block *b)
{
    for (int i = 0; i < b->n_sblocks; i++)
        free(b->sblocks[i]);
    free(b->sblocks);
}

int find_block(const char *name)
{
    auto it = cs.block_index.find(name);
    return it != cs.block_index.end() ? it->second : -1;
}

int set_block(const char *name, char *text)
{
    int n = find_block(name);
    block *b;

    if (n >= 0) {
        b = &cs.blocks[n];
        free_sblocks(b);
    }
    else {
        cs.blocks = (block *)kvor_grow(cs.blocks, &cs.blocks_size, cs.n_blocks + 1, 32, sizeof(block), "blocks");
        b = &cs.blocks[cs.n_blocks];
        b->name = str_copy(name);
        cs.block_index.emplace(b->name, cs.n_blocks);
        cs.n_blocks++;
    }
    b->n_sblocks = 0;
    b->sblocks = nullptr;

    /* the alternatives, split at every ':' */
    int pieces = 1;
    for (const char *c = text; *c != '\0'; c++)
        pieces += *c == ':';
    b->sblocks = (char **)kvor_realloc(nullptr, pieces * sizeof(char *), "blocks");
    const char *p = text;
    for (;;) {
        const char *q = strchr(p, ':');
        size_t len = q ? (size_t)(q - p) : strlen(p);
        char *s = (char *)kvor_realloc(nullptr, len + 1, "blocks");
        memcpy(s, p, len);
        s[len] = '\0';
        b->sblocks[b->n_sblocks++] = s;
        if (q == nullptr)
            break;
        p = q + 1;
    }
    free(text);
    return 1;
}

void insert_block(const char *name)
{
    int n = find_block(name);

    if (n < 0) {
        c_err("block-not-found", name, nullptr);
        c_hint_block(name);
        return;
    }
    if (ls.insert_stopped)
        return;
    block *b = &cs.blocks[n];
    unsigned int r = kv_rnd(&cs.block_seed);
    const char *s = b->sblocks[r % b->n_sblocks];
    push_inserted(str_copy(s), ls.insert_depth_base + 1, (long long)strlen(s) + 1, name);
}

/* ( text ) * n: the copies are pushed in one go, so the copy read first is
   the one pushed last. Since every piece ends in a space, the n copies are
   pushed as one piece holding them in reading order, each followed by a
   space; they share one insertion depth. */
void repeat_block(char *text, int n)
{
    set_block("<TMP>", text);
    if (n <= 0 || ls.insert_stopped)
        return;

    int b = find_block("<TMP>");
    int depth = ls.insert_depth_base + 1;
    if (!insert_allowed(depth, 0, "repeated-block"))
        return;

    std::vector<const char *> chosen;
    long long size = 0;
    for (int i = 0; i < n; i++) {
        unsigned int r = kv_rnd(&cs.block_seed);
        const char *s = cs.blocks[b].sblocks[r % cs.blocks[b].n_sblocks];
        size += (long long)strlen(s) + 1;
        if (size > KV_MAX_INSERTED_TEXT - ls.inserted_text) {
            insert_allowed(depth, size, "repeated-block");
            return;
        }
        chosen.push_back(s);
    }

    char *all = (char *)kvor_realloc(nullptr, (size_t)size, "repeated blocks");
    char *p = all;
    for (size_t i = chosen.size(); i-- > 0;) {
        size_t len = strlen(chosen[i]);
        memcpy(p, chosen[i], len);
        p += len;
        *p++ = i > 0 ? ' ' : '\0';
    }
    push_inserted(all, depth, size, "repeated-block");
}

int insert_file(const char *filename)
{
    if (ls.insert_stopped)
        return 0;
    if (!push_code_from_file(filename)) {
        c_err("script-not-found", filename, nullptr);
        return 1;
    }
    return 0;
}

/* ---- Groups ------------------------------------------------------- */

int push_group(void)
{
    /* grown in doubling steps: deep nesting must not cost a copy per level */
    cs.groups = (group *)kvor_grow(cs.groups, &cs.groups_size, cs.n_groups + 1, 8, sizeof(group), "groups");
    group *g = &cs.groups[cs.n_groups++];
    g->start = cs.cur_time;
    g->gliss = 0.0;
    g->max = 0.0;
    g->at = cs.at;
    return 1;
}

int next_group_part(void)
{
    if (cs.n_groups == 0) {
        c_err("missing-start-of-group", nullptr, nullptr);
        return 0;
    }
    group *g = &cs.groups[cs.n_groups - 1];
    if (cs.cur_time > g->max)
        g->max = cs.cur_time;
    g->gliss += cs.gliss;
    set_clock(g->start + g->gliss);
    return 1;
}

int pop_group(void)
{
    if (cs.n_groups == 0) {
        c_err("missing-start-of-group", nullptr, nullptr);
        return 0;
    }
    group *g = &cs.groups[--cs.n_groups];
    if (g->max > cs.cur_time)
        cs.cur_time = g->max;
    return 1;
}

/* A group never closed would silently end where its track or the score
   does: one error, at the '<' that the next '>' would have closed. */
void check_groups_closed(void)
{
    if (cs.n_groups == 0 || ls.insert_stopped)
        return;
    c_err_at(cs.groups[cs.n_groups - 1].at, "group-not-closed", nullptr, nullptr);
    std::string more = cs.n_groups > 1 ? " (and " + std::to_string(cs.n_groups - 1) + " more opened before it)" : "";
    c_hint(("the '<' has no '>' before the end of its track" + more).c_str());
    cs.n_groups = 0;
}

/* ---- Marks -------------------------------------------------------- */

int seek_mark(const char *name)
{
    auto it = cs.mark_index.find(name);
    return it != cs.mark_index.end() ? it->second : -1;
}

void add_mark(const char *name)
{
    int n = seek_mark(name);
    if (n < 0) {
        cs.marks = (mark *)kvor_grow(cs.marks, &cs.marks_size, cs.n_marks + 1, 16, sizeof(mark), "marks");
        n = cs.n_marks++;
        cs.marks[n].name = str_copy(name);
        cs.mark_index.emplace(cs.marks[n].name, n);
    }
    cs.marks[n].time = cs.cur_time;
}

void find_mark(const char *name, int set)
{
    int n = seek_mark(name);

    if (n < 0) {
        c_err("mark-not-found", name, nullptr);
        return;
    }
    if (set) {
        if (cs.cur_time > cs.marks[n].time) {
            if (strcmp(name, "END") != 0)
                c_err("mark-overpassed", name, nullptr);
        }
        else
            cs.cur_time = cs.marks[n].time;
    }
    else if (cs.marks[n].time != cs.cur_time)
        c_err("mark-mismatch", name, nullptr);
}

/* ---- Tracks, volumes, keys, arpeggios ----------------------------- */

void set_length(double len)
{
    cs.length = len;
    cs.length_given = 1;
}

static void note_placed(int trk)
{
    if (trk < 0)
        return;
    if ((size_t)trk >= cs.first_note.size())
        cs.first_note.resize((size_t)trk + 1, src_pos{-1, -1});
    if (cs.first_note[(size_t)trk].offset == -1)
        cs.first_note[(size_t)trk] = cs.at;
}

void warn_song(void)
{
    if (settings.verbose <= 0)
        return;
    std::vector<char> sound(cs.first_note.size(), 0);
    for (int n = 0; n < n_song_ev; n++) {
        const song_ev *e = &song[n];
        bool instrument = e->type == SONG_EV_SS_WAV || e->type == SONG_EV_SS_PAT || e->type == SONG_EV_SS_SF2;
        /* a track meant for MIDI gets its sound from the device */
        bool midi = e->type == SONG_EV_MIDI_PROGRAM || e->type == SONG_EV_MIDI_CHANNEL;
        if ((instrument || midi) && e->trk_id >= 0 && (size_t)e->trk_id < sound.size())
            sound[(size_t)e->trk_id] = 1;
    }
    for (size_t t = 0; t < cs.first_note.size(); t++)
        if (cs.first_note[t].offset != -1 && !sound[t]) {
            std::string w = "track " + std::to_string(t) + " has notes but no instrument, so it is silent; "
                                                           "choose one with { wav ... }, { pat ... } or { sf2 ... }";
            c_warn_at(cs.first_note[t], w.c_str());
        }
}

static void clear_alterations(void)
{
    for (int &a : cs.alterations)
        a = 0;
}

void init_track(void)
{
    check_groups_closed();
    if (cs.cur_time > cs.end_time) {
        add_mark("END");
        cs.end_time = cs.cur_time;
    }
    cs.cur_time = 0.0;
    cs.length = 0.0;
    cs.length_given = 0;
    cs.length_warned = 0;
    cs.transpose = 0;
    cs.staccato = DEFAULT_STACCATO;
    cs.volume_from = cs.volume_to = DEFAULT_VOLUME;
    cs.octave = DEFAULT_OCTAVE;
    cs.gliss = 0.0;
    cs.n_groups = 0;
    cs.n_arps = 0;
    arp_default();

    int n = seek_mark("START");
    if (n >= 0)
        cs.cur_time = cs.marks[n].time;
    clear_alterations();
}

/* `\` starts the next track. Track numbers stop below the most tracks a
   song may have; beyond that the notes go on in the last track. */
void new_track(void)
{
    if (cs.track + 1 >= KVOR_MAX_TRACKS)
        c_err("track-out-of-range", nullptr, nullptr);
    else
        cs.track++;
    init_track();
}

sample_t volume(void)
{
    if (cs.volume_from == cs.volume_to)
        return cs.volume_from;
    unsigned int r = kv_rnd(&cs.volume_seed);
    return (cs.volume_to - cs.volume_from) * ((r % 1000) / 1000.0) + cs.volume_from;
}

void set_alteration(const char *altstr)
{
    clear_alterations();
    for (int n = 0; *altstr != '\0' && n <= 11; altstr++) {
        if (*altstr == '#')
            cs.alterations[n] = 1;
        else if (*altstr == '&')
            cs.alterations[n] = -1;
        n += steps[n];
    }
}

void arp_default(void)
{
    cs.arp_delay = 0.0;
    cs.arp_transpose = 0;
    cs.arp_volume = ARP_SAME_VOLUME;
    cs.arp_track_off = 0;
}

void add_arp(void)
{
    if (cs.arp_delay == 0.0 && cs.arp_transpose == 0 && cs.arp_volume == ARP_SAME_VOLUME && cs.arp_track_off == 0)
        return;
    cs.arps = (arp *)kvor_grow(cs.arps, &cs.arps_size, cs.n_arps + 1, 4, sizeof(arp), "arpeggio");
    arp *a = &cs.arps[cs.n_arps++];
    a->delay = cs.arp_delay;
    a->transpose = cs.arp_transpose;
    a->volume = cs.arp_volume;
    a->track_off = cs.arp_track_off;
    arp_default();
}

/* ---- Events ------------------------------------------------------- */

song_ev *add_song_ev(song_ev_type type)
{
    song_ev *e = add_event(&song, &n_song_ev);
    e->type = type;
    e->time = cs.cur_time;
    e->trk_id = cs.track;
    e->event_id = n_song_ev - 1;
    return e;
}

void add_note_event(int note)
{
    int pc = ((note % 12) + 12) % 12;
    long long p = (long long)note + cs.alterations[pc] + cs.transpose + (long long)cs.octave * 12;

    if (p < 0 || p > 127) {
        c_err("note-out-of-range", nullptr, nullptr);
        return;
    }

    if (!cs.length_given && !cs.length_warned) {
        cs.length_warned = 1;
        c_warn_at(cs.at, "a note before any length: it lasts nothing and sounds as a short blip; "
                         "set a length first, as in z4 for quarter notes");
    }
    song_ev *e = add_song_ev(SONG_EV_NOTE);
    note_placed(cs.track);
    e->value = (int)p;
    e->len = cs.length * cs.staccato;
    e->vol = volume();

    for (int n = 0; n < cs.n_arps; n++) {
        const arp *a = &cs.arps[n];
        sample_t v = volume() * a->volume;
        int trk = sat_add(cs.track, a->track_off);
        if (trk >= KVOR_MAX_TRACKS) {
            c_err("track-out-of-range", nullptr, nullptr);
            continue;
        }
        e = add_song_ev(SONG_EV_NOTE);
        note_placed(trk);
        e->time = cs.cur_time + a->delay;
        e->trk_id = trk;
        e->value = sat_int(p + a->transpose);
        e->len = cs.length * cs.staccato;
        e->vol = v;
    }
}

void add_back_event(void)
{
    song_ev *e = add_song_ev(SONG_EV_BACK);
    e->len = cs.length;
}

void add_tempo_event(int trk_id, double tempo)
{
    song_ev *e = add_song_ev(SONG_EV_TEMPO);
    e->trk_id = trk_id;
    e->amount = tempo;
}

void set_script_tempo(double tempo)
{
    if (tempo == 0.0 || !std::isfinite(tempo)) {
        c_err("tempo-out-of-range", nullptr, nullptr);
        return;
    }
    add_tempo_event(-1, tempo);
}

void set_script_meter(int num, int den)
{
    /* a beat count of 0 leaves no bars to check, a beat of 1/0 none to
       count: either would silently turn the bar checks off */
    if (num <= 0 || den <= 0) {
        c_err_at(cs.at, "meter-out-of-range", nullptr, nullptr);
        c_hint("a meter counts beats of a note length, both above 0: M 4/4, M 3/4, M 6/8");
        return;
    }
    add_meter_event(-1, num, den);
}

void add_meter_event(int trk_id, int num, int den)
{
    song_ev *e = add_song_ev(SONG_EV_METER);
    e->trk_id = trk_id;
    e->min = num;
    e->max = den;
}

void add_measure_event(void)
{
    song_ev *e = add_song_ev(SONG_EV_MEASURE);
    e->trk_id = -1;
    e->value = ls.yyline;
}

void add_ss_sustain_event(double sustain)
{
    add_song_ev(SONG_EV_SS_SUSTAIN)->amount = sustain;
}

void add_ss_attack_event(double attack)
{
    add_song_ev(SONG_EV_SS_ATTACK)->amount = attack;
}

void add_ss_vibrato_event(double depth, double freq)
{
    song_ev *e = add_song_ev(SONG_EV_SS_VIBRATO);
    e->depth = depth;
    e->freq = freq;
}

void add_ss_portamento_event(double portamento)
{
    add_song_ev(SONG_EV_SS_PORTAMENTO)->amount = portamento;
}

void add_ss_control_event(int control, double value, double len)
{
    song_ev *e = add_song_ev(SONG_EV_SS_CONTROL);
    e->value = control;
    switch (control) {
    case SONG_CTL_VOLUME:
    case SONG_CTL_EXPRESSION:
    case SONG_CTL_PEDAL:
    case SONG_CTL_MODULATION:
    case SONG_CTL_PRESSURE:
        e->amount = value * 127.0;
        break;
    case SONG_CTL_PAN:
        e->amount = 64.0 + 64.0 * value;
        break;
    default:
        e->amount = value;
        break;
    }
    e->len = len;
}

/* The MIDI controller numbers the synthesizer plays, and what each moves:
   its value goes as it is, in MIDI units; the channel-mode messages are
   the actions. */
static const struct {
    int cc;
    int control;
} cc_controls[] = {
    {1, SONG_CTL_MODULATION},
    {7, SONG_CTL_VOLUME},
    {10, SONG_CTL_PAN},
    {11, SONG_CTL_EXPRESSION},
    {64, SONG_CTL_PEDAL},
    {91, SONG_CTL_REVERB_SEND},
    {93, SONG_CTL_CHORUS_SEND},
    {120, SONG_CTL_SOUND_OFF},
    {121, SONG_CTL_RESET},
    {123, SONG_CTL_NOTES_OFF},
};

void add_ss_cc_event(int cc, int value)
{
    if (cc < 0 || cc > 127 || value < 0 || value > 127) {
        c_warn_at(cs.at, "a controller's number and value are 0 to 127: { control 74 40 }; this one is left out");
        return;
    }
    for (const auto &m : cc_controls) {
        if (m.cc == cc) {
            /* the value in MIDI units; an action's is its own directive's */
            bool action = m.control == SONG_CTL_SOUND_OFF || m.control == SONG_CTL_NOTES_OFF || m.control == SONG_CTL_RESET;
            song_ev *e = add_song_ev(SONG_EV_SS_CONTROL);
            e->value = m.control;
            e->amount = action ? 1.0 : value;
            return;
        }
    }
    /* a number the synthesizer does not play goes to MIDI files alone */
    char w[160];
    snprintf(w, sizeof w, "the synthesizer plays no controller %d: it goes to MIDI files only", cc);
    c_warn_at(cs.at, w);
    song_ev *e = add_song_ev(SONG_EV_SS_CONTROL);
    e->value = SONG_CTL_OTHER_CC;
    e->min = cc;
    e->amount = value;
}

void add_ss_channel_event(int channel, sample_t vol)
{
    song_ev *e = add_song_ev(SONG_EV_SS_CHANNEL);
    e->channel = channel;
    e->vol = vol;
}

/* An event that loads an instrument from a file: it keeps the place of its
   directive, where a load that fails in the render is reported. */
static song_ev *add_instrument_event(song_ev_type type, const char *file)
{
    song_ev *e = add_song_ev(type);
    e->place = c_keep_place(cs.at);
    e->name = file;
    return e;
}

void add_ss_wav_event(const char *wav_file, int base, int min, int max, double loop_start,
                      double loop_end, int first_channel, int skip_channels)
{
    song_ev *e = add_instrument_event(SONG_EV_SS_WAV, wav_file);
    e->value = base;
    e->min = min;
    e->max = max;
    e->start = loop_start;
    e->end = loop_end;
    e->channel = first_channel;
    e->skip_channels = skip_channels;
}

void add_ss_wav_note_event(const char *wav_file, int note)
{
    add_ss_wav_event(wav_file, note, note, note, -1.0, -1.0, 0, 0);
    c_warn_at(cs.at, "a wav instrument with one note plays that note alone; give it a range, "
                     "as in { wav \"piano.wav\" c4 c0 c9 }");
}

void add_ss_pat_event(const char *pat_file)
{
    add_instrument_event(SONG_EV_SS_PAT, pat_file);
}

void add_ss_sf2_event(const char *sf2_file, const char *insname)
{
    add_instrument_event(SONG_EV_SS_SF2, sf2_file)->str2 = insname;
}

/* A preset of a bank, by bank and program, instead of an instrument.
   A bank is what a MIDI bank select reaches (a 14-bit number; 128 is the
   percussion bank by the banks' convention), a program one of the 128 of
   MIDI. */
void add_ss_sf2_preset_event(const char *sf2_file, int bank, int program)
{
    if (bank < 0 || bank > SONG_SF2_MAX_BANK) {
        std::string what = std::to_string(bank) + ": a bank is 0 to " + std::to_string(SONG_SF2_MAX_BANK) +
                           " (128 the percussion bank)";
        c_err("bank-out-of-range", what.c_str(), nullptr);
        return;
    }
    if (program < 0 || program > 127) {
        std::string what = std::to_string(program) + ": a program is 0 to 127";
        c_err("program-out-of-range", what.c_str(), nullptr);
        return;
    }
    song_ev *e = add_instrument_event(SONG_EV_SS_SF2, sf2_file);
    e->value = SONG_SF2_PRESET;
    e->min = bank;
    e->max = program;
}

void add_ss_eff_event(int type, int channel, double size, sample_t gain, double depth,
                      double freq, double phase, sample_t initial, sample_t final)
{
    song_ev *e = add_song_ev((song_ev_type)type);
    e->channel = channel;
    e->len = size;
    e->vol = gain;
    e->depth = depth;
    e->freq = freq;
    e->phase = phase;
    e->initial = initial;
    e->final = final;
}

void add_ss_pitch_stretch(int note, double len, sample_t vol)
{
    song_ev *e = add_song_ev(SONG_EV_SS_PITCH_STRETCH);
    e->value = note;
    e->len = len;
    e->vol = vol;
}

void add_ss_print_wave_tempo(int note, double len)
{
    song_ev *e = add_song_ev(SONG_EV_SS_PRINT_WAVE_TEMPO);
    e->value = note;
    e->len = len;
}

void add_ss_master_volume(sample_t vol)
{
    song_ev *e = add_song_ev(SONG_EV_SS_MASTER_VOLUME);
    e->trk_id = -1;
    e->vol = vol;
}

void add_midi_channel_event(int channel)
{
    add_song_ev(SONG_EV_MIDI_CHANNEL)->channel = sat_add(channel, -1);
}

void add_midi_program_event(int program)
{
    add_song_ev(SONG_EV_MIDI_PROGRAM)->value = program;
}

void add_song_info_event(const char *author, const char *name)
{
    song_ev *e = add_song_ev(SONG_EV_SONG_INFO);
    e->str2 = author;
    e->name = name;
}

/* ---- Entry points ------------------------------------------------- */

void compile_startup(void)
{
    cs.track = 0;
    ls.yyline = 1;
    cs.compiler_error = 0;
    cs.first_note.clear();

    /* the insertion limits count per compilation */
    ls.insert_depth_base = -1;
    ls.inserted_text = 0;
    ls.insert_stopped = 0;

    add_tempo_event(-2, KVOR_START_TEMPO);
    add_meter_event(-2, START_METER_NUM, START_METER_DEN);
    init_track();
    for (int n = 0; n < 24; n++)
        set_block(key_blocks[n][0], str_copy(key_blocks[n][1]));
}

int do_parse(void)
{
    int r = yyparse();
    /* after a syntax error the groups stand where the parse stopped; a
       comment, block or string left open took their '>' with it */
    if (r == 0 && !lexer_end_reported())
        check_groups_closed();
    r += cs.compiler_error;

    /* the score ends where its last note or rest does, on any track */
    song_written_time = cs.cur_time > cs.end_time ? cs.cur_time : cs.end_time;
    /* a score that did not compile is not played: its silent tracks are
       no news beside its errors */
    if (r == 0)
        warn_song();

    if (settings.solo_track != -1)
        mute_tracks(settings.solo_track == INT_MIN ? INT_MAX : -settings.solo_track);
    return r;
}

/* The tables of the standard library (names, the scanner's buffer) report
   a failed allocation by an exception; it ends here, under the one policy
   for memory that cannot be had. */
int compile_kvs(const char *file)
{
    try {
        compile_startup();
        if (insert_file(file) != 0)
            return 1;
        return do_parse();
    }
    catch (const std::bad_alloc &) {
        kvor_nomem("score compiler");
    }
}

int compile_kvs_string(const char *code)
{
    try {
        compile_startup();
        push_source(str_copy(code), "<script>");
        return do_parse();
    }
    catch (const std::bad_alloc &) {
        kvor_nomem("score compiler");
    }
}

int compile_bank_listing(const char *bank)
{
    try {
        char *empty = (char *)kvor_realloc(nullptr, 1, "script");
        empty[0] = '\0';
        compile_startup();
        /* the bank comes from the command line: no place in a script */
        cs.at = NO_POS;
        add_ss_sf2_event(bank, nullptr);
        push_code(empty);
        return do_parse();
    }
    catch (const std::bad_alloc &) {
        kvor_nomem("score compiler");
    }
}

void compiler_reset(void)
{
    lexer_reset();
    for (int n = 0; n < cs.n_blocks; n++) {
        free_sblocks(&cs.blocks[n]);
        free(cs.blocks[n].name);
    }
    free(cs.blocks);
    for (int n = 0; n < cs.n_marks; n++)
        free(cs.marks[n].name);
    free(cs.marks);
    free(cs.groups);
    free(cs.arps);
    cs = compiler_state{};
}
