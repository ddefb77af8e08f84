// FFmpeg's decoding of a file held against audio read otherwise (PcmWav.h).
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/bass/Decoder.h"
#include "audio/bass/PcmWav.h"

namespace bass {
namespace {

// Frames of one file that one thread decodes and compares at a time (12 s): a twentieth
// of four minutes, so that the threads of a short file finish close together.
constexpr std::uint64_t kCheckSegmentFrames = std::uint64_t(1) << 19;

enum class Verdict { Same, Differs, Unsplit };

// One decoder from the start, its output held against expected as it comes (nothing
// is held). The check every other way of checking must answer as.
bool DecodesInOne(const std::string& path, const DecodedAudio& expected, const std::atomic<bool>* stop)
{
    const std::unique_ptr<detail::FileDecoder> decoder =
        detail::FileDecoder::Open(path, detail::FileKind::Stream, stop, 1);
    if (!decoder || !(decoder->Version() == expected.Version())) return false;
    const std::uint64_t total = expected.Frames();
    std::vector<std::int16_t> read;
    std::uint64_t at = 0;
    const std::int16_t* decoded = nullptr;
    std::size_t frames = 0;
    for (bool more = true; more;) {
        more = decoder->Next(&decoded, &frames);
        if (frames == 0) continue;
        if (frames > total - at) return false;
        read.resize(std::max(read.size(), frames * kChannels));
        if (expected.CopyFrames(at, frames, read.data()) != frames ||
            std::memcmp(read.data(), decoded, frames * kBytesPerFrame) != 0)
            return false;
        at += frames;
    }
    return at == total && decoder->Failure().empty() && expected.Failure().empty() &&
           !(stop && stop->load(std::memory_order_relaxed));
}

// The segments of each file, handed in order to the threads that work on it, and what
// was found.
class SplitCheck {
public:
    SplitCheck(const std::vector<ExpectedDecode>& files, const std::atomic<bool>* stop)
        : files_(files), stop_(stop), segments_(files.size()), next_(files.size(), 0),
          verdicts_(files.size(), Verdict::Same)
    {
        for (std::size_t f = 0; f < files.size(); ++f) {
            const std::uint64_t total = files[f].Audio->Frames();
            for (std::uint64_t first = 0; first == 0 || first < total; first += kCheckSegmentFrames)
                segments_[f].push_back({first, std::min(kCheckSegmentFrames, total - first),
                                        first + kCheckSegmentFrames >= total});
        }
    }

    // Which file each of `threads` threads works on: one each, and the rest to the files
    // with the most segments per thread. A thread keeps to its file, since opening one
    // (FFmpeg's probe of its first megabytes) costs as much as decoding a dozen segments.
    std::vector<std::size_t> Shares(unsigned threads) const
    {
        std::vector<std::size_t> count(files_.size(), 1);
        for (std::size_t t = files_.size(); t < threads; ++t) {
            std::size_t most = 0;
            for (std::size_t f = 1; f < files_.size(); ++f)
                if (segments_[f].size() * count[most] > segments_[most].size() * count[f]) most = f;
            if (count[most] >= segments_[most].size()) break;
            ++count[most];
        }
        std::vector<std::size_t> shares;
        for (std::size_t f = 0; f < files_.size(); ++f) shares.insert(shares.end(), count[f], f);
        return shares;
    }

    // One thread's share of a file: its segments until none is left or the answer is known.
    void Work(std::size_t file)
    {
        std::unique_ptr<detail::FileDecoder> decoder;
        std::vector<std::int16_t> read;
        for (;;) {
            if (stop_ && stop_->load(std::memory_order_relaxed)) giveUp_ = true;
            if (giveUp_.load(std::memory_order_relaxed)) return;
            Segment s;
            {
                const std::lock_guard lock(mutex_);
                if (next_[file] == segments_[file].size() || verdicts_[file] != Verdict::Same) return;
                s = segments_[file][next_[file]++];
            }
            Verdict v = Verdict::Differs;
            try {
                v = Check(file, s, decoder, read);
            } catch (const std::exception&) {
                // Whatever throws here (memory first) answers no; it must not end the process.
            }
            if (v == Verdict::Same) continue;
            const std::lock_guard lock(mutex_);
            // A file found to differ decides the answer; one that cannot be split is
            // checked again from its start, after the others.
            if (v == Verdict::Differs) giveUp_ = true;
            if (verdicts_[file] == Verdict::Same) verdicts_[file] = v;
            return;
        }
    }

    // The answer once every thread's Work has returned.
    bool Answer()
    {
        if (giveUp_) return false;
        for (std::size_t f = 0; f < files_.size(); ++f)
            if (verdicts_[f] == Verdict::Unsplit && !DecodesInOne(files_[f].Path, *files_[f].Audio, stop_)) return false;
        return !(stop_ && stop_->load(std::memory_order_relaxed));
    }

private:
    struct Segment {
        std::uint64_t first = 0;
        std::uint64_t frames = 0;
        bool last = false;  // the file ends with it
    };

    // FFmpeg's output from an exact seek to the segment's first frame is what one decode
    // from the start gives there, as long as every output after it follows on from the
    // one before; a decoder placed so is held against the segment's frames, and the last
    // segment's against the file's end too.
    Verdict Check(std::size_t file, const Segment& s, std::unique_ptr<detail::FileDecoder>& decoder,
                  std::vector<std::int16_t>& read)
    {
        const DecodedAudio& expected = *files_[file].Audio;
        bool atStart = false;
        if (!decoder) {
            decoder = detail::FileDecoder::Open(files_[file].Path, detail::FileKind::Stream, &giveUp_, 1);
            if (!decoder || !(decoder->Version() == expected.Version())) return Verdict::Differs;
            atStart = true;
        }
        if (!atStart || s.first > 0) {
            if (!decoder->MaySeekExactly() || !decoder->SeekExact(s.first)) return Verdict::Unsplit;
        }
        std::uint64_t at = s.first;
        const std::uint64_t end = s.first + s.frames;
        const std::int16_t* decoded = nullptr;
        std::size_t frames = 0;
        for (bool more = true; more;) {
            if (giveUp_.load(std::memory_order_relaxed)) return Verdict::Differs;
            more = decoder->Next(&decoded, &frames);
            if (!decoder->Continuous()) return Verdict::Unsplit;
            if (frames == 0) continue;
            if (at == end) {
                // Past the last segment's frames: more audio than was read.
                if (s.last) return Verdict::Differs;
                break;
            }
            const std::size_t n = std::size_t(std::min<std::uint64_t>(frames, end - at));
            if (s.last && n < frames) return Verdict::Differs;
            read.resize(std::max(read.size(), n * kChannels));
            if (expected.CopyFrames(at, n, read.data()) != n ||
                std::memcmp(read.data(), decoded, n * kBytesPerFrame) != 0)
                return Verdict::Differs;
            at += n;
            if (at == end && !s.last) break;
        }
        if (at != end) return Verdict::Differs;
        if (s.last) {
            // The decode has ended: it must have reached the file's true end.
            const bool whole = decoder->Failure().empty() && expected.Failure().empty();
            decoder.reset();
            if (!whole) return Verdict::Differs;
        }
        return Verdict::Same;
    }

    const std::vector<ExpectedDecode>& files_;
    const std::atomic<bool>* const stop_;
    std::vector<std::vector<Segment>> segments_;  // each file's
    std::atomic<bool> giveUp_{false};  // the answer is no (or stop was set); the decoders' abort
    std::mutex mutex_;
    std::vector<std::size_t> next_;    // each file's next segment; under mutex_, as are the verdicts
    std::vector<Verdict> verdicts_;
};

}  // namespace

bool DecodesTo(const std::string& path, const DecodedAudio& expected, const std::atomic<bool>* stop)
{
    return DecodesInOne(path, expected, stop);
}

bool AllDecodeTo(const std::vector<ExpectedDecode>& files, const std::atomic<bool>* stop, unsigned threads)
{
    // On one thread the segments would only add a seek each: one decode from the start.
    if (threads <= 1) {
        for (const ExpectedDecode& f : files)
            if (!DecodesInOne(f.Path, *f.Audio, stop)) return false;
        return true;
    }
    SplitCheck check(files, stop);
    const std::vector<std::size_t> shares = check.Shares(threads);
    const std::size_t threadsAtOnce = std::min<std::size_t>(shares.size(), std::max(threads, 1u));
    std::vector<std::thread> pool;
    std::size_t started = 1;
    try {
        for (; started < threadsAtOnce; ++started) pool.emplace_back(&SplitCheck::Work, &check, shares[started]);
    } catch (const std::system_error&) {
        // Fewer threads only check slower.
    }
    // The shares no thread was started for (a file each at least) are worked here.
    if (!shares.empty()) check.Work(shares[0]);
    for (std::size_t t = started; t < shares.size(); ++t) check.Work(shares[t]);
    for (std::thread& t : pool) t.join();
    return check.Answer();
}

}  // namespace bass
