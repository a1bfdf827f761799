/*
 * The kvor program meeting its surroundings during a render: signals that
 * end it, a reader of its messages that goes away, a file size limit (the
 * full disk), an exit in the middle; the output is left complete and valid.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "output_test.h"

namespace {

class Faults : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        dir = make_temp_dir();
        write_tone_song(dir, "song", 6);
    }
};

/* Starts kvor in dir with the arguments, its output into out.txt and its
   messages into err.txt; with fsize >= 0 under a file size limit of that
   many bytes. */
pid_t start_kvor(const std::string &dir, const std::vector<std::string> &args, long fsize = -1)
{
    std::string bin = kvor_binary();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        FILE *o = freopen("out.txt", "w", stdout);
        FILE *e = freopen("err.txt", "w", stderr);
        (void)o;
        (void)e;
        if (fsize >= 0) {
            struct rlimit rl = {(rlim_t)fsize, (rlim_t)fsize};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char *> argv;
        argv.push_back(strdup(bin.c_str()));
        for (const std::string &a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/* Waits until the file holds more than bytes (at most a minute). */
bool wait_for_size(const std::string &path, off_t bytes)
{
    for (int n = 0; n < 6000; n++) {
        if (file_size(path) > bytes)
            return true;
        usleep(10000);
    }
    return false;
}

/* Starts sh -c cmd in dir (a reader of a FIFO). */
pid_t start_sh(const std::string &dir, const std::string &cmd)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

/* The status of a process that ends within the seconds given; -1 when it
   does not (it is then killed, so that a hang fails the test instead of
   stopping it). */
int wait_status_within(pid_t pid, int seconds)
{
    for (int n = 0; n < seconds * 100; n++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* A WAV file whose length fields describe exactly the frames it holds. */
void expect_valid_wav(const std::string &path, int channels)
{
    wav_file w = read_wav(path);
    off_t size = file_size(path);
    EXPECT_EQ(w.channels, channels);
    EXPECT_EQ((off_t)w.data_len + 44, size);
    EXPECT_EQ(w.riff_len, w.data_len + 36);
    EXPECT_EQ(w.data_len % (2 * channels), 0u);
    EXPECT_EQ(w.samples.size() * 2, w.data_len);
}

} // namespace

TEST_F(Faults, SignalsEndTheRenderWithAValidFile)
{
    write_tone_song(dir, "long", 3000);
    struct {
        const char *name;
        int sig;
        const char *file;
    } cases[] = {
        {"SIGINT", SIGINT, "i.wav"},
        {"SIGTERM", SIGTERM, "t.wav"},
        {"SIGHUP", SIGHUP, "h.wav"},
        {"SIGTERM into FLAC", SIGTERM, "t.flac"},
        {"SIGHUP into Ogg", SIGHUP, "h.ogg"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", c.file, "long.kvs"});
        /* well into the render: a megabyte of WAV, a few seconds of the
           encoded formats (which take longer to write) */
        bool wav = strstr(c.file, ".wav") != nullptr;
        ASSERT_TRUE(wait_for_size(dir + "/" + c.file, wav ? 1 << 20 : 1 << 15));
        kill(pid, c.sig);
        EXPECT_EQ(wait_status(pid), 0);

        std::string f = c.file;
        if (wav) {
            expect_valid_wav(dir + "/" + f, 2);
            EXPECT_GT(read_wav(dir + "/" + f).data_len, 1u << 20);
        }
        else {
            sh_result r = sh(dir, "ffmpeg -nostdin -v error -i " + f + " -f null - 2>&1");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
        }
        if (f.find(".flac") != std::string::npos) {
            EXPECT_EQ(sh(dir, "flac -s -t " + f + " 2>/dev/null").status, 0);
        }
    }
}

TEST_F(Faults, AReaderOfTheMessagesThatGoesAwayStopsOnlyTheMessages)
{
    ASSERT_EQ(sh(dir, kvor_cmd() + " -D 0 -d wav -o ref.wav song.kvs").status, 0);
    /* head reads the first clock and leaves: the render goes on */
    sh(dir, "(" + kvor_cmd() + " -d wav -o p.wav song.kvs; echo $? > status.txt) | head -c 3 > /dev/null");
    EXPECT_EQ(read_text_file(dir + "/status.txt"), "0\n");
    EXPECT_TRUE(read_file(dir + "/p.wav") == read_file(dir + "/ref.wav"));
}

TEST_F(Faults, FileSizeLimitLeavesTheWholeFramesWritten)
{
    /* the ordinary render is 44 + about 2.2 MB */
    struct {
        const char *name;
        long limit;
        int channels;
    } cases[] = {
        {"a limit inside a frame", 100001, 2},
        {"a limit on a block border", 65536 * 3, 2},
        {"mono, an odd limit", 77777, 1},
        {"six channels", 100003, 6},
        {"just the header and a byte", 45, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string ch = std::to_string(c.channels);
        pid_t pid = start_kvor(dir, {"-D", "0", "-c", ch, "-d", "wav", "-o", "f.wav", "song.kvs"}, c.limit);
        EXPECT_EQ(wait_status(pid), 6);
        EXPECT_EQ(read_text_file(dir + "/err.txt"), "Error: can't write output file 'f.wav'\n");
        expect_valid_wav(dir + "/f.wav", c.channels);
        off_t frame = 2 * c.channels;
        EXPECT_EQ(file_size(dir + "/f.wav"), 44 + (c.limit - 44) / frame * frame);
    }
}

TEST_F(Faults, FileSizeLimitBeforeTheHeaderLeavesNoFile)
{
    for (const char *file : {"z.wav", "z.flac", "z.ogg", "z.opus", "z.mp3"}) {
        for (long limit : {0L, 30L}) {
            SCOPED_TRACE(std::string(file) + " " + std::to_string(limit));
            pid_t pid = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", file, "song.kvs"}, limit);
            EXPECT_EQ(wait_status(pid), 6);
            EXPECT_FALSE(file_exists(dir + "/" + file));
        }
    }
}

TEST_F(Faults, FileSizeLimitLeavesEncodedFilesThatDecode)
{
    write_tone_song(dir, "long", 100);
    for (const char *file : {"e.flac", "e.ogg", "e.opus", "e.mp3"}) {
        SCOPED_TRACE(file);
        pid_t pid = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", file, "long.kvs"}, 40000);
        EXPECT_EQ(wait_status(pid), 6);
        EXPECT_EQ(read_text_file(dir + "/err.txt"), std::string("Error: can't write output file '") + file + "'\n");
        EXPECT_GT(file_size(dir + "/" + file), 10000);
        EXPECT_LE(file_size(dir + "/" + file), 40000);
        /* decoders read it to its end without an error */
        sh_result r = sh(dir, std::string("ffmpeg -nostdin -v error -i ") + file + " -f s16le - 2>&1 >/dev/null");
        EXPECT_EQ(r.out, "");
        if (strstr(file, ".flac") != nullptr) {
            /* a valid stream, whose checksum was never written, and whose
               length is the frames that reached the file */
            EXPECT_EQ(sh(dir, std::string("flac -s -t ") + file + " 2>/dev/null").status, 0);
            sh(dir, std::string("ffmpeg -nostdin -v error -y -i ") + file + " -f s16le -ac 2 e.raw");
            size_t frames = read_file(dir + "/e.raw").size() / 4;
            EXPECT_GT(frames, 0u);
            EXPECT_EQ(sh(dir, std::string("metaflac --show-total-samples ") + file).out,
                      std::to_string(frames) + "\n");
        }
        if (strstr(file, ".ogg") != nullptr) {
            EXPECT_EQ(sh(dir, std::string("oggdec -Q -o /dev/null ") + file + " 2>&1").status, 0);
        }
    }
}

TEST_F(Faults, SmallFileSizeLimitsKeepOnlyFilesThatDecode)
{
    /* A limit of a few kilobytes falls inside the first pages of sound:
       an Ogg page is written as its header and its body, and a body that
       does not fit must not leave the stream's headers alone as a file.
       Whatever is kept decodes; a file with no sound at all is removed. */
    write_tone_song(dir, "long", 100);
    for (const char *file : {"s.ogg", "s.opus", "s.flac", "s.mp3"}) {
        for (long kb : {2L, 3L, 4L, 5L, 6L, 8L, 12L, 16L}) {
            SCOPED_TRACE(std::string(file) + " under " + std::to_string(kb) + " KB");
            unlink((dir + "/" + file).c_str());
            pid_t pid = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", file, "long.kvs"}, kb * 1024);
            EXPECT_EQ(wait_status(pid), 6);
            EXPECT_EQ(read_text_file(dir + "/err.txt"), std::string("Error: can't write output file '") + file + "'\n");
            /* every format has its first sound within 16 KB */
            if (kb == 16) {
                EXPECT_TRUE(file_exists(dir + "/" + file));
            }
            if (!file_exists(dir + "/" + file))
                continue;
            EXPECT_LE(file_size(dir + "/" + file), kb * 1024);
            sh_result r = sh(dir, std::string("ffmpeg -nostdin -v error -i ") + file + " -f s16le - 2>&1 >/dev/null");
            EXPECT_EQ(r.out, "");
            sh_result n = sh(dir, std::string("ffmpeg -nostdin -v quiet -i ") + file + " -f s16le - | wc -c");
            EXPECT_GT(atol(n.out.c_str()), 0L);
            if (strstr(file, ".ogg") != nullptr) {
                EXPECT_EQ(sh(dir, std::string("oggdec -Q -o /dev/null ") + file + " 2>&1").status, 0);
            }
            if (strstr(file, ".flac") != nullptr) {
                EXPECT_EQ(sh(dir, std::string("flac -s -t ") + file + " 2>/dev/null").status, 0);
            }
        }
    }
}

TEST_F(Faults, FileSizeLimitWhileHoldingForLoudness)
{
    /* -n holds the render in a temporary file: the limit is met there,
       and what was held is still written, valid */
    pid_t pid = start_kvor(dir, {"-D", "0", "-n", "peak", "-d", "wav", "-o", "n.wav", "song.kvs"}, 300000);
    EXPECT_EQ(wait_status(pid), 6);
    EXPECT_EQ(read_text_file(dir + "/err.txt").substr(0, 40), "Error: can't hold the render for -n in '");
    expect_valid_wav(dir + "/n.wav", 2);
    /* the frames held before the limit: 300000 bytes of doubles */
    EXPECT_EQ(read_wav(dir + "/n.wav").samples.size(), 300000u / 8 / 2 * 2);
}

TEST_F(Faults, SignalDuringALoudnessPassWritesWhatWasHeld)
{
    /* the render is held until its end: a signal ends the holding, and
       what was held is written with the gain found over it */
    write_tone_song(dir, "long", 3000);
    pid_t pid = start_kvor(dir, {"-D", "2", "-n", "peak", "-d", "wav", "-o", "n.wav", "long.kvs"});
    /* the count of tracks and events at verbosity 2 says the render has
       begun */
    ASSERT_TRUE(wait_for_size(dir + "/err.txt", 0));
    usleep(200000);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    expect_valid_wav(dir + "/n.wav", 2);
    wav_file w = read_wav(dir + "/n.wav");
    EXPECT_GT(w.frames(), 44100u);
    int top = 0;
    for (int16_t v : w.samples)
        top = std::max(top, abs(v));
    EXPECT_EQ(top, 32767);
}

/* A FIFO is written as a stream, as a pipe would be: kvor is no reader of
   its own, and what is rewritten at the end of a file is left out. */
class FifoFaults : public Faults {
protected:
    void SetUp() override
    {
        Faults::SetUp();
        write_tone_song(dir, "long", 3000);
    }
    std::string fifo(const char *ext)
    {
        std::string name = std::string("f.") + ext;
        unlink((dir + "/" + name).c_str());
        EXPECT_EQ(mkfifo((dir + "/" + name).c_str(), 0600), 0);
        return name;
    }

    /* Waits until kvor waits on its write to the FIFO that no one reads:
       its main thread asleep in a write or in the poll for room in the
       pipe, however slowly a loaded machine ran it there. */
    /* Waits until kvor has sat for three looks in a row in its write to
       the FIFO, or with opening, in its wait for a reader of the FIFO. */
    static void wait_until_blocked(pid_t kvor, bool opening = false)
    {
        std::string at = "/proc/" + std::to_string(kvor);
        int seen = 0;
        for (int k = 0; k < 3000 && seen < 3; k++) {
            usleep(10000);
            std::string wchan, call;
            if (FILE *f = fopen((at + "/wchan").c_str(), "r")) {
                char b[128] = {0};
                if (fgets(b, sizeof b, f) != nullptr)
                    wchan = b;
                fclose(f);
            }
            if (FILE *f = fopen((at + "/syscall").c_str(), "r")) {
                char b[32] = {0};
                if (fgets(b, sizeof b, f) != nullptr)
                    call = b;
                fclose(f);
            }
            bool writing = wchan.find("pipe_write") != std::string::npos || wchan.find("poll") != std::string::npos ||
                           call.rfind("1 ", 0) == 0 || call.rfind("7 ", 0) == 0;
            /* the open waits for a reader in a poll of the FIFO */
            bool open = wchan.find("poll") != std::string::npos || wchan.find("fifo_open") != std::string::npos ||
                        call.rfind("7 ", 0) == 0 || call.rfind("257 ", 0) == 0;
            seen = (opening ? open : writing) ? seen + 1 : 0;
        }
        EXPECT_EQ(seen, 3) << (opening ? "kvor never waited in its open" : "kvor never waited on its write");
    }
};

TEST_F(FifoFaults, ReadWholeItDecodesAsTheFileWould)
{
    for (const char *ext : {"flac", "ogg", "opus", "mp3", "wav"}) {
        SCOPED_TRACE(ext);
        std::string f = fifo(ext);
        std::string file = std::string("r.") + ext;
        ASSERT_EQ(wait_status(start_kvor(dir, {"-D", "0", "-d", "wav", "-o", file, "song.kvs"})), 0);

        pid_t kvor = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", f, "song.kvs"});
        /* FLAC is read by flac itself from its standard input */
        bool flac = strcmp(ext, "flac") == 0;
        pid_t reader = start_sh(dir, flac ? "tee got.flac < " + f + " | flac -s -t - 2>/dev/null"
                                          : "exec cat " + f + " > got." + ext);
        EXPECT_EQ(wait_status_within(kvor, 60), 0);
        EXPECT_EQ(wait_status_within(reader, 60), 0);
        EXPECT_EQ(read_text_file(dir + "/out.txt"), "");
        /* as long as the file: nothing appended at the end */
        EXPECT_EQ(file_size(dir + "/got." + ext), file_size(dir + "/" + file));
        sh_result r = sh(dir, std::string("ffmpeg -nostdin -v error -i got.") + ext + " -f s16le - 2>&1 >/dev/null");
        EXPECT_EQ(r.out, "");
        std::string dec = " -f s16le -ac 2 -y ";
        EXPECT_EQ(sh(dir, std::string("ffmpeg -nostdin -v quiet -i got.") + ext + dec + "got.raw").status, 0);
        EXPECT_EQ(sh(dir, "ffmpeg -nostdin -v quiet -i " + file + dec + "ref.raw").status, 0);
        EXPECT_GT(file_size(dir + "/ref.raw"), 0);
        if (strcmp(ext, "mp3") == 0) {
            /* the same frames; without the info frame of a file, whose
               rewrite a stream leaves out, the encoder's delay is not
               taken off */
            EXPECT_GE(file_size(dir + "/got.raw"), file_size(dir + "/ref.raw"));
        }
        else {
            EXPECT_TRUE(read_file(dir + "/got.raw") == read_file(dir + "/ref.raw"));
        }
    }
}

TEST_F(FifoFaults, AReaderThatLeavesEndsTheRenderAsAFailedWrite)
{
    for (const char *ext : {"flac", "ogg", "opus", "mp3", "wav"}) {
        SCOPED_TRACE(ext);
        std::string f = fifo(ext);
        pid_t kvor = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", f, "long.kvs"});
        pid_t reader = start_sh(dir, "head -c 20000 " + f + " > /dev/null");
        EXPECT_EQ(wait_status_within(reader, 60), 0);
        EXPECT_EQ(wait_status_within(kvor, 60), 6);
        EXPECT_EQ(read_text_file(dir + "/err.txt"), "Error: can't write output file '" + f + "'\n");
    }
}

TEST_F(FifoFaults, ASignalEndsTheRender)
{
    enum reader_kind { NONE,
                       STALLED,
                       LIVE };
    struct {
        const char *name;
        const char *ext;
        reader_kind reader;
        int status;
        const char *said; /* the start of the messages */
    } cases[] = {
        /* no reader ever came: the wait for one ends, no output was made */
        {"no reader, FLAC", "flac", NONE, 2, "Error: can't init driver\nkvor: can't open driver 'wav' on file 'f.flac': interrupted while waiting for a reader of the FIFO\n"},
        {"no reader, WAV", "wav", NONE, 2, "Error: can't init driver\nkvor: can't open driver 'wav' on file 'f.wav': interrupted while waiting for a reader of the FIFO\n"},
        /* a reader that takes nothing more: given up a second after */
        {"a reader that stopped reading, Ogg", "ogg", STALLED, 6, "Error: can't write output file 'f.ogg'\n"},
        {"a reader that stopped reading, WAV", "wav", STALLED, 6, "Error: can't write output file 'f.wav'\n"},
        /* a reader that reads on gets the stream to its proper end */
        {"a reader that reads on, FLAC", "flac", LIVE, 0, ""},
        {"a reader that reads on, Opus", "opus", LIVE, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = fifo(c.ext);
        std::string got = std::string("got.") + c.ext;
        unlink((dir + "/" + got).c_str());
        pid_t reader = -1;
        if (c.reader == STALLED) {
            reader = start_sh(dir, "exec sleep 60 < " + f);
        }
        pid_t kvor = start_kvor(dir, {"-D", "0", "-d", "wav", "-o", f, "long.kvs"});
        if (c.reader == LIVE) {
            reader = start_sh(dir, "exec cat " + f + " > " + got);
            ASSERT_TRUE(wait_for_size(dir + "/" + got, 1 << 16));
        }
        else if (c.reader == STALLED) {
            wait_until_blocked(kvor);
        }
        else {
            /* however slow the machine, the signal comes while kvor waits
               for a reader, not before */
            wait_until_blocked(kvor, true);
        }
        kill(kvor, SIGTERM);
        EXPECT_EQ(wait_status_within(kvor, 20), c.status);
        EXPECT_EQ(read_text_file(dir + "/err.txt"), c.said);
        if (c.reader == STALLED)
            kill(reader, SIGTERM);
        if (reader > 0) {
            EXPECT_NE(wait_status_within(reader, 20), -1);
        }
        if (c.reader == LIVE) {
            sh_result r = sh(dir, "ffmpeg -nostdin -v error -i " + got + " -f null - 2>&1");
            EXPECT_EQ(r.out, "");
            if (strcmp(c.ext, "flac") == 0) {
                EXPECT_EQ(sh(dir, "flac -s -t - < " + got + " 2>/dev/null").status, 0);
            }
        }
    }
}
