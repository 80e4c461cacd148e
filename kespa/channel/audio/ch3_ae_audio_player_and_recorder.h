#pragma once

// The audio jack as a full-duplex modem port: one play-and-record unit at 44100 samples/s whose
// render cycle hands the recorded samples to two Manchester decoders (one per expected bit rate) and
// fills the output from the command waveform generator. The channel controller reads the decoded
// packets with getSignalResult() after each end-of-signal notification.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kespa/channel/audio/ch3_ae_command_generator.h"
#include "kespa/channel/audio/ch3_ae_decoder_controller.h"
#include "platform/audio/play_and_record_unit.h"
#include "platform/core/value.h"

namespace draviton {

// Recording buffers of the recording-log hooks. Nothing in the channel layer creates one; clearing
// overwrites each allocated buffer before freeing it.
struct CH3_AE_WavBuffer {
    static constexpr std::size_t kCapacityBytes[5] = {10584000, 882, 882, 882, 10628100};
    std::unique_ptr<std::int16_t[]> buffers[5];
    std::int32_t lengths[5] = {};
    bool flag1 = false;
    bool flag2 = false;

    CH3_AE_WavBuffer() = default;
    ~CH3_AE_WavBuffer() { clear(); }
    CH3_AE_WavBuffer(const CH3_AE_WavBuffer&) = delete;
    CH3_AE_WavBuffer& operator=(const CH3_AE_WavBuffer&) = delete;
    void allocate(int index);  // at the buffer's full capacity
    void clear();
};

class CH3_AE_AudioPlayerAndRecorder {
  public:
    static constexpr double kSampleRate = 44100.0;

    CH3_AE_AudioPlayerAndRecorder();
    ~CH3_AE_AudioPlayerAndRecorder();
    CH3_AE_AudioPlayerAndRecorder(const CH3_AE_AudioPlayerAndRecorder&) = delete;
    CH3_AE_AudioPlayerAndRecorder& operator=(const CH3_AE_AudioPlayerAndRecorder&) = delete;

    // Not owned; must outlive the running unit.
    void SetCommandGenerator(CH3_AE_CommandGenerator* generator) { commander_.store(generator); }
    static std::string getAudioDecoderVersion() { return CH3_AE_DecoderController::getAudioDecoderVersion(); }

    void setBatchMode(std::int32_t count);
    void setDecodeMethod_EndDetectBySlience();
    void setDecodeMethod_EndDetectByLength();
    void SetDataRate(double rate);
    void SetDataRateDataRate2(double rate1, double rate2);

    void startPlayerAndRecorder() { audioUnitSetupAndStart(); }
    void stopPlayerAndRecorderAndReset() { audioUnitStopAndUninitializeAndDispose(); }
    void audioUnitSetupAndStart();
    void audioUnitStopAndUninitializeAndDispose();
    void startAudioUnit();
    bool setupAudioUnit();
    bool isRunning() const;

    vplatform::Bytes getSignalResult();
    double getSignalFrequency() const { return receivedFrequency_.load(); }
    double receivedFrequency() const { return receivedFrequency_.load(); }
    void setReceivedFrequency(double value) { receivedFrequency_.store(value); }

    CH3_AE_DecoderController& decoderController1() { return *decoderController1_; }
    CH3_AE_DecoderController& decoderController2() { return *decoderController2_; }

    static bool isIosVersionLargerOrEqual(const std::string& version);

    // Recording-log hooks: kept, never used by the channel layer.
    const std::string& mFileName() const { return mFileName_; }
    void setMFileName(std::string name) { mFileName_ = std::move(name); }
    std::int64_t mRecordPacket() const { return mRecordPacket_; }
    void setMRecordPacket(std::int64_t value) { mRecordPacket_ = value; }
    std::int32_t totalPlayedPackage() const { return totalPlayedPackage_; }
    void setTotalPlayedPackage(std::int32_t value) { totalPlayedPackage_ = value; }

    // The render cycle (public for tests that drive it without audio hardware): decodes `recorded`
    // (null: a render failure) and fills `output` (frames x 2 big-endian samples). Returns the status.
    int playAndRecord(std::uint32_t frames, const std::int16_t* recorded, std::int16_t* output);

  private:
    void openLogCaf() {}
    void closeLogCaf() {}

    std::atomic<CH3_AE_CommandGenerator*> commander_{nullptr};
    std::unique_ptr<CH3_AE_DecoderController> decoderController1_;
    std::unique_ptr<CH3_AE_DecoderController> decoderController2_;
    std::atomic<double> receivedFrequency_{0};
    std::unique_ptr<CH3_AE_WavBuffer> wavBuffer_;
    std::string mFileName_;
    std::int64_t mRecordPacket_ = 0;
    std::int32_t totalPlayedPackage_ = 0;

    mutable std::mutex unitMutex_;  // guards audioUnit_ against concurrent start and stop
    std::unique_ptr<vplatform::audio::PlayAndRecordUnit> audioUnit_;
    std::atomic<bool> hasUnit_{false};
};

}  // namespace draviton
