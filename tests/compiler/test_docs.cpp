/*
 * The scores of the documentation compile: every ```kvs block of every
 * page in docs/, as a musician would copy it; those of the tutorial
 * without a warning, the bars of each track ending with the others'.
 */
#include <algorithm>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "compiler_test.h"
#include "fixtures.h"

namespace {

// Reads the .md pages directly under docs, cuts out each fenced kvs block and compiles it from a
// freshly reset compiler. A score passes only with result 0 and no output, and the counts taken on
// the way keep the test from passing when few or no blocks were found.
struct DocsTest : CompilerTest {};

TEST_F(DocsTest, EveryScoreOfTheDocsCompiles)
{
    const std::string docs = std::string(KVOR_SOURCE_DIR) + "/docs";
    DIR *d = opendir(docs.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> pages;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.substr(n.size() - 3) == ".md")
            pages.push_back(n);
    }
    closedir(d);

    int scores = 0, tutorial_scores = 0;
    for (const std::string &page : pages) {
        bytes_t b = read_file(docs + "/" + page);
        std::string text(b.begin(), b.end());
        const std::string open = "```kvs\n", close = "```";
        for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
            size_t start = at + open.size();
            size_t end = text.find(close, start);
            ASSERT_NE(end, std::string::npos) << page << ": a score block never closed";
            std::string score = text.substr(start, end - start);
            size_t line = 1 + (size_t)std::count(text.begin(), text.begin() + (long)at, '\n');
            SCOPED_TRACE(page + ":" + std::to_string(line));
            compiler_test_reset();
            /* the tutorial's scores are the ones a newcomer copies first:
               they also pass every bar check and draw no other warning */
            bool tutorial = page == "tutorial.md";
            settings.verbose = tutorial ? 1 : 0;
            compiled r = compile_text(score);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.err, "");
            /* a score shown as kvor --import wrote it keeps the file's own
               track ends */
            bool imported = score.rfind("/* Imported from a MIDI file", 0) == 0;
            if (tutorial && !imported) {
                /* and the tracks of each of its pieces have their last bar
                   line at one moment, as the bars of a score line up */
                std::map<int, double> last_bar;
                for (const song_ev &e : r.ev)
                    if (e.type == SONG_EV_MEASURE)
                        last_bar[e.vel] = std::max(last_bar[e.vel], e.time);
                for (const auto &t : last_bar)
                    EXPECT_EQ(t.second, last_bar.begin()->second) << "the bars of track " << t.first << " end elsewhere";
            }
            scores++;
            tutorial_scores += tutorial;
            at = end + close.size();
        }
    }
    EXPECT_GE(tutorial_scores, 10) << "the tutorial goes in steps, each a score";
    EXPECT_GT(scores, tutorial_scores);
}

} // namespace
