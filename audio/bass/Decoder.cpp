#include "audio/bass/Decoder.h"

#include <cmath>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/bass/Pcm.h"

namespace bass::detail {
namespace {

// Demuxers of plain audio files. Anything that can open further files or URLs
// (playlists, concat lists, image sequences, ...) is left out: a local HLS playlist
// or concat list would otherwise open other files even under the "file" protocol.
constexpr const char* kStreamDemuxers =
    "wav,w64,mp3,flac,ogg,aiff,au,caf,mov,matroska,asf,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,"
    "ape,wv,tta,mpc,mpc8,tak,shn,amr,amrnb,amrwb,voc,xwma,dsf,gsm";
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
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

int InterruptRequested(void* flag)
{
    return flag && static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// NaN becomes silence and anything beyond full scale (infinities included) full
// scale, before the converter sees it: converting such values to integers is undefined.
template <typename T>
void Sanitize(T* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const T v = samples[i];
        if (std::isnan(v)) samples[i] = 0;
        else if (v > T(1)) samples[i] = 1;
        else if (v < T(-1)) samples[i] = -1;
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

class FfmpegDecoder final : public FileDecoder {
public:
    FfmpegDecoder(FormatPtr format, CodecPtr codec, int streamIndex, std::uint64_t declared)
        : format_(std::move(format)), codec_(std::move(codec)), streamIndex_(streamIndex), declared_(declared),
          frame_(av_frame_alloc()), packet_(av_packet_alloc())
    {
        if (!frame_ || !packet_) throw std::bad_alloc();
    }

    ~FfmpegDecoder() override { av_channel_layout_uninit(&swrLayout_); }

    std::uint64_t DeclaredFrames() const override { return declared_; }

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
        outFrames_ = 0;
        const bool more = Decode();
        *interleaved = out_.data();
        *frames = outFrames_;
        return more;
    }

private:
    // The plain decode loop: take every frame the codec has, feed it a packet when it
    // wants one, flush it with an empty packet at the end of the file.
    bool Decode()
    {
        while (!finished_) {
            const int received = avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) {
                const bool ok = Convert(frame_.get());
                av_frame_unref(frame_.get());
                if (!ok) {
                    finished_ = true;
                    break;
                }
                if (outFrames_ > 0) return true;
                continue;
            }
            if (received == AVERROR_EOF || draining_) {
                // Flushed: what the resampler still holds is the end of the audio.
                finished_ = true;
                break;
            }
            // EAGAIN, or a damaged packet the codec gave up on: go on with the next.
            const int read = av_read_frame(format_.get(), packet_.get());
            if (read < 0) {
                // End of file, a truncated file or a read error: what was read is all.
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            if (packet_->stream_index == streamIndex_) {
                // A damaged packet is skipped; the ones after it may decode.
                avcodec_send_packet(codec_.get(), packet_.get());
            }
            av_packet_unref(packet_.get());
        }
        FlushResampler();
        return false;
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
        if (out_.size() < need) out_.resize(need);
    }

    bool Convert(AVFrame* frame)
    {
        if (frame->nb_samples <= 0) return true;
        if (!SameInput(frame) && !MakeResampler(frame)) return false;
        if (!SanitizeFloatFrame(frame)) return false;
        const int capacity = swr_get_out_samples(swr_.get(), frame->nb_samples);
        if (capacity < 0) return false;
        Reserve(std::size_t(capacity));
        std::uint8_t* dest = reinterpret_cast<std::uint8_t*>(out_.data() + outFrames_ * kChannels);
        const int made = swr_convert(swr_.get(), &dest, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                                     frame->nb_samples);
        if (made < 0) return false;
        outFrames_ += std::size_t(made);
        return true;
    }

    void FlushResampler()
    {
        if (!swr_) return;
        for (;;) {
            const int capacity = swr_get_out_samples(swr_.get(), 0);
            if (capacity <= 0) break;
            Reserve(std::size_t(capacity));
            std::uint8_t* dest = reinterpret_cast<std::uint8_t*>(out_.data() + outFrames_ * kChannels);
            const int made = swr_convert(swr_.get(), &dest, capacity, nullptr, 0);
            if (made <= 0) break;
            outFrames_ += std::size_t(made);
        }
        swr_.reset();
    }

    FormatPtr format_;
    CodecPtr codec_;
    int streamIndex_;
    std::uint64_t declared_;
    FramePtr frame_;
    PacketPtr packet_;
    SwrPtr swr_;
    int swrFormat_ = -1;
    int swrRate_ = 0;
    AVChannelLayout swrLayout_{};
    bool draining_ = false;
    bool finished_ = false;
    std::vector<std::int16_t> out_;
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

std::unique_ptr<FileDecoder> FileDecoder::Open(const std::string& path, FileKind kind,
                                               const std::atomic<bool>* abort)
{
    // The library's warnings about damaged files are no business of the user's terminal.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return nullptr;
    raw->interrupt_callback.callback = InterruptRequested;
    raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(abort);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kind == FileKind::Module ? kModuleDemuxers : kStreamDemuxers, 0);
    std::unique_ptr<AVDictionary, DictFreer> optionsOwner(nullptr);
    // The explicit protocol keeps a colon in the name from choosing another protocol.
    const std::string url = "file:" + path;
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    optionsOwner.reset(options);
    if (opened < 0) return nullptr;  // raw is freed by the failed open
    FormatPtr format(raw);

    if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[index];

    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return nullptr;
    if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return nullptr;
    context->pkt_timebase = stream->time_base;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;

    const std::uint64_t declared = DeclaredFramesOf(format.get(), stream);
    try {
        return std::make_unique<FfmpegDecoder>(std::move(format), std::move(context), index, declared);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace bass::detail
