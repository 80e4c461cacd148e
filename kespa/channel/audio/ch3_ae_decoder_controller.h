#pragma once

// One Manchester decoder at one bit rate, fed buffer by buffer on the audio I/O thread, with a queue
// of three finished packets that the channel controller reads on its own thread. It posts
// "kNotif_SignalStart_AE" when a signal's data begins and "kNotif_SignalEnd_AE" when a packet is
// queued, both synchronously on the feeding thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kespa/channel/audio/ch3_ae_audio_buffer.h"
#include "kespa/channel/audio/ch3_ae_manchester_real_time_decoder.h"
#include "platform/core/value.h"

namespace draviton {

inline constexpr const char* kNotif_SignalStart_AE = "kNotif_SignalStart_AE";
inline constexpr const char* kNotif_SignalEnd_AE = "kNotif_SignalEnd_AE";

class CH3_AE_DecoderController {
  public:
    static constexpr int kResultCapacity = 2000;

    CH3_AE_DecoderController();
    CH3_AE_DecoderController(const CH3_AE_DecoderController&) = delete;
    CH3_AE_DecoderController& operator=(const CH3_AE_DecoderController&) = delete;

    static std::string getAudioDecoderVersion() { return CH3_AE_ManchesterRealTimeDecoder::getVersion(); }

    // Settings may change from any thread; the feeding thread applies them before its next buffer.
    void SetDataRate(double rate);
    void setDecodeMethod_EndDetectBySlience();
    void setDecodeMethod_EndDetectByLength();
    void setBatchMode(std::int32_t count);
    double inputDataRate() const { return inputDataRate_.load(); }
    void setInputDataRate(double rate) { inputDataRate_.store(rate); }

    // Every sample of every buffer, in order. Allocates nothing unless a notification observer does.
    void decodeSignalInNumberFrames(std::uint32_t frames, CH3_AE_AudioBufferList buffers);
    // The oldest unread packet, or empty data.
    vplatform::Bytes getSignalResult();

    std::int32_t numOfUnusedData() const;

  private:
    void applyPendingSettings();
    void queuePacket();

    CH3_AE_ManchesterRealTimeDecoder realtimeDecoder_;
    std::array<std::uint8_t, kResultCapacity> realtimeDecoderResult_{};
    std::int32_t realtimeDecoderResultLength_ = 0;
    std::int32_t realTimeDecoderState_Prev_ = 0;
    std::int32_t realTimeDecoderState_Curr_ = 0;

    mutable std::mutex queueMutex_;  // the slots are written on the I/O thread and read elsewhere
    std::array<std::array<std::uint8_t, kResultCapacity>, 3> resultTempStorage_Data_{};
    std::array<std::int32_t, 3> resultTempStorage_Length_{};
    std::int32_t resultTempStorage_CurrBufferNumber_ = 0;
    std::int32_t resultTempStorage_NumOfUnusedData_ = 0;

    std::atomic<double> inputDataRate_{0};
    // Settings handed from other threads to the feeding thread.
    std::mutex settingsMutex_;
    std::atomic<bool> settingsPending_{false};
    std::int32_t pendingRate_ = 0;
    bool pendingRateSet_ = false;
    std::int32_t pendingEndMethod_ = -1;
    std::int32_t pendingBatch_ = 0;
    bool pendingBatchSet_ = false;
};

}  // namespace draviton
