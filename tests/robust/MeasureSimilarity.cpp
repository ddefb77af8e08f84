// Measures the robust search on generated cases where the truth is known: the
// similarity of every true place, of the best wrong place, and the start error.
// Not a test: the figures the threshold and the tolerances were chosen from.
//   robust_measure [seeds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compare/robust/RobustSearch.h"
#include "tests/robust/RobustFixtures.h"

using namespace robustfx;

namespace {

constexpr std::size_t kRate = 44100;

struct TStats {
    double worstTrue = 2, bestFalse = -1;
    long worstError = 0;
    int misses = 0, falseFinds = 0, runs = 0;
};

void Report(const std::string& name, const TStats& s)
{
    std::printf("| %-34s | %3d | %6s | %6s | %5ld | %d | %d |\n", name.c_str(), s.runs,
                s.worstTrue > 1.5 ? "-" : std::to_string(s.worstTrue).substr(0, 6).c_str(),
                s.bestFalse < 0 ? "-" : std::to_string(s.bestFalse).substr(0, 6).c_str(), s.worstError, s.misses,
                s.falseFinds);
    std::fflush(stdout);
}

// truths: true start frames in the larger file (empty: nothing is there).
void Score(TStats& s, const TPcm& large, const TPcm& small, const std::vector<std::uint64_t>& truths)
{
    const robust::TRobustResult r = robust::RobustSearch(large, small);
    ++s.runs;
    const long ns = long(r.SmallFrames);
    std::vector<bool> seen(truths.size());
    for (const auto& c : r.Candidates) {
        bool isTrue = false;
        for (std::size_t t = 0; t < truths.size(); ++t) {
            const long err = long(c.StartFrame) - long(truths[t]);
            if (std::labs(err) < ns / 2) {
                isTrue = seen[t] = true;
                s.worstTrue = std::min(s.worstTrue, c.Similarity);
                s.worstError = std::max(s.worstError, std::labs(err));
                if (c.Similarity < robust::FoundSimilarity(r.SmallFrames)) ++s.misses;
            }
        }
        if (!isTrue) {
            s.bestFalse = std::max(s.bestFalse, c.Similarity);
            if (c.Similarity >= robust::FoundSimilarity(r.SmallFrames)) ++s.falseFinds;
        }
    }
    for (bool b : seen)
        if (!b) {
            ++s.misses;
            s.worstTrue = 0;
        }
}

std::vector<TVariant> Harsh()
{
    return {
        {"mp3-32k-mono-22k", "mp3", {"-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "32k"}, 220},
        {"vorbis-q0", "ogg", {"-c:a", "libvorbis", "-q:a", "0"}, 220},
        {"noise10db", "wav", {"-c:a", "pcm_s16le"}, 0, 10},
        {"noise3db", "wav", {"-c:a", "pcm_s16le"}, 0, 3},
        {"mp3-128k-minus20db", "mp3", {"-af", "volume=-20dB", "-c:a", "libmp3lame", "-b:a", "128k"}, 220},
    };
}

const char* kPhrases[] = {"the quick brown fox", "seven green apples", "open the window now", "a short phrase",
                          "count to ten", "blue sky today"};

}  // namespace

int main(int argc, char** argv)
{
    const int seeds = argc > 1 ? std::atoi(argv[1]) : 3;
    fixtures::TempDir dir;
    std::printf("| case | runs | worst true | best false | max start error (frames) | misses | false finds |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    std::vector<TVariant> variants = Variants();
    for (const TVariant& v : Harsh()) variants.push_back(v);

    // A 5-second clip of a 30-second song, offsets on and off any grid.
    for (const TVariant& v : variants) {
        TStats s;
        for (int seed = 0; seed < seeds; ++seed) {
            const TPcm song = fixtures::Music(30 * kRate, 100 + seed);
            const std::size_t offset = 7 * kRate + 1237 * std::size_t(seed) + std::size_t(seed % 4);
            Score(s, song, Through(dir, Slice(song, offset, 5 * kRate), v, "clip"), {offset});
        }
        Report("5 s clip in 30 s song, " + v.Name, s);
    }
    // A 1.4-second spoken phrase in a 4-second recording.
    for (const TVariant& v : variants) {
        TStats s;
        for (int seed = 0; seed < seeds; ++seed) {
            const TPcm before = Speech(dir, "there is speech before it"), after = Speech(dir, "and some after it");
            TPcm phrase = Speech(dir, kPhrases[seed % 6]);
            phrase.resize(2 * std::size_t(1.4 * kRate));
            TPcm rec = Concat({before, phrase, after});
            rec.resize(2 * 4 * kRate);
            const std::size_t at = Frames(before);
            Score(s, rec, Through(dir, Slice(rec, at, Frames(phrase)), v, "phrase"), {at});
        }
        Report("1.4 s phrase in 4 s speech, " + v.Name, s);
    }
    // A phrase said twice over different music: the clip (phrase and its surroundings)
    // belongs at the first place only.
    {
        TStats s;
        for (int seed = 0; seed < seeds; ++seed) {
            TPcm song = fixtures::Music(20 * kRate, 400 + seed);
            song = Scaled(song, -12);
            const TPcm phrase = Speech(dir, kPhrases[seed % 6]);
            MixInto(song, 3 * kRate, phrase);
            MixInto(song, 12 * kRate, phrase);
            const std::size_t start = 3 * kRate - kRate / 4;
            Score(s, song, Slice(song, start, Frames(phrase) + kRate / 2), {start});
        }
        Report("phrase repeated: best false = the repeat", s);
    }
    // Whole recording against its re-encodes.
    for (const TVariant& v : variants) {
        TStats s;
        for (int seed = 0; seed < seeds; ++seed) {
            const TPcm song = fixtures::Music(20 * kRate, 500 + seed);
            Score(s, song, Through(dir, song, v, "whole"), {0});
        }
        Report("whole 20 s song vs " + v.Name, s);
    }
    // A clip whose audio runs past the end of the other recording.
    {
        TStats s;
        for (int seed = 0; seed < seeds; ++seed) {
            const TPcm song = fixtures::Music(20 * kRate, 600 + seed);
            Score(s, song, Concat({Slice(song, 17 * kRate, 3 * kRate), fixtures::Music(2 * kRate, 700 + seed)}), {});
            Score(s, song, Concat({Slice(song, 17 * kRate, 3 * kRate), fixtures::Silence(2 * kRate)}), {});
        }
        Report("clip running past the end", s);
    }
    // Unrelated clips, by length: other music against songs, speech against other
    // speech of the same voice (which shares whole sounds).
    std::vector<TPcm> songs;
    for (int k = 0; k < 4; ++k) songs.push_back(fixtures::Music(60 * kRate, 900 + k));
    songs.push_back(Concat({Speech(dir, "people are talking about many different things here in this long recording"),
                            Speech(dir, "and then they talk some more about other things entirely, numbers like one two three")}));
    for (double seconds : {0.1, 0.15, 0.25, 0.5, 1.0, 1.4, 5.0}) {
        TStats s;
        const std::size_t n = std::size_t(seconds * kRate);
        for (int seed = 0; seed < 4 * seeds; ++seed) {
            TPcm clip;
            if (seed % 2 == 0) {
                clip = fixtures::Music(n, 1000 + seed);
            } else {
                TPcm sp = Speech(dir, "word " + std::to_string(seed) + " and so on, and a few words more to say");
                while (Frames(sp) < n + kRate) sp = Concat({sp, Speech(dir, "still more words " + std::to_string(Frames(sp)))});
                clip = Slice(sp, std::min(Frames(sp) - n, std::size_t(0.2 * kRate)), n);
            }
            for (const TPcm& song : songs) Score(s, song, clip, {});
        }
        Report("unrelated " + std::to_string(seconds).substr(0, 4) + " s", s);
    }
    return 0;
}
