/*
 * Opens a file in two stages, a system check and then the audio layer, and copies its decoded
 * samples out. The other functions work through the opened object's audio, which is null after a
 * failure. Frames count stereo pairs, so buffers hold two values for each.
 */
#include "library/core/DecodeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/bass/Pcm.h"

namespace library {

TOpenedFile::TOpenedFile(const std::string& path)
{
    // The audio layer says only yes or no; what the system says is the better reason.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::strerror(errno);
        passing_ = true;
        return;
    }
    struct stat st {};
    // With O_NONBLOCK a FIFO that has no writer opens at once instead of hanging, and is turned
    // away here along with directories and devices.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        error_ = "not a regular file";
        return;
    }
    if (st.st_size == 0) {
        error_ = "empty file";
        return;
    }
    handle_ = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    // Passing when either open failed for the moment: the file may be audio after all.
    bool passing = !handle_ && bass::LastOpenFailure() == bass::FailureKind::Passing;
    if (!handle_) {
        handle_ = BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_STREAM_DECODE, 44100);
        passing = passing || (!handle_ && bass::LastOpenFailure() == bass::FailureKind::Passing);
    }
    if (!handle_) {
        error_ = "not audio that can be decoded";
        passing_ = passing;
        return;
    }
    audio_ = bass::ChannelAudio(handle_);
    if (!audio_) error_ = "not audio that can be decoded";
}

TOpenedFile::~TOpenedFile()
{
    // Members are destroyed after this body, so without the reset this object's share of the audio
    // would outlast the stream it came from.
    audio_.reset();
    if (handle_) BASS_StreamFree(handle_);
}

std::uint64_t ReadThrough(const bass::DecodedAudio& audio, const std::function<void(std::span<const std::int16_t>)>& use)
{
    constexpr std::size_t kPieceFrames = 8192;  // 32 kB
    std::vector<std::int16_t> piece(2 * kPieceFrames);
    std::uint64_t at = 0;
    // A short piece does not end the loop, only zero frames do. The buffer is reused, so use must
    // copy what it keeps.
    while (const std::size_t got = audio.CopyFrames(at, kPieceFrames, piece.data())) {
        use(std::span<const std::int16_t>(piece.data(), 2 * got));
        at += got;
    }
    return at;
}

std::vector<std::int16_t> DecodeWhole(const std::string& path, std::string* error)
{
    TOpenedFile file(path);
    if (!file.Audio()) {
        if (error) *error = file.Error();
        return {};
    }
    file.Audio()->WaitComplete();
    std::vector<std::int16_t> pcm(2 * file.Audio()->Frames());
    // Cuts the buffer to the frames really copied, which may be fewer than Frames() gave.
    pcm.resize(2 * file.Audio()->CopyFrames(0, pcm.size() / 2, pcm.data()));
    if (pcm.empty() && error) *error = "no audio in it";
    return pcm;
}

std::vector<std::int16_t> DecodeStretch(const std::string& path, std::uint64_t firstFrame, std::uint64_t frames)
{
    TOpenedFile file(path);
    if (!file.Audio()) return {};
    std::vector<std::int16_t> pcm(2 * frames);
    std::size_t got = 0;
    // One call may deliver less than asked: with firstFrame 500 and 600 of 1,000 frames got, the
    // next reads from frame 1,100 into value 1,200.
    while (got < frames) {
        const std::size_t n = file.Audio()->CopyFrames(firstFrame + got, std::size_t(frames - got), pcm.data() + 2 * got);
        if (n == 0) break;
        got += n;
    }
    pcm.resize(2 * got);
    return pcm;
}

}  // namespace library
