#include "audio/bass/Decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/bass/Pcm.h"
#include "audio/bass/SplitDecoder.h"

namespace bass::detail {
namespace {

// Demuxers of files that hold their own audio: plain audio files and the containers
// that name no other file (transport and program streams, AVI, FLV, NUT). Anything
// that can open further files or URLs (playlists, concat lists, image sequences, ...)
// is left out: a local HLS playlist or concat list would otherwise open other files
// even under the "file" protocol (and every second open is refused as well).
constexpr const char* kStreamDemuxers =
    "wav,w64,mp3,flac,ogg,aiff,au,caf,mov,matroska,asf,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,"
    "ape,wv,tta,mpc,mpc8,tak,shn,amr,amrnb,amrwb,voc,xwma,dsf,gsm,mpegts,mpeg,avi,flv,nut";
constexpr const char* kModuleDemuxers = "libopenmpt";

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct DictFreer {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
struct IoFreer {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);  // the library may have replaced the buffer we gave it
        avio_context_free(&io);
    }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using IoPtr = std::unique_ptr<AVIOContext, IoFreer>;

constexpr int kIoBufferBytes = 64 * 1024;

// Probing reads at most this much of a file and this much of its audio before the
// decoder is chosen.
constexpr const char* kProbeBytes = "2000000";
constexpr const char* kProbeMicroseconds = "5000000";
constexpr const char* kProbePackets = "500";
// Bytes read in a row that give no audio: past this the rest of the file is taken for
// no audio. The bound above does not hold while a parser finds no frame at all (a
// large file of zeros named .mp3 was read whole, and held whole in the parser's
// buffer, before it was refused); the largest cover pictures stay well below it.
constexpr std::uint64_t kMaxBytesWithoutAudio = std::uint64_t(32) << 20;

// The one file a decoder reads, opened by us and handed to FFmpeg as plain bytes: no
// URL is ever parsed, so a name such as "concat:a.wav|b.wav" or "http:x.mp3" is only
// a name, and nothing but this file can be read (other opens are refused below).
struct FileInput {
    int fd = -1;
    struct stat opened {};  // as it was when opened
    int readError = 0;      // errno of the first failed read, 0 while none failed
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesAtAudio = 0;  // bytesRead when audio last came out
    bool noAudio = false;            // reading stopped: too much of the file gave nothing
    ~FileInput()
    {
        if (fd >= 0) ::close(fd);
    }
};

int ReadInput(void* opaque, std::uint8_t* buffer, int size)
{
    auto* input = static_cast<FileInput*>(opaque);
    if (input->bytesRead - input->bytesAtAudio > kMaxBytesWithoutAudio) {
        input->noAudio = true;
        return AVERROR_EOF;
    }
    for (;;) {
        const ssize_t n = ::read(input->fd, buffer, std::size_t(size));
        if (n > 0) {
            input->bytesRead += std::uint64_t(n);
            return int(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno == EINTR) continue;
        if (!input->readError) input->readError = errno;
        return AVERROR(input->readError);
    }
}

std::int64_t SeekInput(void* opaque, std::int64_t offset, int whence)
{
    auto* input = static_cast<FileInput*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat now {};
        return ::fstat(input->fd, &now) == 0 ? std::int64_t(now.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(input->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : std::int64_t(at);
}

// Demuxers that would open a second file (a reference, a segment) get nothing.
int RefuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }


int InterruptRequested(void* flag)
{
    return flag && static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// NaN becomes silence and anything beyond full scale (infinities included) full
// scale, before the converter sees it: converting such values to integers is undefined.
// Branch-free, so the loop runs in vector registers: every float frame of MP3, AAC
// and Vorbis passes through it.
template <typename T>
void Sanitize(T* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const T v = samples[i];
        const T clamped = std::min(std::max(v, T(-1)), T(1));  // NaN stays NaN here
        samples[i] = v == v ? clamped : T(0);
    }
}

bool SanitizeFloatFrame(AVFrame* frame)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    if (format != AV_SAMPLE_FMT_FLT && format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_DBL &&
        format != AV_SAMPLE_FMT_DBLP)
        return true;
    if (av_frame_make_writable(frame) < 0) return false;
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    const int planes = planar ? channels : 1;
    const std::size_t perPlane = std::size_t(frame->nb_samples) * (planar ? 1 : channels);
    for (int p = 0; p < planes; ++p) {
        if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP)
            Sanitize(reinterpret_cast<float*>(frame->extended_data[p]), perPlane);
        else
            Sanitize(reinterpret_cast<double*>(frame->extended_data[p]), perPlane);
    }
    return true;
}

// The resampler's filter, set on every resampler (FFmpeg's defaults): taps at input
// rates up to 44,100 Hz, and the cutoff that widens the filter when it downsamples.
// What SeekResampled's pre-roll is counted from.
constexpr int kFilterSize = 32;
constexpr double kFilterCutoff = 0.97;

// Frames one Next() gives at least (but at the end): readers of the decoded audio are
// woken once per output, and a quarter of a second of MP3 is 10 codec frames. A
// segment's decoder gives less, since all it decodes past the segment's end is lost.
constexpr std::size_t kOutputFrames = std::size_t(1) << 16;
constexpr std::size_t kWorkerOutputFrames = 4096;
// Bytes of a WAV packet: PCM passes through as it is read, so a packet is an output.
constexpr const char* kWavPacketBytes = "262144";
// Audio decoded and dropped before the frame an exact seek asks for, for the codecs
// whose output depends on the packets before: MP3's bit reservoir reaches 511 bytes
// back (5 frames at 32 kbit/s), and its transform overlaps the frame before; the 19
// frames of half a second settle it with room to spare.
constexpr std::int64_t kPrerollFrames = kSampleRate / 2;
// The highest sample rate decoded: 128 times 48 kHz, above the 5.6 MHz that FFmpeg's
// fastest DSD gives. Only a bad header declares more, and swresample's filter for
// it grows with the ratio to 44,100 Hz (a WAV declaring 134 MHz took seconds and
// 400 MB before its first sample, and then failed).
constexpr int kMaxSampleRate = 128 * 48000;

// Input samples a fresh resampler from `rate` must be given before its output is a
// continuous run's: the length of its filter, which spans kFilterSize input samples
// when it upsamples and widens by the ratio when it downsamples, and two to spare.
std::int64_t ResamplerPreroll(std::int64_t rate)
{
    const double factor = std::min(1.0, kSampleRate * kFilterCutoff / double(rate));
    return std::int64_t(std::ceil(kFilterSize / factor)) + 2;
}

bool IsPcm(AVCodecID id)
{
    const char* name = avcodec_get_name(id);
    return av_get_exact_bits_per_sample(id) > 0 && std::strncmp(name, "pcm_", 4) == 0;
}

// Codecs whose output at a frame is the same after a seek with enough pre-roll as in
// a decode from the start, at a position the timestamps tell exactly: PCM and FLAC
// hold no state between packets; MP3 holds only what the packets just before give it.
// Not AAC: its noise substitution draws on one random generator that runs through the
// whole stream. Not Vorbis: where its block size changes, the Ogg demuxer's packet
// timestamps are off by up to 448 frames, so no landing place can be proven.
std::int64_t PrerollOf(AVCodecID id)
{
    if (IsPcm(id) || id == AV_CODEC_ID_FLAC) return 0;
    if (id == AV_CODEC_ID_MP3) return kPrerollFrames;
    return -1;
}

// Where the packets of one file lie, for the decoders of its segments (for FLAC, only
// its last packet, see LastPacket). The MP3
// demuxer seeks through an index of the packets it has read, and reads on from its last
// entry to find a place it has not seen, so without a shared index every worker would
// read the whole file. One thread reads the packets (no decoding, eight times faster
// than decoding them) ahead of the workers; a worker that gets ahead of it waits,
// since reading on by itself would only do the same work again.
struct SeekIndex {
    std::mutex mutex;
    std::condition_variable grown;
    std::vector<std::pair<std::int64_t, std::int64_t>> points;  // byte position, timestamp
    bool done = false;  // the indexer has stopped
    std::atomic<bool> stop{false};
    std::thread thread;
    ~SeekIndex()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};
// Entries the indexer adds between two wake-ups of the workers.
constexpr std::size_t kIndexBatch = 256;
// Packets between two entries of the index.
constexpr std::uint64_t kIndexEvery = 4;

// How a decoder is used: alone, or as one of the workers of a split decode.
enum class Role { Alone, Worker };

class FfmpegDecoder final : public FileDecoder {
public:
    FfmpegDecoder(std::unique_ptr<FileInput> input, IoPtr io, FormatPtr format, CodecPtr codec, int streamIndex,
                  std::uint64_t declared, FileKind kind, Role role, std::shared_ptr<SeekIndex> index)
        : input_(std::move(input)), io_(std::move(io)), format_(std::move(format)), codec_(std::move(codec)),
          streamIndex_(streamIndex), declared_(declared), index_(std::move(index)), frame_(av_frame_alloc()),
          packet_(av_packet_alloc()), held_(av_packet_alloc()),
          outputFrames_(role == Role::Worker ? kWorkerOutputFrames : kOutputFrames)
    {
        if (!frame_ || !packet_ || !held_) throw std::bad_alloc();
        const AVStream* stream = format_->streams[streamIndex_];
        timeBase_ = stream->time_base;
        const AVCodecParameters* par = stream->codecpar;
        const bool atOurRate = par->sample_rate == kSampleRate && codec_->sample_rate == kSampleRate;
        // s16 stereo PCM is already the decoded format: its packets are the output.
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        passthrough_ = std::endian::native == std::endian::little && par->codec_id == AV_CODEC_ID_PCM_S16LE &&
                       atOurRate && par->ch_layout.nb_channels == 2 &&
                       (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
                        av_channel_layout_compare(&par->ch_layout, &stereo) == 0);
        // Only at 44,100 Hz: a resampler carries state from one packet to the next.
        preroll_ = kind == FileKind::Stream && atOurRate && timeBase_.num > 0 && timeBase_.den > 0 &&
                           (format_->pb->seekable & AVIO_SEEKABLE_NORMAL)
                       ? PrerollOf(par->codec_id)
                       : -1;
        // PCM at another rate seeks exactly too, by restarting the resampler (SeekResampled),
        // and so do the other codecs that seek exactly, through their own exact seek at
        // their own rate first (SeekResampledCodec), counting in their own samples.
        const bool resamplable = kind == FileKind::Stream && !atOurRate && codec_->sample_rate > 0 &&
                                 timeBase_.num > 0 && timeBase_.den > 0 &&
                                 (format_->pb->seekable & AVIO_SEEKABLE_NORMAL);
        resampledPcm_ = resamplable && IsPcm(par->codec_id);
        if (resamplable && !resampledPcm_ && PrerollOf(par->codec_id) >= 0) {
            codecPreroll_ = av_rescale(PrerollOf(par->codec_id), codec_->sample_rate, kSampleRate);
            unitRate_ = codec_->sample_rate;
        }
        const bool stated = stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
                            format_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && atOurRate;
        const std::string demuxer = format_->iformat->name ? format_->iformat->name : "";
        // WAV states its data's size, and FFmpeg takes the length from it only when the
        // file holds that much (W64's it estimates); a FLAC stream states its sample
        // count, which a file cut short no longer holds, so its last frame is looked at.
        if (stated && IsPcm(par->codec_id) && demuxer == "wav") exact_ = true;
        else if (stated && par->codec_id == AV_CODEC_ID_FLAC && preroll_ == 0 && role == Role::Alone)
            exact_ = LastFrameEndsAt(declared_);
    }

    ~FfmpegDecoder() override { av_channel_layout_uninit(&swrLayout_); }

    std::uint64_t DeclaredFrames() const override { return declared_; }
    bool DeclaredExact() const override { return exact_; }
    bool Continuous() const override { return continuous_; }
    // Whether its segments' decoders seek through a shared index of its packets.
    bool NeedsIndex() const { return codec_->codec_id == AV_CODEC_ID_MP3; }
    // Where its last packet lies, when the open looked (FLAC): FLAC's seek searches
    // between two known places, and without this one it first looks for the file's end.
    std::optional<std::pair<std::int64_t, std::int64_t>> LastPacket() const { return lastPacket_; }
    void UseIndex(std::shared_ptr<SeekIndex> index) { index_ = std::move(index); }

    // Reads the packets to the end (or until index.stop), an entry of the index for
    // every few. The indexer's own thread.
    void Index(SeekIndex& index)
    {
        try {
            for (std::uint64_t n = 0; !index.stop.load(std::memory_order_relaxed) && ReadPacket(packet_.get());
                 ++n) {
                input_->bytesAtAudio = input_->bytesRead;  // a packet of audio, if not decoded
                if (n % kIndexEvery == 0 && packet_->pos >= 0 && packet_->dts != AV_NOPTS_VALUE) {
                    std::lock_guard lock(index.mutex);
                    index.points.emplace_back(packet_->pos, packet_->dts);
                    if (index.points.size() % kIndexBatch == 0) index.grown.notify_all();
                }
                av_packet_unref(packet_.get());
            }
        } catch (const std::bad_alloc&) {
            // The workers read on by themselves.
        }
        {
            std::lock_guard lock(index.mutex);
            index.done = true;
        }
        index.grown.notify_all();
    }

    // Whether decoding it in segments on several threads is worth it: it seeks exactly,
    // is compressed (PCM is read faster than a second thread starts) and is long.
    bool Splittable() const
    {
        return preroll_ >= 0 && !IsPcm(codec_->codec_id) && declared_ >= 4 * kSegmentFrames;
    }
    FileVersion Version() const override { return VersionOf(input_->opened); }
    const std::string& Failure() const override { return failure_.why; }
    FailureKind KindOfFailure() const override { return failure_.kind; }

    StreamParameters Parameters() const override
    {
        StreamParameters p;
        const AVInputFormat* container = format_->iformat;
        p.Format = container->name ? container->name : "";
        p.FormatLongName = container->long_name ? container->long_name : "";
        p.Codec = avcodec_get_name(codec_->codec_id);  // the format's name, not the decoder's
        p.SampleRate = codec_->sample_rate;
        p.Channels = codec_->ch_layout.nb_channels;
        const AVStream* stream = format_->streams[streamIndex_];
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            p.DurationSeconds = double(stream->duration) * av_q2d(stream->time_base);
        else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
            p.DurationSeconds = double(format_->duration) / AV_TIME_BASE;
        return p;
    }

    bool Next(const std::int16_t** interleaved, std::size_t* frames) override
    {
        bool more = Produce();
        // After SeekResampled: what comes before the frame sought goes.
        while (dropFrames_ > 0 && outFrames_ > 0) {
            const std::size_t dropped = std::size_t(std::min<std::uint64_t>(dropFrames_, outFrames_));
            dropFrames_ -= dropped;
            outFrames_ -= dropped;
            outData_ += dropped * kChannels;
            if (outFrames_ == 0 && more) more = Produce();
        }
        if (outFrames_ > 0) input_->bytesAtAudio = input_->bytesRead;
        *interleaved = outData_;
        *frames = outFrames_;
        return more;
    }

    bool SeekExact(std::uint64_t frame) override
    {
        if (resampledPcm_ && failure_.empty() && frame <= std::uint64_t(INT64_MAX / 4)) return SeekResampled(frame);
        if (codecPreroll_ >= 0) {
            if (!failure_.empty() || frame > std::uint64_t(INT64_MAX / 4)) return false;
            try {
                return SeekResampledCodec(frame);
            } catch (const std::bad_alloc&) {
                Fail("out of memory", FailureKind::Passing);
                return false;
            }
        }
        if (preroll_ < 0 || !failure_.empty() || frame > std::uint64_t(INT64_MAX / 4)) return false;
        try {
            if (!origin_ && !LearnOrigin()) return false;
            for (std::int64_t preroll = preroll_;; preroll = std::max<std::int64_t>(preroll * 4, kSampleRate)) {
                const std::int64_t from = std::max<std::int64_t>(0, std::int64_t(frame) - preroll);
                const Landing landed = SeekTo(from, std::int64_t(frame), preroll);
                if (landed == Landing::Done) return true;
                if (landed == Landing::Failed || from == 0) return false;
            }
        } catch (const std::bad_alloc&) {
            Fail("out of memory", FailureKind::Passing);
            return false;
        }
    }

    bool MaySeekExactly() const override { return preroll_ >= 0 || resampledPcm_ || codecPreroll_ >= 0; }

    std::uint64_t SeekCost() const override
    {
        if (resampledPcm_) {
            // The pre-roll, and up to one step of the restart's alignment.
            const std::int64_t rate = codec_->sample_rate;
            const std::int64_t outStep = kSampleRate / std::gcd(rate, std::int64_t(kSampleRate));
            return std::uint64_t(av_rescale_rnd(ResamplerPreroll(rate), kSampleRate, rate, AV_ROUND_UP) + outStep);
        }
        if (codecPreroll_ >= 0) {
            const std::int64_t rate = codec_->sample_rate;
            const std::int64_t outStep = kSampleRate / std::gcd(rate, std::int64_t(kSampleRate));
            return std::uint64_t(
                av_rescale_rnd(codecPreroll_ + ResamplerPreroll(rate), kSampleRate, rate, AV_ROUND_UP) + outStep);
        }
        return preroll_ > 0 ? std::uint64_t(preroll_) : 0;
    }

    bool SeekNear(std::uint64_t frame) override
    {
        if (preroll_ >= 0 || resampledPcm_ || codecPreroll_ >= 0) return SeekExact(frame);
        const bool seekable = (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) && timeBase_.num > 0 &&
                              timeBase_.den > 0 && frame <= std::uint64_t(INT64_MAX / 4);
        if (!seekable || !failure_.empty()) return false;
        try {
            return SeekNearTo(std::int64_t(frame));
        } catch (const std::bad_alloc&) {
            Fail("out of memory", FailureKind::Passing);
            return false;
        }
    }

private:
    // The next output into outData_ and outFrames_; false once nothing more will come.
    bool Produce()
    {
        outFrames_ = 0;
        outData_ = nullptr;
        bool more = false;
        try {
            more = passthrough_ ? Pass() : Decode();
        } catch (const std::bad_alloc&) {
            Fail("out of memory", FailureKind::Passing);
        }
        if (!outData_) outData_ = out_.data();
        return more;
    }

    // SeekExact for PCM at another rate. swresample's output from a fresh start at an
    // input sample k where k * 44,100 / rate is whole is, once past its filter's reach,
    // a continuous run's from output frame k * 44,100 / rate on, sample for sample (its
    // phase is exact there): so the input is sought to such a sample a pre-roll before
    // the frame, decoded afresh, and the output before the frame dropped. The pre-roll
    // is counted in input samples, whatever time they stand for (at 1 Hz each is a
    // second): the filter's whole length, since a fresh resampler given fewer input
    // samples than that before the end gives less than a continuous run there.
    bool SeekResampled(std::uint64_t frame)
    {
        const std::int64_t rate = codec_->sample_rate;
        const std::int64_t common = std::gcd(rate, std::int64_t(kSampleRate));
        const std::int64_t inStep = rate / common, outStep = kSampleRate / common;
        const std::int64_t preroll = ResamplerPreroll(rate);
        const std::int64_t input = av_rescale_rnd(std::int64_t(frame), rate, kSampleRate, AV_ROUND_DOWN);
        const std::int64_t restart = std::max<std::int64_t>(0, input - preroll) / inStep * outStep;
        try {
            if (!SeekNearTo(restart)) return false;
        } catch (const std::bad_alloc&) {
            Fail("out of memory", FailureKind::Passing);
            return false;
        }
        dropFrames_ = std::uint64_t(std::int64_t(frame) - restart);
        continuous_ = true;
        return true;
    }

    // SeekExact for MP3 and FLAC at another rate: the codec's own exact seek, counted
    // in its samples, to an input sample a resampler's pre-roll before the frame and
    // aligned as SeekResampled's, then a fresh resampler from there; the output before
    // the frame is dropped.
    bool SeekResampledCodec(std::uint64_t frame)
    {
        if (!origin_ && !LearnOrigin()) return false;
        const std::int64_t rate = codec_->sample_rate;
        const std::int64_t common = std::gcd(rate, std::int64_t(kSampleRate));
        const std::int64_t inStep = rate / common, outStep = kSampleRate / common;
        const std::int64_t input = av_rescale_rnd(std::int64_t(frame), rate, kSampleRate, AV_ROUND_DOWN);
        const std::int64_t restart = std::max<std::int64_t>(0, input - ResamplerPreroll(rate)) / inStep;
        for (std::int64_t preroll = codecPreroll_;; preroll = std::max<std::int64_t>(preroll * 4, rate)) {
            const std::int64_t from = std::max<std::int64_t>(0, restart * inStep - preroll);
            const Landing landed = SeekTo(from, restart * inStep, preroll);
            if (landed == Landing::Done) {
                dropFrames_ = std::uint64_t(std::int64_t(frame) - restart * outStep);
                return true;
            }
            if (landed == Landing::Failed || from == 0) return false;
        }
    }

    // SeekNear where no exact seek is to be had: to the packet before where the
    // timestamps place `frame`, then decodes and drops what comes before it, counting
    // in the stream's own samples (before any resampling).
    bool SeekNearTo(std::int64_t frame)
    {
        const AVStream* stream = format_->streams[streamIndex_];
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        const std::int64_t ts = start + av_rescale_q(frame, AVRational{1, kSampleRate}, timeBase_);
        if (av_seek_frame(format_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
        dropFrames_ = 0;
        inputNext_.reset();
        avcodec_flush_buffers(codec_.get());
        av_frame_unref(frame_.get());
        av_packet_unref(held_.get());
        swr_.reset();  // its state belonged to the audio before the seek
        heldFrames_ = 0;
        pendingSamples_ = 0;
        draining_ = finished_ = false;
        continuous_ = false;
        for (;;) {
            if (!ReceiveFrame()) return failure_.empty();  // at or past the end
            const int rate = frame_->sample_rate;
            if (frame_->nb_samples <= 0 || rate <= 0) {
                av_frame_unref(frame_.get());
                continue;
            }
            std::int64_t head = 0;
            if (frame_->pts != AV_NOPTS_VALUE) {
                const std::int64_t at = av_rescale_q(frame_->pts - start, timeBase_, AVRational{1, rate});
                const std::int64_t want = av_rescale(frame, rate, kSampleRate);
                if (at + frame_->nb_samples <= want) {
                    av_frame_unref(frame_.get());
                    continue;
                }
                head = std::max<std::int64_t>(0, want - at);
            }
            return Begin(frame_.get(), head);
        }
    }

    // The plain decode loop: take every frame the codec has, feed it a packet when it
    // wants one, flush it with an empty packet at the end of the file.
    bool Decode()
    {
        while (!finished_ && outFrames_ < outputFrames_) {
            if (pendingSamples_ > 0) {
                if (!ConvertSlice()) finished_ = true;
                continue;
            }
            if (!ReceiveFrame()) break;
            if (resampledPcm_)
                PlaceInput(frame_->pts, frame_->nb_samples);
            else
                Place(SamplesAt(frame_->pts), frame_->nb_samples);
            if (!Begin(frame_.get(), 0)) {
                av_frame_unref(frame_.get());
                finished_ = true;
            }
        }
        if (!finished_) return true;
        // Flushed: what the resampler still holds is the end of the audio.
        FlushResampler();
        return false;
    }

    // The codec's next frame into frame_; false, with finished_ set, at the end of the
    // stream or when reading failed.
    bool ReceiveFrame()
    {
        for (;;) {
            const int received = avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) return true;
            if (received == AVERROR_EOF || draining_) {
                finished_ = true;
                return false;
            }
            // A damaged packet the codec gave up on: the ones after it may decode.
            if (received != AVERROR(EAGAIN)) continuous_ = false;
            if (!ReadPacket(packet_.get())) {
                if (!failure_.empty()) {
                    finished_ = true;
                    return false;
                }
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            if (avcodec_send_packet(codec_.get(), packet_.get()) < 0) continuous_ = false;
            av_packet_unref(packet_.get());
        }
    }

    // The next packet of our stream; false at the end of what the file holds (a file cut
    // short before it was opened ends at its last whole packet), or, with failure_ set,
    // when reading failed or the file changed under us.
    bool ReadPacket(AVPacket* packet)
    {
        for (;;) {
            if (av_read_frame(format_.get(), packet) < 0) {
                CheckInput();
                return false;
            }
            if (packet->stream_index != streamIndex_) {
                av_packet_unref(packet);
                continue;
            }
            if (!origin_ && !startPacket_) startPacket_ = std::pair(packet->pos, packet->pts);
            if (seeking_ && !landedAtStart_) landedAtStart_ = startPacket_ && packet->pos == startPacket_->first &&
                                                              packet->pts == startPacket_->second;
            return true;
        }
    }

    // PCM as it is stored: each packet, less what a seek drops at its head, is an output.
    bool Pass()
    {
        while (!finished_) {
            if (heldFrames_ == 0) {
                av_packet_unref(held_.get());
                if (!ReadPacket(held_.get())) {
                    finished_ = true;
                    break;
                }
                const int frames = held_->size / kBytesPerFrame;
                if (frames <= 0) continue;
                Place(SamplesAt(held_->pts), frames);
                heldHead_ = 0;
                heldFrames_ = std::size_t(frames);
            }
            outData_ = reinterpret_cast<const std::int16_t*>(held_->data) + heldHead_ * kChannels;
            outFrames_ = heldFrames_;
            heldFrames_ = 0;
            return true;
        }
        return false;
    }

    // The stream's timestamp `pts` in samples at unitRate_ (frames of ours, or the
    // codec's samples where SeekResampledCodec serves); nothing when there is none or
    // it falls between two samples.
    std::optional<std::int64_t> SamplesAt(std::int64_t pts) const
    {
        if (pts == AV_NOPTS_VALUE) return std::nullopt;
        const __int128 scaled = __int128(pts) * timeBase_.num * unitRate_;
        if (scaled % timeBase_.den != 0) return std::nullopt;
        return std::int64_t(scaled / timeBase_.den);
    }

    // Where an output of `frames` frames at `at` falls: whether it follows on from the
    // last one.
    void Place(std::optional<std::int64_t> at, std::int64_t frames)
    {
        if (frames <= 0) return;
        if (!origin_ && at && !seeking_) {
            origin_ = *at;
            next_ = 0;
        }
        if (!at || !origin_) {
            continuous_ = false;
            return;
        }
        const std::int64_t start = *at - *origin_;
        if (start != next_) continuous_ = false;
        next_ = start + frames;
    }

    // Place for PCM at another rate, in the stream's own samples: its timestamps are
    // seldom whole frames of ours.
    void PlaceInput(std::int64_t pts, std::int64_t samples)
    {
        if (samples <= 0) return;
        if (pts == AV_NOPTS_VALUE) {
            continuous_ = false;
            return;
        }
        const std::int64_t at = av_rescale_q(pts, timeBase_, AVRational{1, codec_->sample_rate});
        if (inputNext_ && at != *inputNext_) continuous_ = false;
        inputNext_ = at + samples;
    }

    // Decodes the first frame of the stream, for the timestamp that is frame 0 of the
    // output. Only before any output (and so at the file's start).
    bool LearnOrigin()
    {
        while (!origin_ && !finished_) {
            if (passthrough_) {
                AVPacket* p = held_.get();
                av_packet_unref(p);
                if (!ReadPacket(p)) break;
                Place(SamplesAt(p->pts), p->size / kBytesPerFrame);
            } else {
                if (!ReceiveFrame()) break;
                Place(SamplesAt(frame_->pts), frame_->nb_samples);
                av_frame_unref(frame_.get());
            }
        }
        return origin_.has_value();
    }

    enum class Landing { Done, TooLate, Failed };

    // Seeks to output frame `from` or before, and decodes and drops up to `target`.
    // From 0 it seeks to the stream's first packet, not to output frame 0's timestamp:
    // the demuxer drops the encoder's delay only from that packet's output, and where
    // the delay reaches past it (MP3's 576-sample frames below 32 kHz) a seek to frame
    // 0's timestamp lands on the packet after it, decoded cold.
    Landing SeekTo(std::int64_t from, std::int64_t target, std::int64_t preroll)
    {
        const std::int64_t ts = from == 0 && startPacket_ && startPacket_->second != AV_NOPTS_VALUE
                                    ? startPacket_->second
                                    : av_rescale_q_rnd(from + *origin_, AVRational{1, unitRate_}, timeBase_,
                                                       AV_ROUND_DOWN);
        TakeIndex(ts);
        // Some demuxers find nothing to seek to among the last frames: seek earlier.
        if (av_seek_frame(format_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0) return Landing::TooLate;
        avcodec_flush_buffers(codec_.get());
        av_frame_unref(frame_.get());
        av_packet_unref(held_.get());
        swr_.reset();  // at our own rate it holds nothing back
        heldFrames_ = 0;
        pendingSamples_ = 0;
        draining_ = finished_ = false;
        seeking_ = true;
        landedAtStart_.reset();
        bool first = true;
        for (;;) {
            std::optional<std::int64_t> at;
            std::int64_t frames = 0;
            if (passthrough_) {
                if (!ReadPacket(held_.get())) break;
                at = SamplesAt(held_->pts);
                frames = held_->size / kBytesPerFrame;
            } else {
                if (!ReceiveFrame()) break;
                at = SamplesAt(frame_->pts);
                frames = frame_->nb_samples;
            }
            if (frames <= 0) {
                av_frame_unref(frame_.get());
                av_packet_unref(held_.get());
                continue;
            }
            if (!at) return Landing::Failed;
            const std::int64_t start = *at - *origin_;
            // The first output after the seek must leave the pre-roll before the target,
            // or come from the stream's first packet: the demuxer may land later than
            // asked, and an output before frame 0 from a later packet had no pre-roll.
            if (first && !landedAtStart_.value_or(false) && (start > target || target - start < preroll))
                return Landing::TooLate;
            first = false;
            if (start + frames <= target) {
                av_frame_unref(frame_.get());
                av_packet_unref(held_.get());
                continue;
            }
            seeking_ = false;
            continuous_ = true;
            next_ = start + frames;
            const std::int64_t head = std::max<std::int64_t>(0, target - start);
            if (passthrough_) {
                heldHead_ = std::size_t(head);
                heldFrames_ = std::size_t(frames - head);
            } else if (!Begin(frame_.get(), head)) {
                return Landing::Failed;
            }
            return Landing::Done;
        }
        // Nothing from `from` on reaches the target: it is at or past the end.
        seeking_ = false;
        if (!failure_.empty()) return Landing::Failed;
        finished_ = true;
        continuous_ = true;
        return Landing::Done;
    }

    // The shared index's entries either side of timestamp `ts` into the demuxer's own,
    // once the index reaches past `ts` (or the indexer has stopped). Not all of them:
    // the demuxer adds an entry for each packet it reads, and one amid thousands moves
    // all that follow it.
    void TakeIndex(std::int64_t ts)
    {
        if (!index_) return;
        std::unique_lock lock(index_->mutex);
        index_->grown.wait(lock, [&] {
            return index_->done || (!index_->points.empty() && index_->points.back().second > ts);
        });
        const auto& points = index_->points;
        const auto after = std::upper_bound(points.begin(), points.end(), ts,
                                            [](std::int64_t t, const auto& point) { return t < point.second; });
        AVStream* stream = format_->streams[streamIndex_];
        if (after != points.begin())
            av_add_index_entry(stream, (after - 1)->first, (after - 1)->second, 0, 0, AVINDEX_KEYFRAME);
        if (after != points.end()) av_add_index_entry(stream, after->first, after->second, 0, 0, AVINDEX_KEYFRAME);
    }

    bool SameInput(const AVFrame* frame) const
    {
        return swr_ && frame->format == swrFormat_ && frame->sample_rate == swrRate_ &&
               av_channel_layout_compare(&frame->ch_layout, &swrLayout_) == 0;
    }

    bool MakeResampler(AVFrame* frame)
    {
        FlushResampler();
        swr_.reset();
        av_channel_layout_uninit(&swrLayout_);
        if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return false;
        if (frame->sample_rate > kMaxSampleRate) {
            Fail("its sample rate of " + std::to_string(frame->sample_rate) + " Hz is beyond the " +
                 std::to_string(kMaxSampleRate) + " Hz it may have",
                 FailureKind::File);
            return false;
        }
        if (av_channel_layout_copy(&swrLayout_, &frame->ch_layout) < 0) return false;
        AVChannelLayout inLayout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || !av_channel_layout_check(&frame->ch_layout))
            av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0)
            return false;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        const int made = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, kSampleRate, &inLayout,
                                             static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                             nullptr);
        SwrPtr swr(raw);
        if (swr && (av_opt_set_int(swr.get(), "filter_size", kFilterSize, 0) < 0 ||
                    av_opt_set_double(swr.get(), "cutoff", kFilterCutoff, 0) < 0))
            return false;
        const int inChannels = inLayout.nb_channels;
        av_channel_layout_uninit(&inLayout);
        if (made < 0 || !swr) return false;
        if (inChannels == 1) {
            // The default upmix puts a mono channel on both sides at -3 dB; a mono file
            // is meant to sound as it is, so duplicate it at full level.
            const double matrix[2] = {1.0, 1.0};
            if (swr_set_matrix(swr.get(), matrix, 1) < 0) return false;
        }
        if (swr_init(swr.get()) < 0) return false;
        swr_ = std::move(swr);
        swrFormat_ = frame->format;
        swrRate_ = frame->sample_rate;
        return true;
    }

    void Reserve(std::size_t extraFrames)
    {
        const std::size_t need = (outFrames_ + extraFrames) * kChannels;
        if (out_.size() < need) out_.resize(std::max(need, (outputFrames_ + kSampleRate) * kChannels));
    }

    // Takes a decoded frame for conversion, slice by slice, less `head` frames a seek
    // drops.
    bool Begin(AVFrame* frame, std::int64_t head)
    {
        if (frame->nb_samples <= head) {
            av_frame_unref(frame);
            return true;
        }
        if (!SameInput(frame)) {
            // A change of format within the stream: a seek cannot know where it was.
            if (swr_) continuous_ = false;
            if (!MakeResampler(frame)) return false;
        }
        if (!SanitizeFloatFrame(frame)) {
            Fail("out of memory", FailureKind::Passing);
            return false;
        }
        pendingSamples_ = frame->nb_samples - int(head);
        doneSamples_ = int(head);
        return true;
    }

    // Converts the next slice of the pending frame: at most a quarter of a second of
    // its input, so that a frame at a tiny sample rate (a header claiming 1 Hz makes
    // every input sample 44,100 output frames) never needs a huge buffer at once.
    bool ConvertSlice()
    {
        AVFrame* frame = frame_.get();
        const int slice = std::min(pendingSamples_, std::max(1, frame->sample_rate / 4));
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const int channels = frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(format);
        const std::size_t step = std::size_t(av_get_bytes_per_sample(format)) * std::size_t(planar ? 1 : channels);
        planes_.resize(std::size_t(planar ? channels : 1));
        for (std::size_t p = 0; p < planes_.size(); ++p)
            planes_[p] = frame->extended_data[p] + std::size_t(doneSamples_) * step;
        const int capacity = OutputRoom(swr_get_out_samples(swr_.get(), slice), slice, frame->sample_rate);
        if (capacity < 0) return false;
        Reserve(std::size_t(capacity));
        std::uint8_t* dest = reinterpret_cast<std::uint8_t*>(out_.data() + outFrames_ * kChannels);
        const int made = swr_convert(swr_.get(), &dest, capacity, planes_.data(), slice);
        if (made < 0) return false;
        outFrames_ += std::size_t(made);
        pendingSamples_ -= slice;
        doneSamples_ += slice;
        if (pendingSamples_ == 0) av_frame_unref(frame);
        return true;
    }

    // Room for the output of one call of the resampler: what `bound` (its own upper
    // bound) says, but no more than `samples` input samples give and a quarter of a
    // second. At a tiny rate its bound counts every input sample it holds as a long
    // stretch of output, and it sizes buffers of its own by the room it is given (tens
    // of MB per decoder at 1 Hz); what does not fit waits in it for the next call.
    static int OutputRoom(int bound, int samples, int rate)
    {
        if (bound <= 0 || rate <= 0) return bound;
        const std::int64_t room = av_rescale_rnd(samples, kSampleRate, rate, AV_ROUND_UP) + kSampleRate / 4;
        return int(std::min<std::int64_t>(bound, room));
    }

    void FlushResampler()
    {
        if (!swr_) return;
        for (;;) {
            const int capacity = OutputRoom(swr_get_out_samples(swr_.get(), 0), 0, swrRate_);
            if (capacity <= 0) break;
            Reserve(std::size_t(capacity));
            std::uint8_t* dest = reinterpret_cast<std::uint8_t*>(out_.data() + outFrames_ * kChannels);
            const int made = swr_convert(swr_.get(), &dest, capacity, nullptr, 0);
            if (made <= 0) break;
            outFrames_ += std::size_t(made);
        }
        swr_.reset();
    }

    // Whether the stream's last packet ends at output frame `frames`: seeks to it and
    // back to the start. Only for codecs whose packets each start afresh.
    bool LastFrameEndsAt(std::uint64_t frames)
    {
        AVStream* stream = format_->streams[streamIndex_];
        const std::int64_t last = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        if (av_seek_frame(format_.get(), streamIndex_, last + stream->duration - 1, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        std::optional<std::int64_t> end;
        while (ReadPacket(packet_.get())) {
            const auto at = SamplesAt(packet_->pts);
            const auto length = SamplesAt(packet_->duration);
            end = at && length && packet_->duration > 0 ? std::optional(*at + *length) : std::nullopt;
            lastPacket_ = packet_->pos >= 0 && packet_->pts != AV_NOPTS_VALUE
                               ? std::optional(std::pair(packet_->pos, packet_->pts))
                               : std::nullopt;
            av_packet_unref(packet_.get());
        }
        const auto start = SamplesAt(last);
        const bool exact = failure_.empty() && end && start && *end - *start == std::int64_t(frames);
        if (av_seek_frame(format_.get(), streamIndex_, last, AVSEEK_FLAG_BACKWARD) < 0) {
            Fail("cannot go back to the start after looking at the end", FailureKind::File);
            return false;
        }
        input_->bytesAtAudio = input_->bytesRead;
        startPacket_.reset();  // that was the last packet; the first is read next
        return exact;
    }

    void Fail(const std::string& why, FailureKind kind)
    {
        failure_.Set(why, kind);
    }

    // Whether the end the demuxer met is the file's true end.
    void CheckInput()
    {
        if (input_->readError) {
            Fail(std::string("read error: ") + std::strerror(input_->readError), FailureKind::Passing);
            return;
        }
        if (input_->noAudio) {
            Fail("more than " + std::to_string(kMaxBytesWithoutAudio >> 20) + " MB of it in a row hold no audio",
                 FailureKind::File);
            return;
        }
        struct stat now {};
        if (::fstat(input_->fd, &now) != 0 || !(VersionOf(now) == VersionOf(input_->opened)))
            Fail("the file changed while it was read", FailureKind::Passing);
    }

    // Declared first, so the demuxer is closed before its input.
    std::unique_ptr<FileInput> input_;
    IoPtr io_;
    FormatPtr format_;
    CodecPtr codec_;
    int streamIndex_;
    std::uint64_t declared_;
    std::shared_ptr<SeekIndex> index_;  // of the split decode this decoder works for
    std::optional<std::pair<std::int64_t, std::int64_t>> lastPacket_;  // byte position, timestamp
    bool exact_ = false;
    bool passthrough_ = false;
    std::int64_t preroll_ = -1;  // frames an exact seek decodes first; -1: it cannot seek exactly
    AVRational timeBase_{};
    FramePtr frame_;
    PacketPtr packet_;
    PacketPtr held_;  // the PCM packet being handed out
    std::size_t heldHead_ = 0;
    std::size_t heldFrames_ = 0;  // of held_, not handed out yet
    SwrPtr swr_;
    int swrFormat_ = -1;
    int swrRate_ = 0;
    AVChannelLayout swrLayout_{};
    bool draining_ = false;
    bool finished_ = false;
    bool seeking_ = false;
    bool continuous_ = true;
    std::optional<std::int64_t> origin_;  // the timestamp, in frames, of output frame 0
    // The stream's first packet (byte position, timestamp), and whether the first packet
    // read since a seek was it.
    std::optional<std::pair<std::int64_t, std::int64_t>> startPacket_;
    std::optional<bool> landedAtStart_;
    std::int64_t next_ = 0;               // the output frame that follows on from the last
    int pendingSamples_ = 0;  // of frame_, not converted yet
    int doneSamples_ = 0;
    std::vector<const std::uint8_t*> planes_;
    Fault failure_;
    const std::size_t outputFrames_;
    std::vector<std::int16_t> out_;
    const std::int16_t* outData_ = nullptr;
    bool resampledPcm_ = false;     // PCM at another rate than ours: SeekResampled
    // MP3 and FLAC at another rate than ours: SeekResampledCodec, with this pre-roll in
    // the codec's own samples (-1: not such a stream). Their timestamps are then
    // counted in the codec's samples (SamplesAt, SeekTo, Place), not in ours.
    std::int64_t codecPreroll_ = -1;
    int unitRate_ = kSampleRate;
    std::uint64_t dropFrames_ = 0;  // output frames Next drops after SeekResampled
    std::optional<std::int64_t> inputNext_;  // PlaceInput: where the next frame should begin
    std::size_t outFrames_ = 0;
};

std::uint64_t DeclaredFramesOf(const AVFormatContext* format, const AVStream* stream)
{
    std::int64_t frames = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, kSampleRate});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        frames = av_rescale(format->duration, kSampleRate, AV_TIME_BASE);
    return frames > 0 ? std::uint64_t(frames) : 0;
}

}  // namespace

namespace {

// *failure says why when it returns nullptr.
std::unique_ptr<FfmpegDecoder> OpenOne(const std::string& path, FileKind kind, const std::atomic<bool>* abort,
                                       FailureKind* failure, Role role = Role::Alone,
                                       std::shared_ptr<SeekIndex> seekIndex = nullptr)
{
    // The library's warnings about damaged files are no business of the user's terminal.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    const auto fail = [failure](FailureKind kind) {
        *failure = kind;
        return nullptr;
    };
    auto input = std::make_unique<FileInput>();
    // What FFmpeg refused: the file's data, unless the system failed it on the way
    // (no memory, a read error) or the open was called off.
    const auto refused = [&](int error) {
        const bool passing = error == AVERROR(ENOMEM) || input->readError != 0 || InterruptRequested(
                                 const_cast<std::atomic<bool>*>(abort));
        return fail(passing ? FailureKind::Passing : FailureKind::File);
    };
    // Not blocking for the open itself, so that a named pipe put in the file's place
    // cannot hold it; only a regular file is read.
    input->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (input->fd < 0 || ::fstat(input->fd, &input->opened) != 0) return fail(FailureKind::Passing);
    if (!S_ISREG(input->opened.st_mode)) return fail(FailureKind::File);
    const int flags = ::fcntl(input->fd, F_GETFL);
    if (flags < 0 || ::fcntl(input->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(FailureKind::Passing);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) return fail(FailureKind::Passing);
    IoPtr io(avio_alloc_context(buffer, kIoBufferBytes, 0, input.get(), ReadInput, nullptr, SeekInput));
    if (!io) {
        av_free(buffer);
        return fail(FailureKind::Passing);
    }

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return fail(FailureKind::Passing);
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = RefuseOtherFiles;
    raw->interrupt_callback.callback = InterruptRequested;
    raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(abort);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kind == FileKind::Module ? kModuleDemuxers : kStreamDemuxers, 0);
    av_dict_set(&options, "probesize", kProbeBytes, 0);
    av_dict_set(&options, "analyzeduration", kProbeMicroseconds, 0);
    av_dict_set(&options, "max_probe_packets", kProbePackets, 0);
    std::unique_ptr<AVDictionary, DictFreer> optionsOwner(nullptr);
    // The name only serves probing (its extension is a hint); the bytes come from io.
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    optionsOwner.reset(options);
    if (opened < 0) return refused(opened);  // raw is freed by the failed open
    FormatPtr format(raw);

    if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) return refused(found);
    // Large PCM packets only now: the WAV demuxer looks for other codecs within the
    // first 32 packets of s16 data, and each byte it looks at costs.
    av_opt_set(format.get(), "max_size", kWavPacketBytes, AV_OPT_SEARCH_CHILDREN);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return refused(index < 0 ? index : AVERROR_DECODER_NOT_FOUND);
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[index];

    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return fail(FailureKind::Passing);
    if (const int copied = avcodec_parameters_to_context(context.get(), stream->codecpar); copied < 0)
        return refused(copied);
    context->pkt_timebase = stream->time_base;
    if (const int ready = avcodec_open2(context.get(), codec, nullptr); ready < 0) return refused(ready);

    const std::uint64_t declared = DeclaredFramesOf(format.get(), stream);
    try {
        return std::make_unique<FfmpegDecoder>(std::move(input), std::move(io), std::move(format), std::move(context),
                                               index, declared, kind, role, std::move(seekIndex));
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::Passing);
    }
}

}  // namespace

std::unique_ptr<FileDecoder> FileDecoder::Open(const std::string& path, FileKind kind,
                                               const std::atomic<bool>* abort, unsigned threads, FailureKind* failure)
{
    FailureKind why = FailureKind::None;
    std::unique_ptr<FfmpegDecoder> first = OpenOne(path, kind, abort, &why);
    if (failure) *failure = why;
    if (!first) return nullptr;
    // At most every core; two even on one, so that a split decode can be tried anywhere.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    threads = threads == 0 ? cores : std::min(threads, cores);
    if (threads == 1 || !first->Splittable()) return first;
    // No more workers than segments: the rest would only open the file and find its end.
    threads = unsigned(std::min<std::uint64_t>(threads, first->DeclaredFrames() / kSegmentFrames + 1));
    std::shared_ptr<SeekIndex> index;
    if (const auto last = first->LastPacket()) {
        try {
            index = std::make_shared<SeekIndex>();
            index->points.push_back(*last);
            index->done = true;
            first->UseIndex(index);
        } catch (const std::bad_alloc&) {
            index.reset();
        }
    } else if (first->NeedsIndex()) {
        FailureKind ignored = FailureKind::None;  // the workers then read on by themselves
        if (auto indexer = OpenOne(path, kind, abort, &ignored, Role::Worker)) {
            try {
                index = std::make_shared<SeekIndex>();
                index->thread = std::thread([at = index.get(), d = std::move(indexer)] { d->Index(*at); });
                first->UseIndex(index);
            } catch (const std::system_error&) {
                index.reset();  // the workers read on by themselves
            } catch (const std::bad_alloc&) {
                index.reset();
            }
        }
    }
    return OpenSplit(std::move(first),
                     [path, kind, abort, index] {
                         FailureKind ignored = FailureKind::None;  // the split decode says why
                         return OpenOne(path, kind, abort, &ignored, Role::Worker, index);
                     },
                     threads);
}

}  // namespace bass::detail

namespace bass {

std::vector<std::string> DecodableExtensions()
{
    std::vector<std::string> extensions;
    const auto each = [](const std::string& list, auto&& take) {
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t comma = std::min(list.find(',', start), list.size());
            if (comma > start) take(list.substr(start, comma - start));
            start = comma + 1;
        }
    };
    for (const char* whitelist : {detail::kStreamDemuxers, detail::kModuleDemuxers})
        each(whitelist, [&](const std::string& demuxer) {
            const auto take = [&](std::string extension) {
                for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
                extensions.push_back(std::move(extension));
            };
            // Some demuxers recognise their files by content alone and list no
            // extension (wav, asf, aiff): the muxer of the same name lists them.
            const AVInputFormat* in = av_find_input_format(demuxer.c_str());
            if (in && in->extensions) each(in->extensions, take);
            const AVOutputFormat* out = av_guess_format(demuxer.c_str(), nullptr, nullptr);
            if (in && out && out->extensions && std::string(out->name) == demuxer) each(out->extensions, take);
        });
    std::sort(extensions.begin(), extensions.end());
    extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    return extensions;
}

}  // namespace bass
