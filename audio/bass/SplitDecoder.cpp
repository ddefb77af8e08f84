#include "audio/bass/SplitDecoder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/bass/Pcm.h"

namespace bass::detail {
namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

class SplitDecoder final : public FileDecoder {
public:
    SplitDecoder(std::unique_ptr<FileDecoder> first, DecoderOpener open, unsigned threads)
        : open_(std::move(open)), declared_(first->DeclaredFrames()), exact_(first->DeclaredExact()),
          version_(first->Version()), parameters_(first->Parameters()), first_(std::move(first)),
          threads_(threads), slots_(threads + 2)
    {
        StartWorkers();
        // With no worker at all, the first decoder goes on alone.
        if (workers_.empty()) sequential_ = std::move(first_);
    }

    ~SplitDecoder() override { StopWorkers(); }

    std::uint64_t DeclaredFrames() const override { return declared_; }
    bool DeclaredExact() const override { return exact_; }
    FileVersion Version() const override { return version_; }
    const std::string& Failure() const override { return failure_.why; }
    FailureKind KindOfFailure() const override { return failure_.kind; }
    StreamParameters Parameters() const override { return parameters_; }
    bool Continuous() const override { return sequential_ ? sequential_->Continuous() : true; }

    // Only formats that seek exactly are split; the decoders that read it again seek as
    // the format does, whether this one fell back to one thread or not.
    bool MaySeekExactly() const override { return !sequential_ || sequential_->MaySeekExactly(); }

    bool SeekExact(std::uint64_t frame) override
    {
        if (sequential_ || !failure_.empty()) return false;
        const bool workersGone = finished_;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            start_ = frame;
            assigned_ = consumed_ = 0;
            end_ = kNoEnd;
            holding_ = finished_ = false;
            stop_ = false;
            for (Slot& s : slots_)
                if (s.state == State::Done) s.state = State::Free;
        }
        changed_.notify_all();
        if (workersGone) {
            // They went at the end: new ones, each with a decoder of its own.
            workers_.clear();
            StartWorkers();
            if (workers_.empty()) {
                failure_.Set("no thread could be started to decode it", FailureKind::Passing);
                return false;
            }
        }
        return true;
    }

    bool Next(const std::int16_t** interleaved, std::size_t* frames) override
    {
        *interleaved = nullptr;
        *frames = 0;
        if (sequential_) return NextSequential(interleaved, frames);
        if (finished_) return false;
        std::unique_lock lock(mutex_);
        if (holding_) {
            slots_[consumed_ % slots_.size()].state = State::Free;
            ++consumed_;
            holding_ = false;
            changed_.notify_all();
        }
        Slot& slot = slots_[consumed_ % slots_.size()];
        changed_.wait(lock, [&] { return IsDone(slot, consumed_); });
        if (!slot.failure.empty()) return Finish(lock, slot.failure);
        if (!slot.followsOn) {
            const std::uint64_t handedOut = start_ + consumed_ * kSegmentFrames;
            lock.unlock();
            return StartSequential(handedOut, interleaved, frames);
        }
        holding_ = true;
        *interleaved = slot.samples.data();
        *frames = slot.frames;
        if (!slot.atEnd) return true;
        // The file's end: every segment after it, decoded meanwhile, must be empty, or
        // this one was cut short.
        changed_.wait(lock, [&] { return std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
                                      return s.state == State::Working && s.generation == generation_;
                                  }); });
        for (const Slot& s : slots_)
            if (s.state == State::Done && s.generation == generation_ && s.segment > consumed_ &&
                (s.frames > 0 || !s.failure.empty()))
                return Finish(lock, s.failure.empty() ? Fault{"a segment of it ended before the file did", FailureKind::Passing} : s.failure);
        return Finish(lock, Fault{});
    }

private:
    enum class State { Free, Working, Done };
    struct Slot {
        State state = State::Free;
        std::uint64_t generation = 0;
        std::uint64_t segment = 0;
        std::vector<std::int16_t> samples;
        std::size_t frames = 0;
        bool atEnd = false;     // the file ended within it
        bool followsOn = true;  // every output in it followed on from the one before
        Fault failure;
    };

    bool IsDone(const Slot& s, std::uint64_t segment) const
    {
        return s.state == State::Done && s.generation == generation_ && s.segment == segment;
    }

    // Ends the decode (with failure, when not empty); the last segment stays handed out.
    bool Finish(std::unique_lock<std::mutex>& lock, const Fault& failure)
    {
        failure_.Set(failure.why, failure.kind);
        finished_ = true;
        lock.unlock();
        StopWorkers();
        return false;
    }

    void StartWorkers()
    {
        try {
            for (unsigned w = 0; w < threads_; ++w) workers_.emplace_back(&SplitDecoder::Work, this, w);
        } catch (const std::system_error&) {
            // Fewer workers only decode slower.
        }
    }

    void StopWorkers()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
    }

    void Work(unsigned worker)
    {
        std::unique_ptr<FileDecoder> decoder = worker == 0 ? std::move(first_) : nullptr;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return stop_ || (assigned_ < end_ && assigned_ < consumed_ + slots_.size() &&
                                 slots_[assigned_ % slots_.size()].state == State::Free);
            });
            if (stop_) return;
            const std::uint64_t segment = assigned_++;
            Slot& slot = slots_[segment % slots_.size()];
            slot.state = State::Working;
            slot.generation = generation_;
            slot.segment = segment;
            const std::uint64_t first = start_ + segment * kSegmentFrames;
            lock.unlock();
            Decode(decoder, first, slot);
            lock.lock();
            if (slot.generation != generation_) {
                slot.state = State::Free;  // a seek made it pointless
            } else {
                slot.state = State::Done;
                if (slot.atEnd) end_ = std::min(end_, segment + 1);
            }
            changed_.notify_all();
        }
    }

    // Decodes the segment that begins at output frame `first` into slot.
    void Decode(std::unique_ptr<FileDecoder>& decoder, std::uint64_t first, Slot& slot)
    {
        slot.frames = 0;
        slot.atEnd = false;
        slot.followsOn = true;
        slot.failure = Fault{};
        try {
            slot.samples.resize(kSegmentFrames * kChannels);
            if (!decoder) {
                decoder = open_();
                if (!decoder) {
                    slot.failure.Set("it could not be opened again for another thread", FailureKind::Passing);
                    return;
                }
            }
            if (!(decoder->Version() == version_)) {
                slot.failure.Set("the file changed while it was read", FailureKind::Passing);
                return;
            }
            if (!decoder->SeekExact(first)) {
                slot.followsOn = false;
                decoder.reset();
                return;
            }
            while (slot.frames < kSegmentFrames) {
                const std::int16_t* data = nullptr;
                std::size_t frames = 0;
                const bool more = decoder->Next(&data, &frames);
                const std::size_t n = std::min<std::size_t>(frames, kSegmentFrames - slot.frames);
                if (n) std::memcpy(slot.samples.data() + slot.frames * kChannels, data, n * kBytesPerFrame);
                slot.frames += n;
                if (!decoder->Continuous()) slot.followsOn = false;
                if (!more) {
                    slot.failure.Set(decoder->Failure(), decoder->KindOfFailure());
                    // An end past the segment's is the next segment's to find.
                    slot.atEnd = n == frames;
                    decoder.reset();
                    return;
                }
                if (!slot.followsOn) return;
            }
        } catch (const std::bad_alloc&) {
            slot.failure.Set("out of memory", FailureKind::Passing);
        }
    }

    // From output frame `handedOut` on, one decoder from the start gives the rest.
    bool StartSequential(std::uint64_t handedOut, const std::int16_t** interleaved, std::size_t* frames)
    {
        StopWorkers();
        sequential_ = open_();
        if (!sequential_ || !(sequential_->Version() == version_)) {
            sequential_.reset();
            failure_.Set("the file changed while it was read", FailureKind::Passing);
            finished_ = true;
            return false;
        }
        skip_ = handedOut;
        return NextSequential(interleaved, frames);
    }

    bool NextSequential(const std::int16_t** interleaved, std::size_t* frames)
    {
        for (;;) {
            const std::int16_t* data = nullptr;
            std::size_t n = 0;
            const bool more = sequential_->Next(&data, &n);
            const std::size_t drop = std::size_t(std::min<std::uint64_t>(skip_, n));
            skip_ -= drop;
            if (n > drop || !more) {
                *interleaved = data + drop * kChannels;
                *frames = n - drop;
                if (!more) {
                    failure_.Set(sequential_->Failure(), sequential_->KindOfFailure());
                    if (skip_ > 0) failure_.Set("the file changed while it was read", FailureKind::Passing);
                }
                return more;
            }
        }
    }

    const DecoderOpener open_;
    const std::uint64_t declared_;
    const bool exact_;
    const FileVersion version_;
    const StreamParameters parameters_;
    std::unique_ptr<FileDecoder> first_;  // worker 0's, until it takes it
    const unsigned threads_;

    // Under mutex_: the segments and who works on which.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;  // segment k in slot k % size
    std::uint64_t generation_ = 0;  // one more at every seek
    std::uint64_t start_ = 0;       // output frame of segment 0
    std::uint64_t assigned_ = 0;    // segments given to workers
    std::uint64_t consumed_ = 0;    // the segment handed out next (or now, while holding_)
    std::uint64_t end_ = kNoEnd;    // segments past the file's end are not decoded
    bool stop_ = false;
    std::vector<std::thread> workers_;

    // The caller's thread only.
    bool holding_ = false;  // slot of consumed_ is handed out
    bool finished_ = false;
    Fault failure_;
    std::unique_ptr<FileDecoder> sequential_;
    std::uint64_t skip_ = 0;
};

}  // namespace

std::unique_ptr<FileDecoder> OpenSplit(std::unique_ptr<FileDecoder> first, DecoderOpener open, unsigned threads)
{
    try {
        return std::make_unique<SplitDecoder>(std::move(first), std::move(open), std::max(2u, threads));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace bass::detail
