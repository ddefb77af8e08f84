// Measures the robust search on generated cases where the truth is known: the
// similarity of every true place, of the best wrong place, and the start error; and
// the false finds of the decision on thousands of searches of audio that is not in the
// larger file. Not a test: the figures the thresholds and the tolerances were chosen
// from.
//   robust_measure [seeds]              the table of true and false places
//   robust_measure false-finds [N]      N searches (2,000 unless given) of unrelated clips,
//                                       and N / 10 of unrelated files of nearly one length
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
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

// ---- False finds -------------------------------------------------------------------

// Sustained chords of pure tones (1 to 2 s each, no noise floor) with short noise
// bursts between them: tonal material unlike the music fixture's quick notes.
TPcm Chords(std::size_t frames, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    TPcm out(2 * frames);
    std::size_t n = 0;
    while (n < frames) {
        const std::size_t length = std::size_t((1 + unit(rng)) * kRate), burst = std::size_t(0.05 * kRate);
        double f[3];
        for (double& x : f) x = 110 * std::pow(2.0, 4 * unit(rng));
        for (std::size_t i = 0; i < length && n < frames; ++i, ++n) {
            const double t = double(i) / kRate;
            double v = 0;
            for (double x : f) v += std::sin(2 * M_PI * x * t);
            if (i < burst) v += 2 * (unit(rng) - 0.5);
            out[2 * n] = std::int16_t(6000 * v);
            out[2 * n + 1] = std::int16_t(5000 * v);
        }
    }
    return out;
}

TPcm LongSpeech(const fixtures::TempDir& dir, const std::string& voice, int list, std::size_t frames)
{
    // Each recording its own words: the same word in the same voice is the same sound.
    static const char* lists[][16] = {
        {"river", "number", "seven", "window", "garden", "morning", "yellow", "table", "station", "music", "paper",
         "silver", "mountain", "letter", "orange", "winter"},
        {"apple", "basket", "candle", "doctor", "engine", "forest", "guitar", "hammer", "island", "jacket",
         "kitchen", "lemon", "marble", "needle", "ocean", "pillow"},
        {"rabbit", "saddle", "tunnel", "umbrella", "velvet", "walnut", "zebra", "butter", "camera", "dolphin",
         "eagle", "feather", "giant", "honey", "insect", "jungle"},
        {"kettle", "ladder", "magnet", "napkin", "oyster", "pepper", "quarter", "ribbon", "sugar", "tiger",
         "violin", "wagon", "anchor", "bottle", "cotton", "desert"},
    };
    const char* const* words = lists[list % 4];
    std::vector<TPcm> parts;
    std::size_t total = 0;
    for (int k = 0; total < frames; ++k) {
        std::string text;
        for (int w = 0; w < 6; ++w) text += std::string(words[(k * 7 + w * 3) % 16]) + " ";
        parts.push_back(Speech(dir, text, voice));
        total += Frames(parts.back());
    }
    TPcm all = Concat(parts);
    all.resize(2 * frames);
    return all;
}

// The changes applied to the unrelated material before it is searched.
std::vector<TVariant> Changes()
{
    std::vector<TVariant> changes = {
        {"none", "wav", {"-c:a", "pcm_s16le"}, 0},
        {"inverted", "wav", {"-af", "volume=-1", "-c:a", "pcm_s16le"}, 0},
        {"mp3-128k", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 0},
        {"left-only", "wav", {"-af", "pan=mono|c0=c0", "-c:a", "pcm_s16le"}, 0},
        // Noise as strong as the material (an SNR of 0 would mean no noise at all).
        {"noise0db", "wav", {"-c:a", "pcm_s16le"}, 0, 0.001},
        {"minus20db", "wav", {"-af", "volume=-20dB", "-c:a", "pcm_s16le"}, 0},
        {"telephone", "wav", {"-af", "highpass=f=300,lowpass=f=3400", "-ar", "8000", "-c:a", "pcm_s16le"}, 0},
        // What the searches for changed copies look for, so they run on it too.
        {"speed1.03", "wav", {"-af", "asetrate=45423,aresample=44100", "-c:a", "pcm_s16le"}, 0},
        {"tempo1.04", "wav", {"-af", "atempo=1.04", "-c:a", "pcm_s16le"}, 0},
        {"tempo0.96", "wav", {"-af", "atempo=0.96", "-c:a", "pcm_s16le"}, 0},
    };
    return changes;
}

struct TBand {
    int searches = 0, falseFinds = 0;
    double worstMargin = 1e9;  // threshold minus the best evidence of a place that was not found
    // Of the places whose evidence passed: the similarity floor minus their similarity.
    double worstFloorMargin = 1e9;
    double bestEvidence = 0, bestSimilarity = 0;
    double bestChanged = 0;  // the tempo and pitch searches' best mean block similarity
    double bestSpeedEdit = 0;  // the edit step's best matched share at another speed
};

void ReportBand(const std::string& name, const TBand& b)
{
    const std::string floorMargin = b.worstFloorMargin > 1e8 ? "-" : std::to_string(b.worstFloorMargin).substr(0, 6);
    std::printf("| %-22s | %5d | %3d | %7.2f | %6.2f | %6s | %5.3f | %5.3f | %5.3f |\n", name.c_str(), b.searches,
                b.falseFinds, b.bestEvidence, b.worstMargin, floorMargin.c_str(), b.bestSimilarity, b.bestChanged,
                b.bestSpeedEdit);
}

int FalseFinds(int searches)
{
    fixtures::TempDir dir;
    std::printf("false finds of %d searches of unrelated clips (0.5 s to 30 s)\n", searches);
    std::fflush(stdout);
    // The larger files: music, speech, and speech over music.
    std::vector<std::pair<std::string, TPcm>> larger;
    for (int k = 0; k < 3; ++k) larger.push_back({"music", fixtures::Music(60 * kRate, 900 + std::uint32_t(k))});
    larger.push_back({"speech", LongSpeech(dir, "en", 0, 60 * kRate)});
    {
        TPcm mixed = Scaled(fixtures::Music(60 * kRate, 950), -6);
        MixInto(mixed, 0, LongSpeech(dir, "en-us", 1, 60 * kRate));
        larger.push_back({"speech over music", mixed});
    }
    // The unrelated material, each pool once through each change.
    std::vector<std::pair<std::string, TPcm>> pools;
    pools.push_back({"music", fixtures::Music(90 * kRate, 1900)});
    pools.push_back({"chords", Chords(90 * kRate, 1901)});
    pools.push_back({"speech, same voice", LongSpeech(dir, "en", 2, 90 * kRate)});
    pools.push_back({"speech, other voice", LongSpeech(dir, "de", 3, 90 * kRate)});
    const std::vector<TVariant> variants = Changes();
    std::vector<std::string> changes;
    for (const TVariant& c : variants) changes.push_back(c.Name);
    // Beside them: a room's reverb, and an edited copy at another speed (a second cut
    // out of every five, then 2 % fast).
    // And edited copies at another tempo: the same cuts, then tempo 1.03; a second of
    // other unrelated audio inserted after every four, then tempo 0.97.
    changes.push_back("reverb");
    changes.push_back("cuts+speed1.02");
    changes.push_back("cuts+tempo1.03");
    changes.push_back("inserts+tempo0.97");
    const TVariant fast{"speed1.02", "wav", {"-af", "asetrate=44982,aresample=44100", "-c:a", "pcm_s16le"}, 0};
    const TVariant faster{"tempo1.03", "wav", {"-af", "atempo=1.03", "-c:a", "pcm_s16le"}, 0};
    const TVariant slower{"tempo0.97", "wav", {"-af", "atempo=0.97", "-c:a", "pcm_s16le"}, 0};
    std::vector<std::vector<TPcm>> changed(pools.size());
    for (std::size_t p = 0; p < pools.size(); ++p) {
        const std::string name = "pool" + std::to_string(p);
        for (const TVariant& c : variants) changed[p].push_back(Through(dir, pools[p].second, c, name));
        changed[p].push_back(ThroughSox(dir, pools[p].second, {"reverb", "100", "20", "100", "100", "0", "3"}, name));
        std::vector<TPcm> kept, inserted;
        const TPcm& other = pools[(p + 1) % pools.size()].second;
        for (std::size_t at = 0; at + 5 * kRate <= Frames(pools[p].second); at += 5 * kRate) {
            kept.push_back(Slice(pools[p].second, at, 4 * kRate));
            inserted.push_back(Slice(pools[p].second, at, 4 * kRate));
            inserted.push_back(Slice(other, at, kRate));
        }
        changed[p].push_back(Through(dir, Concat(kept), fast, name));
        changed[p].push_back(Through(dir, Concat(kept), faster, name));
        changed[p].push_back(Through(dir, Concat(inserted), slower, name));
    }

    std::mt19937 rng(20261222);
    std::uniform_real_distribution<double> unit(0, 1);
    std::map<std::string, TBand> byLength, byChange, byPool;
    TBand all;
    // One search's figures into each of its bands.
    const auto account = [](const robust::TRobustResult& r, std::uint64_t n, std::initializer_list<TBand*> bands) {
        double bestEvidence = 0, bestSimilarity = 0, floorMargin = 1e9;
        for (const auto& cand : r.Candidates) {
            bestEvidence = std::max(bestEvidence, cand.Evidence);
            bestSimilarity = std::max(bestSimilarity, cand.Similarity);
            if (r.EvidenceThreshold > 0 && cand.Evidence >= r.EvidenceThreshold)
                floorMargin = std::min(floorMargin, robust::EvidenceFloor(n) - cand.Similarity);
        }
        for (TBand* b : bands) {
            ++b->searches;
            if (r.Found) ++b->falseFinds;
            b->bestEvidence = std::max(b->bestEvidence, bestEvidence);
            b->bestSimilarity = std::max(b->bestSimilarity, bestSimilarity);
            b->bestChanged = std::max(b->bestChanged, r.ChangedSimilarity);
            b->bestSpeedEdit = std::max(b->bestSpeedEdit, r.SpeedEditShare);
            if (r.EvidenceThreshold > 0) b->worstMargin = std::min(b->worstMargin, r.EvidenceThreshold - bestEvidence);
            b->worstFloorMargin = std::min(b->worstFloorMargin, floorMargin);
        }
    };
    for (int i = 0; i < searches; ++i) {
        const double seconds = 0.5 * std::pow(60.0, unit(rng));  // 0.5 s to 30 s, even in the logarithm
        const std::size_t p = std::size_t(i) % pools.size(), c = std::size_t(i / int(pools.size())) % changes.size();
        const TPcm& source = changed[p][c];
        const std::size_t n = std::min(Frames(source) - 1, std::size_t(seconds * kRate));
        const std::size_t at = std::size_t(unit(rng) * double(Frames(source) - n));
        const auto& [largeName, large] = larger[std::size_t(i) % larger.size()];
        const std::string length = seconds < 1 ? "0.5-1 s" : seconds < 3 ? "1-3 s" : seconds < 10 ? "3-10 s" : "10-30 s";
        account(robust::RobustSearch(large, Slice(source, at, n)), n,
                {&byLength[length], &byChange[changes[c]], &byPool[pools[p].first + " in " + largeName], &all});
    }
    // Files within 2 s of each other's length: the whole-file search has too few lags
    // for its evidence, and the lags about the best place give it.
    TBand equal;
    for (int i = 0; i < searches / 10; ++i) {
        const double seconds = 4 * std::pow(7.5, unit(rng));  // 4 s to 30 s
        const std::size_t p = std::size_t(i) % pools.size(), c = std::size_t(i / int(pools.size())) % changes.size();
        const TPcm& source = changed[p][c];
        const std::size_t n = std::min(Frames(source) - 1, std::size_t(seconds * kRate));
        const std::size_t at = std::size_t(unit(rng) * double(Frames(source) - n));
        const TPcm& whole = larger[std::size_t(i) % larger.size()].second;
        const std::size_t nl = std::min(Frames(whole), n + std::size_t(unit(rng) * 1.9 * kRate));
        const TPcm large = Slice(whole, std::size_t(unit(rng) * double(Frames(whole) - nl)), nl);
        account(robust::RobustSearch(large, Slice(source, at, n)), n, {&equal, &all});
    }
    std::printf("| searches of | runs | false finds | best evidence | least evidence margin | least floor margin | "
                "best similarity | best tempo/pitch similarity (needs 0.8) | best speed-and-edit matched share "
                "(needs 0.5) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [name, b] : byLength) ReportBand("length " + name, b);
    for (const auto& [name, b] : byChange) ReportBand("change " + name, b);
    for (const auto& [name, b] : byPool) ReportBand(name, b);
    ReportBand("within 2 s of one length", equal);
    ReportBand("all", all);
    return all.falseFinds == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "false-finds") == 0) return FalseFinds(argc > 2 ? std::atoi(argv[2]) : 2000);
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
