/*
 * Kvorane - the score compiler (its state one record, cs): the clock, blocks
 * with random alternatives, groups and time marks, the per-track settings,
 * notes with key alterations and arpeggios, the events they append.
 */
#include <algorithm>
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
    // The upper 16 bits are the result, 0 to 65535. From seed 0 the first call stores 11113 and
    // returns 0; the second stores 648132386 and returns 9889.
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

// Unlike keep_text, this copy belongs to whoever takes it: names are freed in compiler_reset, and
// texts handed to set_block are freed there.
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
    /* a fermata holds the note or rest that moves the clock first */
    if (cs.fermata > 0.0 && step > 0.0) {
        song_ev *e = add_song_ev(SONG_EV_TEMPO);
        e->trk_id = -1;
        e->value = SONG_TEMPO_HOLD;
        e->amount = cs.fermata;
        e->len = step;
        cs.fermata = 0.0;
    }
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
    check_ties_closed();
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
    cs.fermata = 0.0;
    cs.swing_grid = 0.0;
    cs.swing_ratio = 0.5;
    cs.human_time = 0.0;
    cs.human_volume = 0.0;
    cs.n_groups = 0;
    cs.n_arps = 0;
    arp_default();
    cs.marks_of_note = note_marks{};
    cs.hairpin_ratio = 1.0;
    cs.expression_set = 127.0;
    cs.hairpin_moved = 0;
    cs.linear_notes = 0;

    int n = seek_mark("START");
    if (n >= 0)
        cs.cur_time = cs.marks[n].time;
    clear_alterations();
    if (cs.track >= 0) {
        if ((size_t)cs.track >= cs.track_start.size())
            cs.track_start.resize((size_t)cs.track + 1, 0.0);
        cs.track_start[(size_t)cs.track] = cs.cur_time;
    }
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

/* A tie waiting at this pitch for a note starting now: its index in
   cs.ties, or -1. The clock of a group's part or of the next bar reaches
   the tied note's end by the same sums, but a hair of rounding is
   allowed. */
static int tie_waiting(long long p)
{
    for (size_t n = 0; n < cs.ties.size(); n++)
        if (cs.ties[n].pitch == p && fabs(cs.ties[n].end - cs.cur_time) <= 1e-9)
            return (int)n;
    return -1;
}

void add_note_event(int note)
{
    /* the note's own marks are used up by this note, played or not */
    note_marks m = cs.marks_of_note;
    cs.marks_of_note = note_marks{};

    long long p;
    if (m.key)
        p = note;
    else {
        int pc = ((note % 12) + 12) % 12;
        p = (long long)note + cs.alterations[pc] + cs.transpose + (long long)cs.octave * 12;
    }

    if (p < 0 || p > 127) {
        c_err("note-out-of-range", nullptr, nullptr);
        return;
    }

    if (!cs.length_given && !cs.length_warned) {
        cs.length_warned = 1;
        c_warn_at(cs.at, "a note before any length: it lasts nothing and sounds as a short blip; "
                         "set a length first, as in z4 for quarter notes");
    }
    double sounding = cs.length * (m.sounding >= 0.0 ? m.sounding : cs.staccato);

    /* the note a tie waits for is no new attack: the tied note sounds on
       to this one's end */
    int t = tie_waiting(p);
    if (t >= 0) {
        tie_wait w = cs.ties[(size_t)t];
        cs.ties.erase(cs.ties.begin() + t);
        song_ev *held = &song[w.ev];
        held->len = cs.cur_time - held->time + sounding;
        if (m.tie)
            cs.ties.push_back({(int)p, cs.cur_time + cs.length, w.ev, w.at});
        return;
    }

    song_ev *e = add_song_ev(SONG_EV_NOTE);
    note_placed(cs.track);
    e->value = (int)p;
    e->len = sounding;
    e->vol = m.volume >= 0.0 ? m.volume : volume();
    if (m.accent && e->vol < 1.0)
        e->vol = fmin(1.0, e->vol + ACCENT_STEP / 127.0);
    if (m.tie)
        cs.ties.push_back({(int)p, cs.cur_time + cs.length, e->event_id, cs.at});
    sample_t own = e->vol;
    perform_note(e);

    for (int n = 0; n < cs.n_arps; n++) {
        const arp *a = &cs.arps[n];
        sample_t v = (m.volume >= 0.0 ? own : volume()) * a->volume;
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
        e->len = sounding;
        e->vol = v;
        perform_note(e);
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
    cs.tempo = tempo;
}

/* ---- The timing of the performance -------------------------------- */

void add_tempo_ramp_event(double tempo, double len)
{
    if (!(tempo > 0.0) || !std::isfinite(tempo)) {
        c_err("tempo-out-of-range", nullptr, nullptr);
        return;
    }
    if (!(len > 0.0) || !std::isfinite(len))
        return; /* a length of 0 was reported where it was read */
    song_ev *e = add_song_ev(SONG_EV_TEMPO);
    e->trk_id = -1;
    e->value = SONG_TEMPO_RAMP;
    e->amount = tempo;
    e->len = len;
}

void set_fermata(double factor)
{
    if (!(factor > 0.0) || !std::isfinite(factor)) {
        c_err("fermata-out-of-range", nullptr, nullptr);
        c_hint("a fermata holds its note by a factor above 0: { fermata 2 } twice as long");
        return;
    }
    cs.fermata = factor;
}

void set_swing(int grid, double ratio)
{
    if (grid == 0) {
        cs.swing_grid = 0.0;
        cs.swing_ratio = 0.5;
        return;
    }
    if (grid < 0 || !(ratio > 0.0 && ratio < 1.0)) {
        c_err("swing-out-of-range", nullptr, nullptr);
        c_hint("swing names a note length and where its off-beat falls in a pair, above 0 and below 1: "
               "{ swing 8 0.62 }");
        return;
    }
    cs.swing_grid = 1.0 / grid;
    cs.swing_ratio = ratio;
}

void set_humanize(double timing_ms, double volume)
{
    if (!(timing_ms >= 0.0) || !std::isfinite(timing_ms) || !(volume >= 0.0) || !std::isfinite(volume)) {
        c_err("humanize-out-of-range", nullptr, nullptr);
        c_hint("humanize takes the largest shift of a note's start and of its volume, neither below 0: "
               "{ humanize 10ms 0.05 }");
        return;
    }
    /* a whole note lasts 240000 / tempo ms */
    cs.human_time = timing_ms * cs.tempo / 240000.0;
    cs.human_volume = volume;
}

void set_seed(int seed)
{
    cs.block_seed = (unsigned int)seed;
    cs.volume_seed = (unsigned int)seed;
    cs.human_seed = (unsigned int)seed + HUMAN_SEED_OFFSET;
}

/* The swing's warp of the song's time: in each pair of grid notes the
   first half stretches to the ratio of the pair, the second shrinks to
   the rest, so a note on the off-beat starts later and the notes before
   and on it end and last in proportion. Times on the pairs' starts stay. */
static double swung(double t)
{
    double pair = 2.0 * cs.swing_grid;
    double k = std::floor(t / pair);
    double off = t - k * pair;
    double g = cs.swing_grid;
    double to = off <= g ? off * 2.0 * cs.swing_ratio : 2.0 * g * cs.swing_ratio + (off - g) * 2.0 * (1.0 - cs.swing_ratio);
    return k * pair + to;
}

/* A draw of the humanize stream, evenly from -1 to 1. */
static double human_draw(void)
{
    return kv_rnd(&cs.human_seed) / 32767.5 - 1.0;
}

void perform_note(song_ev *e)
{
    if (cs.swing_grid > 0.0 && cs.swing_ratio != 0.5 && std::isfinite(e->time) && e->time >= 0.0) {
        double start = swung(e->time);
        double end = swung(e->time + e->len);
        e->time = start;
        e->len = end > start ? end - start : 0.0;
    }
    if (cs.human_time > 0.0) {
        double t = e->time + cs.human_time * human_draw();
        if (std::isfinite(t))
            e->time = t > 0.0 ? t : 0.0;
    }
    if (cs.human_volume > 0.0) {
        sample_t v = e->vol + cs.human_volume * human_draw();
        e->vol = v > 0.0 ? v : 0.0;
    }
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
    e->vel = cs.track; /* the track whose bar line it is, for counting bars */
    cs.bars.push_back({cs.cur_time, cs.track, cs.at});
}

/* ---- Bar checks --------------------------------------------------- */

namespace {
struct meter_at {
    double time;
    int num, den;
};
} // namespace

/* The meter in force just before t: a meter written at a bar line's
   moment starts the bar after it. */
static const meter_at &meter_before(const std::vector<meter_at> &meters, double t)
{
    /* the meters are in time order, the first at 0 */
    auto it = std::lower_bound(meters.begin() + 1, meters.end(), t - SONG_TIME_EPS,
                               [](const meter_at &m, double v) { return m.time < v; });
    return *(it - 1);
}

void check_bars(void)
{
    if (settings.verbose <= 0 || cs.bars.empty())
        return;
    /* the meters in time order, the start-up one first; of two at one
       moment the later written wins */
    std::vector<meter_at> meters;
    std::vector<std::pair<int, meter_at>> found;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_METER)
            found.push_back({song[n].event_id, {song[n].time, song[n].min, song[n].max}});
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return a.second.time < b.second.time;
    });
    meters.push_back({0.0, 4, 4});
    for (const auto &f : found) {
        if (std::fabs(f.second.time - meters.back().time) <= SONG_TIME_EPS)
            meters.back() = f.second;
        else
            meters.push_back(f.second);
    }

    /* each track's bar lines in time order; parts of a group that end
       on one moment share their bar line */
    std::vector<bar_line> bars = cs.bars;
    std::stable_sort(bars.begin(), bars.end(), [](const bar_line &a, const bar_line &b) {
        return a.track != b.track ? a.track < b.track : a.time < b.time;
    });
    int track = -1;
    double prev = 0.0;
    long long bar_no = 1;
    for (const bar_line &b : bars) {
        if (b.track != track) {
            track = b.track;
            prev = (size_t)track < cs.track_start.size() ? cs.track_start[(size_t)track] : 0.0;
            bar_no = 1;
        }
        /* a bar line at the track's start, or a second one at the same
           moment (a double bar, or parts of a group), closes no bar */
        if (b.time - prev <= SONG_TIME_EPS)
            continue;
        const meter_at &m = meter_before(meters, b.time);
        double from = prev;
        if (m.time > prev + SONG_TIME_EPS) {
            /* the bars before the meter changed count in the old meter */
            const meter_at &old = meter_before(meters, m.time);
            double part = (m.time - prev) * old.den / old.num;
            bar_no += (long long)std::ceil(part - SONG_TIME_EPS);
            from = m.time;
        }
        int held = song_bar_count(b.time - from, m.num, m.den);
        if (held < 0) {
            char beats[64];
            song_beats_text(b.time - from, m.den, beats, sizeof(beats));
            std::string w = "bar " + std::to_string(bar_no) + " holds " + beats +
                            (strcmp(beats, "1") == 0 ? " beat" : " beats") + " against the meter's " +
                            std::to_string(m.num) + " (" + std::to_string(m.num) + "/" + std::to_string(m.den) +
                            ")";
            c_warn_at(b.at, w.c_str());
            double measures = (b.time - from) * m.den / m.num;
            held = measures < 1.0 ? 1 : (int)std::min(std::floor(measures), (double)INT_MAX);
        }
        bar_no += held;
        prev = b.time;
    }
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
    /* the sends, 0 to 1 of the most */
    case SONG_CTL_REVERB_SEND:
    case SONG_CTL_CHORUS_SEND:
        e->amount = value * 127.0;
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
    cs.linear_notes = 1;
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
    cs.linear_notes = 1;
}

void add_ss_sf2_event(const char *sf2_file, const char *insname)
{
    add_instrument_event(SONG_EV_SS_SF2, sf2_file)->str2 = insname;
    cs.linear_notes = 0;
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
    cs.linear_notes = 0;
    e->value = SONG_SF2_PRESET;
    e->min = bank;
    e->max = program;
}

void add_ss_eff_event(int type, int channel, double size, sample_t gain, double depth,
                      double freq, double phase, sample_t initial, sample_t final)
{
    // The type comes in as a plain int, so callers must pass a value of song_ev_type.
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
    // Stored counting from 0, so channel 1 becomes 0; the saturating sum keeps the lowest int from
    // wrapping round.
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

/* ---- Expression: dynamics, hairpins, ties, endings, drum names ---- */

/* A dynamic mark sets the velocity of the notes that follow. After a
   hairpin, whose notes play at its louder end while the expression carries
   the rest of the level, the expression comes back to its full value. */
void set_dynamic(int velocity)
{
    if (cs.hairpin_moved) {
        add_ss_control_event(SONG_CTL_EXPRESSION, 1.0, 0.0);
        cs.expression_set = 127.0;
        cs.hairpin_moved = 0;
    }
    cs.hairpin_ratio = 1.0;
    cs.volume_from = cs.volume_to = velocity / 127.0;
}

/* A hairpin moves the level, in velocity, in a straight line from the
   level in force to the target over its length. A single expression
   controller cannot give each note its own curve, so the change is shared
   thus: from the hairpin's start, notes play at the velocity of its louder
   end, and the expression brings each moment down to the velocity of that
   moment. A note that starts during the span therefore sounds at the level
   of its moment, and a held note follows the line. The expression's law
   is the square of its value (the concave curve of MIDI synthesizers);
   SoundFont voices take velocity by the same law, so the expression is the
   velocity's fraction of the louder end and its ramp is one straight line;
   wav and pat voices are linear in velocity, so it is the square root of
   that fraction, drawn in straight pieces. */
void add_hairpin(int crescendo, int velocity, double len)
{
    double from = (cs.volume_from + cs.volume_to) / 2.0 * 127.0 * cs.hairpin_ratio;
    from = from < 1.0 ? 1.0 : (from > 127.0 ? 127.0 : from);
    if (crescendo ? velocity < from : velocity > from)
        c_warn_at(cs.at, crescendo ? "a crescendo to a softer dynamic than the one in force: it gets softer"
                                   : "a diminuendo to a louder dynamic than the one in force: it gets louder");
    if (!(len > 0.0)) {
        set_dynamic(velocity);
        return;
    }
    double top = from > velocity ? from : velocity;
    bool linear = cs.linear_notes != 0;
    auto expression = [&](double v) {
        double r = v / top;
        return 127.0 * (linear ? sqrt(r) : r);
    };
    cs.volume_from = cs.volume_to = top / 127.0;

    double start = expression(from);
    if (fabs(start - cs.expression_set) > 1e-9)
        add_ss_control_event(SONG_CTL_EXPRESSION, start / 127.0, 0.0);
    int pieces = linear ? HAIRPIN_PIECES : 1;
    for (int k = 0; k < pieces; k++) {
        double v = from + (velocity - from) * (k + 1) / pieces;
        add_ss_control_event(SONG_CTL_EXPRESSION, expression(v) / 127.0, len / pieces);
        song[n_song_ev - 1].time = cs.cur_time + len * k / pieces;
    }
    cs.expression_set = expression(velocity);
    cs.hairpin_ratio = velocity / top;
    cs.hairpin_moved = 1;
}

void set_note_volume(double v)
{
    if (!(v >= 0.0) || !std::isfinite(v)) {
        c_err("volume-out-of-range", nullptr, nullptr);
        c_hint("a note's own volume is 0 or more: c4~0.5 plays that note at half volume");
        return;
    }
    cs.marks_of_note.volume = v;
}

void check_ties_closed(void)
{
    for (const tie_wait &w : cs.ties)
        c_warn_at(w.at, "a tie without a note of the same pitch where it ends: the note sounds untied");
    cs.ties.clear();
}

void add_ending(int first, char *text)
{
    if (first)
        cs.endings.clear();
    cs.endings.emplace_back(text);
    free(text);
}

/* One of the random alternatives of a text (split at ':'), drawn as a
   block's insertion draws it. */
static std::string pick_alternative(const std::string &text)
{
    size_t pieces = 1;
    for (char c : text)
        pieces += c == ':';
    size_t pick = kv_rnd(&cs.block_seed) % pieces;
    size_t at = 0;
    for (size_t n = 0; n < pick; n++)
        at = text.find(':', at) + 1;
    size_t end = text.find(':', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/* The passes are read in order: each the body (its own random pick) and
   its ending. With more passes than endings, the first ending serves the
   first passes, so that the last endings close the last passes. */
void repeat_with_endings(char *body, int passes)
{
    std::string text(body);
    free(body);
    int m = (int)cs.endings.size();
    if (passes < 0)
        passes = m;
    if (m > passes) {
        std::string what = std::to_string(m) + " endings for " + std::to_string(passes) + " passes";
        c_err("too-many-endings", what.c_str(), nullptr);
        return;
    }
    if (passes == 0 || ls.insert_stopped)
        return;
    int depth = ls.insert_depth_base + 1;
    if (!insert_allowed(depth, 0, "repeat-with-endings"))
        return;
    std::string all;
    for (int p = 0; p < passes; p++) {
        int k = p - (passes - m);
        all += pick_alternative(text);
        all += ' ';
        all += pick_alternative(cs.endings[(size_t)(k < 0 ? 0 : k)]);
        all += ' ';
        if ((long long)all.size() + 1 > KV_MAX_INSERTED_TEXT - ls.inserted_text) {
            insert_allowed(depth, (long long)all.size() + 1, "repeat-with-endings");
            return;
        }
    }
    long long size = (long long)all.size() + 1;
    char *copy = (char *)kvor_realloc(nullptr, (size_t)size, "repeats");
    memcpy(copy, all.c_str(), (size_t)size);
    push_inserted(copy, depth, size, "repeat-with-endings");
}

/* The General MIDI percussion keys 35 to 81 by name: a short name and a
   long one each (the short ones as drum notation writes them). */
static const struct {
    const char *name;
    int key;
} drum_names[] = {
    {"bda", 35},
    {"acousticbassdrum", 35},
    {"bd", 36},
    {"bassdrum", 36},
    {"ss", 37},
    {"sidestick", 37},
    {"sn", 38},
    {"snare", 38},
    {"sna", 38},
    {"acousticsnare", 38},
    {"hc", 39},
    {"handclap", 39},
    {"sne", 40},
    {"electricsnare", 40},
    {"tomfl", 41},
    {"lowfloortom", 41},
    {"hh", 42},
    {"hhc", 42},
    {"closedhihat", 42},
    {"tomfh", 43},
    {"highfloortom", 43},
    {"hhp", 44},
    {"pedalhihat", 44},
    {"toml", 45},
    {"lowtom", 45},
    {"oh", 46},
    {"hho", 46},
    {"openhihat", 46},
    {"tomml", 47},
    {"lowmidtom", 47},
    {"tommh", 48},
    {"himidtom", 48},
    {"cr", 49},
    {"cymc", 49},
    {"crashcymbal", 49},
    {"tomh", 50},
    {"hightom", 50},
    {"rd", 51},
    {"cymr", 51},
    {"ridecymbal", 51},
    {"cymch", 52},
    {"chinesecymbal", 52},
    {"rb", 53},
    {"ridebell", 53},
    {"tamb", 54},
    {"tambourine", 54},
    {"cyms", 55},
    {"splashcymbal", 55},
    {"cb", 56},
    {"cowbell", 56},
    {"cymcb", 57},
    {"crashcymbalb", 57},
    {"vibs", 58},
    {"vibraslap", 58},
    {"cymrb", 59},
    {"ridecymbalb", 59},
    {"boh", 60},
    {"hibongo", 60},
    {"bol", 61},
    {"lobongo", 61},
    {"cghm", 62},
    {"mutehiconga", 62},
    {"cgho", 63},
    {"openhiconga", 63},
    {"cgl", 64},
    {"loconga", 64},
    {"timh", 65},
    {"hitimbale", 65},
    {"timl", 66},
    {"lotimbale", 66},
    {"agh", 67},
    {"hiagogo", 67},
    {"agl", 68},
    {"loagogo", 68},
    {"cab", 69},
    {"cabasa", 69},
    {"mar", 70},
    {"maracas", 70},
    {"whs", 71},
    {"shortwhistle", 71},
    {"whl", 72},
    {"longwhistle", 72},
    {"guis", 73},
    {"shortguiro", 73},
    {"guil", 74},
    {"longguiro", 74},
    {"cl", 75},
    {"claves", 75},
    {"wbh", 76},
    {"hiwoodblock", 76},
    {"wbl", 77},
    {"lowoodblock", 77},
    {"cuim", 78},
    {"mutecuica", 78},
    {"cuio", 79},
    {"opencuica", 79},
    {"trim", 80},
    {"mutetriangle", 80},
    {"trio", 81},
    {"opentriangle", 81},
};

int drum_key(const char *name, size_t n)
{
    for (const auto &d : drum_names)
        if (strlen(d.name) == n && strncmp(d.name, name, n) == 0)
            return d.key;
    return -1;
}

int drum_name_count(void)
{
    return (int)(sizeof(drum_names) / sizeof(drum_names[0]));
}

const char *drum_name(int n, int *key)
{
    *key = drum_names[n].key;
    return drum_names[n].name;
}

/* ---- Entry points ------------------------------------------------- */

void compile_startup(void)
{
    cs.track = 0;
    ls.yyline = 1;
    cs.compiler_error = 0;
    cs.first_note.clear();
    cs.bars.clear();
    cs.track_start.clear();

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
    if (r == 0 && !lexer_end_reported()) {
        check_groups_closed();
        check_ties_closed();
    }
    r += cs.compiler_error;

    /* the score ends where its last note or rest does, on any track */
    song_written_time = cs.cur_time > cs.end_time ? cs.cur_time : cs.end_time;
    /* a score that did not compile is not played: its silent tracks are
       no news beside its errors */
    if (r == 0) {
        warn_song();
        check_bars();
    }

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
        // Copied because the input stack owns and frees its pieces, while code stays the caller's.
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
