/*
 * Runs the play-and-record unit of the reader link: each cycle passes the recorded samples to one
 * or two decoders and then lets the generator fill the output. Building, starting and stopping the
 * unit happen under unitMutex_. The cycle itself reads only the atomic hasUnit_, since stopping
 * waits for a running cycle with the mutex held and a cycle that wanted it would deadlock. Decoded
 * packets are collected separately through getSignalResult.
 */
#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"

#include <cstdio>
#include <cstring>

#include "kespa/channel/audio/ch3_ae_recoverwav.h"
#include "kespa/channel/audio/ch3_ae_system_version.h"
#include "platform/audio/audio_session.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

constexpr const char* kPlayerTag = "AudioLog";
void logPlayerLine(const std::string& line) { vplatform::log(vplatform::LogLevel::Error, kPlayerTag, line); }

}  // namespace

// The capacities are in bytes, hence the division by the sample size. The index has to be one of
// the five slots, 0 to 4, and a buffer already in the slot is replaced by a zeroed one.
void CH3_AE_WavBuffer::allocate(int index) {
    buffers[index] = std::make_unique<std::int16_t[]>(kCapacityBytes[index] / sizeof(std::int16_t));
}

void CH3_AE_WavBuffer::clear() {
    for (int i = 0; i < 5; ++i) {
        // The length is reset even for a slot that was never allocated, so no length outlives its
        // buffer.
        lengths[i] = 0;
        if (!buffers[i]) continue;
        // Recorded audio does not linger in freed memory.
        std::memset(buffers[i].get(), 0xFF, kCapacityBytes[i]);
        std::memset(buffers[i].get(), 0, kCapacityBytes[i]);
        buffers[i].reset();
    }
}

CH3_AE_AudioPlayerAndRecorder::CH3_AE_AudioPlayerAndRecorder()
    : decoderController1_(std::make_unique<CH3_AE_DecoderController>()),
      decoderController2_(std::make_unique<CH3_AE_DecoderController>()) {
    decoderController1_->setDecodeMethod_EndDetectByLength();
    decoderController2_->setDecodeMethod_EndDetectByLength();
}

CH3_AE_AudioPlayerAndRecorder::~CH3_AE_AudioPlayerAndRecorder() {
    std::lock_guard lock(unitMutex_);
    // Cleared before the stop, so a cycle that begins meanwhile returns at once and the stop has
    // only the current one to wait for.
    hasUnit_.store(false);
    if (audioUnit_) audioUnit_->stop();  // waits out a cycle in progress
    audioUnit_.reset();
}

void CH3_AE_AudioPlayerAndRecorder::setBatchMode(std::int32_t count) {
    decoderController1_->setBatchMode(count);
    decoderController2_->setBatchMode(count);
}

void CH3_AE_AudioPlayerAndRecorder::setDecodeMethod_EndDetectBySlience() {
    decoderController1_->setDecodeMethod_EndDetectBySlience();
    decoderController2_->setDecodeMethod_EndDetectBySlience();
}

void CH3_AE_AudioPlayerAndRecorder::setDecodeMethod_EndDetectByLength() {
    decoderController1_->setDecodeMethod_EndDetectByLength();
    decoderController2_->setDecodeMethod_EndDetectByLength();
}

void CH3_AE_AudioPlayerAndRecorder::SetDataRate(double rate) {
    decoderController1_->SetDataRate(rate);
    // playAndRecord uses the second decoder only while its rate is above zero, so -1.0 leaves the
    // first one working alone.
    decoderController2_->SetDataRate(-1.0);
}

void CH3_AE_AudioPlayerAndRecorder::SetDataRateDataRate2(double rate1, double rate2) {
    decoderController1_->SetDataRate(rate1);
    decoderController2_->SetDataRate(rate2);
}

bool CH3_AE_AudioPlayerAndRecorder::isRunning() const {
    std::lock_guard lock(unitMutex_);
    return audioUnit_ && audioUnit_->isRunning();
}

void CH3_AE_AudioPlayerAndRecorder::audioUnitSetupAndStart() {
    bool exists = false;
    {
        // The lock covers only this look at the pointer, because setupAudioUnit takes the same
        // mutex itself.
        std::lock_guard lock(unitMutex_);
        exists = audioUnit_ != nullptr;
    }
    if (exists) stopPlayerAndRecorderAndReset();
    if (setupAudioUnit()) return;
    stopPlayerAndRecorderAndReset();
    // Cycling the session clears what made the unit fail, so the next start can succeed.
    auto& session = vplatform::audio::AudioSession::sharedInstance();
    session.setActiveError(false);
    session.setActiveError(true);
}

void CH3_AE_AudioPlayerAndRecorder::audioUnitStopAndUninitializeAndDispose() {
    std::lock_guard lock(unitMutex_);
    if (audioUnit_) {
        // The flag goes down before the unit does, so no new cycle starts decoding during the
        // stop. The log is closed even when there was no unit.
        hasUnit_.store(false);
        audioUnit_->stop();
        audioUnit_.reset();
    }
    closeLogCaf();
}

void CH3_AE_AudioPlayerAndRecorder::startAudioUnit() {
    std::lock_guard lock(unitMutex_);
    if (!audioUnit_) return;
    // Restarts the existing unit with its formats and callback kept. A failed start is only
    // logged, and the unit stays in place for another try.
    audioUnit_->stop();
    std::optional<vplatform::Error> error;
    if (!audioUnit_->start(&error)) logPlayerLine("AudioLog - Error 12");
}

bool CH3_AE_AudioPlayerAndRecorder::setupAudioUnit() {
    using vplatform::audio::AudioStreamFormat;
    std::lock_guard lock(unitMutex_);
    audioUnit_ = std::make_unique<vplatform::audio::PlayAndRecordUnit>();
    audioUnit_->setEnableIO(true, true);
    // Played: two interleaved big-endian channels; recorded: native mono.
    audioUnit_->setOutputFormat(AudioStreamFormat{kSampleRate, 2, true});
    audioUnit_->setInputFormat(AudioStreamFormat{kSampleRate, 1, false});
    audioUnit_->setRenderCallback([this](std::uint32_t frames, const std::int16_t* recorded,
                                         std::int16_t* out) { return playAndRecord(frames, recorded, out); });
    openLogCaf();
    // Set before the start, because the first cycle may arrive while start is still running and
    // would otherwise return without decoding. If the start fails, audioUnitSetupAndStart does the
    // cleaning up.
    hasUnit_.store(true);
    std::optional<vplatform::Error> error;
    if (!audioUnit_->start(&error)) {
        logPlayerLine("AudioLog - Error 7");
        CH3_AE_Recoverwav::TryRecover();
        return false;
    }
    return true;
}

int CH3_AE_AudioPlayerAndRecorder::playAndRecord(std::uint32_t frames, const std::int16_t* recorded,
                                                 std::int16_t* output) {
    if (!hasUnit_.load()) return 0;
    if (!recorded) {
        constexpr int kRenderFailed = -50;
        char line[40];
        std::snprintf(line, sizeof line, "AELog_Audio_AUR: %d", kRenderFailed);
        vplatform::log(vplatform::LogLevel::Error, "AELog", line);
        return kRenderFailed;
    }
    // The list wraps a local descriptor, so it is valid only during the call. For 512 frames the
    // mono input is 1024 bytes and the two-channel output below is 2048. The cast drops const only
    // to fit the shared struct; the recorded samples are input.
    const CH3_AE_AudioBuffer in{1, static_cast<std::uint32_t>(frames * sizeof(std::int16_t)),
                                const_cast<std::int16_t*>(recorded)};
    decoderController1_->decodeSignalInNumberFrames(frames, CH3_AE_AudioBufferList(&in, 1));
    if (decoderController2_->inputDataRate() > 0)
        decoderController2_->decodeSignalInNumberFrames(frames, CH3_AE_AudioBufferList(&in, 1));
    // The pointer is loaded once and that copy is both tested and used, so clearing commander_
    // from another thread cannot slip a null in between.
    if (auto* generator = commander_.load(); generator && output) {
        const CH3_AE_AudioBuffer out{2, static_cast<std::uint32_t>(frames * 2 * sizeof(std::int16_t)),
                                     output};
        generator->playerCallbackHandlerAudioBufferList(frames, CH3_AE_AudioBufferList(&out, 1));
    }
    return 0;
}

// The first decoder has precedence, and the second is asked only when the first has no packet.
// receivedFrequency_ is updated along the way, so for a returned packet it holds the rate of the
// decoder that delivered it.
vplatform::Bytes CH3_AE_AudioPlayerAndRecorder::getSignalResult() {
    vplatform::Bytes packet = decoderController1_->getSignalResult();
    if (receivedFrequency_.load() != decoderController1_->inputDataRate())
        receivedFrequency_.store(decoderController1_->inputDataRate());
    if (!packet.empty()) return packet;
    packet = decoderController2_->getSignalResult();
    if (receivedFrequency_.load() != decoderController2_->inputDataRate())
        receivedFrequency_.store(decoderController2_->inputDataRate());
    return packet;
}

bool CH3_AE_AudioPlayerAndRecorder::isIosVersionLargerOrEqual(const std::string& version) {
    // The namespace is spelled out to reach the free function; the bare name would find this
    // method and call itself without end.
    return draviton::isIosVersionLargerOrEqual(version);
}

}  // namespace draviton
